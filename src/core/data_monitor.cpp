#include "data_monitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

#include "device_manager.h"
#include "file_path_manager.h"
#include "script/esxi/esxi_shutdown_manager.h"
#include "script/terminal_broadcast.h"
#include "utils/credential_store.h"
#include "utils/settings_file.h"
#include "utils/report_once.h"

namespace tessivar {
namespace {

constexpr std::chrono::milliseconds kSequenceWait{3000};
constexpr double kSleepPollingPauseSeconds = 10;

const char* const kReasonMainsFailure = "市电断开";
const char* const kReasonBatteryLow = "电池电压低";
const char* const kReasonLowCharge = "SOC低";

// Waits and time limits are held within a century either way: longer ones mean
// the same in practice, and every time computed from them (the countdown, the
// shown shutdown time, a program's deadline) then stays within the clocks' range.
constexpr double kLongestMinutes = 100 * 365.25 * 24 * 60;

double held_minutes(double value)
{
    return std::clamp(value, -kLongestMinutes, kLongestMinutes);
}

std::chrono::system_clock::duration minutes(double value)
{
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(value * 60));
}

// A level as stored in a level table: a whole number; anything else counts as 0.
// Numbers beyond the int range count as its ends.
int level_of(const Json& level)
{
    constexpr auto lowest = std::numeric_limits<int>::min();
    constexpr auto highest = std::numeric_limits<int>::max();
    if (level.is_number_unsigned())
        return static_cast<int>(std::min<std::uint64_t>(level.get<std::uint64_t>(), highest));
    if (level.is_number_integer())
        return static_cast<int>(std::clamp<std::int64_t>(level.get<std::int64_t>(), lowest, highest));
    if (level.is_number_float())
        return static_cast<int>(std::clamp<double>(level.get<double>(), lowest, highest));
    return 0;
}

std::vector<std::string> split_on_white_space(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

} // namespace

std::filesystem::path DataMonitor::default_config_path()
{
    return paths::user_config_dir() / "shutdown_config.json";
}

DataMonitor::DataMonitor(DeviceManager& device_manager) : DataMonitor(device_manager, Options{}) {}

DataMonitor::DataMonitor(DeviceManager& device_manager, Options options)
    : device_manager_(device_manager), options_(std::move(options))
{
    if (options_.config_path.empty())
        options_.config_path = default_config_path();
    if (options_.history_path.empty())
        options_.history_path = AlarmHistoryDatabase::default_path();
    if (options_.mail_config_path.empty())
        options_.mail_config_path = AlarmEmailNotifier::default_path();
    if (!options_.command_runner)
        options_.command_runner = std::make_shared<SystemCommandRunner>();
    if (!options_.broadcast)
        options_.broadcast = [](const std::string& message) { broadcast_all(message); };
    if (!options_.esxi_shutdown)
        options_.esxi_shutdown = [](const Json& esxi) { ESXiShutdownManager(esxi).execute_shutdown(); };
    if (!options_.app_auto_saver)
        options_.app_auto_saver = make_platform_app_auto_saver;
    if (!options_.operating_system)
        options_.operating_system = current_operating_system();
    if (!options_.monotonic_clock)
        options_.monotonic_clock = monotonic_seconds;
    if (!options_.wall_clock)
        options_.wall_clock = [] { return std::chrono::system_clock::now(); };
    if (!options_.sleep)
        options_.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };

    alarm_database_ = std::make_unique<AlarmHistoryDatabase>(options_.history_path);
    settings_ = load_config();
    mail_notifier_ = std::make_unique<AlarmEmailNotifier>(options_.mail_config_path, options_.mail_options);
}

DataMonitor::~DataMonitor()
{
    stop();
}

void DataMonitor::start()
{
    if (running_.exchange(true))
        return;
    thread_ = std::thread([this] { monitor_loop(); });
#if defined(__linux__)
    pthread_setname_np(thread_.native_handle(), "DataMonitor");
#endif
}

void DataMonitor::stop()
{
    {
        std::lock_guard lock(sleep_mutex_);
        running_ = false;
    }
    sleep_cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void DataMonitor::monitor_loop()
{
    while (running_) {
        try {
            monitor_pass();
        } catch (...) {
            // The next pass begins after the pause.
            report_once("monitoring pass", current_exception_text());
        }
        std::unique_lock lock(sleep_mutex_);
        sleep_cv_.wait_for(lock, options_.pass_pause, [this] { return !running_; });
    }
}

void DataMonitor::wait(std::chrono::milliseconds duration) const
{
    options_.sleep(duration);
}

// --- shutdown settings ----------------------------------------------------------

Json DataMonitor::load_config() const
{
    Json config = load_settings(options_.config_path, default_shutdown_config());
    auto esxi = config.find("esxi");
    if (esxi != config.end() && esxi->is_object()) {
        const auto password = esxi->find("password");
        const bool empty = password == esxi->end() || (password->is_string() && password->get_ref<const std::string&>().empty());
        if (empty) {
            if (auto stored = credential_store().read(credential_entry::kEsxiPassword))
                (*esxi)["password"] = *stored;
        }
    }
    return config;
}

void DataMonitor::save_config(const Json& config) const
{
    Json to_write = config;
    auto esxi = to_write.find("esxi");
    if (esxi != to_write.end() && esxi->is_object()) {
        auto password = esxi->find("password");
        if (password != esxi->end() && password->is_string() && !password->get_ref<const std::string&>().empty()) {
            credential_store().write(credential_entry::kEsxiPassword, password->get<std::string>());
            *password = "";
        }
    }
    save_settings(options_.config_path, to_write);
}

Json DataMonitor::get_config() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

Json DataMonitor::setting(const char* member) const
{
    std::lock_guard lock(mutex_);
    const auto it = settings_.find(member);
    return it == settings_.end() ? Json() : *it;
}

void DataMonitor::update_config(const Json& new_config)
{
    if (!new_config.is_object())
        throw std::invalid_argument("the shutdown settings must be an object");
    std::lock_guard update_lock(update_mutex_);
    const Json merged = overlay_top_level(get_config(), new_config);
    // A settings file that cannot be written is reported to the caller, and the
    // settings in memory stay as they were.
    save_config(merged);
    Json reloaded = load_config();
    std::lock_guard lock(mutex_);
    settings_ = std::move(reloaded);
    countdown_.reset();
}

// --- alarms and history ---------------------------------------------------------

std::vector<CurrentAlarm> DataMonitor::get_all_alarms_sorted_by_time(const std::optional<std::string>& device_id) const
{
    std::vector<CurrentAlarm> alarms;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, list] : current_alarms_) {
            if (device_id && id != *device_id)
                continue;
            for (const auto& alarm : list)
                alarms.push_back({"", id, alarm.strNameKey, alarm.level, alarm.time});
        }
    }
    std::stable_sort(alarms.begin(), alarms.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
    for (auto& alarm : alarms)
        alarm.name = device_manager_.get_device_name(alarm.device_id);
    return alarms;
}

std::vector<HistoryAlarm> DataMonitor::get_alarm_history(const std::optional<std::string>& device_id,
                                                         long long offset, long long limit) const
{
    std::vector<HistoryAlarm> history;
    for (auto& record : alarm_database_->get_alarm_history(device_id, offset, limit)) {
        std::string name = device_manager_.get_device_name(record.device_id);
        history.push_back({std::move(record), std::move(name)});
    }
    return history;
}

std::int64_t DataMonitor::get_alarm_history_count(const std::optional<std::string>& device_id) const
{
    return alarm_database_->get_alarm_count(device_id);
}

void DataMonitor::remove_device_current_alarm(const std::string& device_id)
{
    std::lock_guard lock(mutex_);
    std::erase_if(current_alarms_, [&](const auto& entry) { return entry.first == device_id; });
}

std::int64_t DataMonitor::remove_device_alarms(const std::string& device_id)
{
    {
        std::lock_guard lock(mutex_);
        std::erase_if(current_alarms_, [&](const auto& entry) { return entry.first == device_id; });
        countdown_.reset();
    }
    try {
        return alarm_database_->remove_alarm_history(device_id);
    } catch (const std::exception&) {
        return 0;
    }
}

// --- countdown ---------------------------------------------------------------------

long long DataMonitor::remaining_locked(double now) const
{
    const double left = countdown_->target - now;
    return left <= 0 ? 0 : static_cast<long long>(std::floor(left));
}

std::optional<long long> DataMonitor::get_remaining_seconds() const
{
    const double now = options_.monotonic_clock();
    std::lock_guard lock(mutex_);
    if (!countdown_)
        return std::nullopt;
    return remaining_locked(now);
}

std::optional<ShutdownInfo> DataMonitor::get_shutdown_info() const
{
    const double now = options_.monotonic_clock();
    std::lock_guard lock(mutex_);
    if (!countdown_)
        return std::nullopt;
    return ShutdownInfo{countdown_->target_wall, countdown_->reason, remaining_locked(now)};
}

void DataMonitor::cancel_shutdown()
{
    std::lock_guard lock(mutex_);
    countdown_.reset();
}

// --- the monitoring pass -------------------------------------------------------------

std::vector<DataMonitor::Alarm>& DataMonitor::alarms_of_locked(const std::string& device_id)
{
    auto list = std::find_if(current_alarms_.begin(), current_alarms_.end(),
                             [&](const auto& entry) { return entry.first == device_id; });
    if (list == current_alarms_.end()) {
        current_alarms_.emplace_back(device_id, std::vector<Alarm>{});
        list = std::prev(current_alarms_.end());
    }
    return list->second;
}

void DataMonitor::monitor_pass()
{
    PassDecision decision;
    for (const auto& device_id : device_manager_.get_device_ids())
        watch_device(device_id, decision);

    mail_notifier_->check_and_send();

    update_countdown(decision);

    const auto remaining = get_remaining_seconds();
    if (remaining && *remaining == 0)
        run_shutdown_sequence();
}

void DataMonitor::watch_device(const std::string& device_id, PassDecision& decision)
{
    std::vector<Json> alarm_vids;
    for (const auto& key : device_manager_.get_data_keys(device_id)) {
        if (is_alarm_variable(key))
            alarm_vids.emplace_back(key);
    }
    const auto values = device_manager_.get_data_multi(device_id, alarm_vids);
    if (values.size() != alarm_vids.size())
        return;
    const Json levels = device_manager_.get_alarm_levels(device_id);

    for (std::size_t i = 0; i < alarm_vids.size(); ++i) {
        if (!values[i])
            continue;
        const std::string vid = alarm_vids[i].get<std::string>();
        const auto name_key_value = device_manager_.get_vid_config(device_id, vid, "strNameKey");
        if (!name_key_value || !json_truthy(*name_key_value))
            continue;
        const std::string name_key = key_text(*name_key_value);
        const auto level_entry = levels.is_object() ? levels.find(vid) : levels.end();
        const int level = (levels.is_object() && level_entry != levels.end()) ? level_of(*level_entry) : 0;
        const bool active = json_truthy(*values[i]);

        const auto same_alarm = [&](const Alarm& alarm) { return alarm.strNameKey == name_key && alarm.vid == vid; };
        bool current = false;
        {
            std::lock_guard lock(mutex_);
            const auto& alarms = alarms_of_locked(device_id);
            current = std::any_of(alarms.begin(), alarms.end(), same_alarm);
        }
        if (active == current)
            continue; // an alarm that stays active, or stays cleared, writes nothing

        // The history record comes first: an alarm enters (or leaves) the table
        // only once its record is written, so a failed insert is tried again on
        // the next pass instead of leaving an alarm without record and mail.
        const WallTime now = options_.wall_clock();
        alarm_database_->add_alarm_record(device_id, active ? 1 : 0, level, name_key, now);
        {
            std::lock_guard lock(mutex_);
            auto& alarms = alarms_of_locked(device_id);
            if (active)
                alarms.push_back({name_key, vid, level, now});
            else
                std::erase_if(alarms, same_alarm);
        }
        mail_notifier_->add_alarm_record(device_manager_.get_device_name(device_id), name_key, active, now, level);
    }

    // The shutdown rules; the later two apply only during a mains failure.
    const auto mains = device_manager_.get_data(device_id, VId::POWER_ERROR);
    const bool mains_failure = mains && json_truthy(*mains);
    check_condition(mains_failure, setting("mains_dis_wait_time"), kReasonMainsFailure, decision);
    if (!mains_failure)
        return;
    const auto battery_low = device_manager_.get_data(device_id, VId::BATTERY_VOLT_LOW);
    check_condition(battery_low && json_truthy(*battery_low), setting("battery_low_wait_time"), kReasonBatteryLow,
                    decision);
    const auto capacity = device_manager_.get_data(device_id, VId::BATTERY_CAPACITY);
    const bool low_charge = capacity && !capacity->is_null() && json_number(*capacity) <= json_number(setting("close_soc"));
    check_condition(low_charge, Json(CLOSE_SOC_WAIT_TIME), kReasonLowCharge, decision);
}

void DataMonitor::check_condition(bool condition, const Json& wait_minutes, const std::string& reason,
                                  PassDecision& decision) const
{
    if (!condition)
        return;
    const double wait = held_minutes(json_number(wait_minutes)); // a text fails the pass
    const double target = options_.monotonic_clock() + wait * 60;
    if (!decision.earliest || target < decision.earliest->target)
        decision.earliest = Countdown{target, options_.wall_clock() + minutes(wait), reason};
}

void DataMonitor::update_countdown(const PassDecision& decision)
{
    std::optional<std::string> note;
    {
        std::lock_guard lock(mutex_);
        if (decision.earliest) {
            const auto& earliest = *decision.earliest;
            if (!countdown_ || earliest.target < countdown_->target || earliest.reason != countdown_->reason) {
                countdown_ = earliest;
                note = "Note: This device will shutdown in " + format_timestamp(earliest.target_wall);
            }
        } else {
            countdown_.reset();
        }
    }
    if (note)
        options_.broadcast(*note);
}

// --- the shutdown sequence -----------------------------------------------------------

void DataMonitor::run_shutdown_sequence()
{
    wait(kSequenceWait);
    run_preset_program();
    wait(kSequenceWait);
    try {
        const Json esxi = setting("esxi");
        options_.esxi_shutdown(esxi.is_object() ? esxi : Json::object());
    } catch (...) {
        // The local shutdown follows whatever happened.
        report_once("ESXi shutdown", current_exception_text());
    }
    shutdown();
}

void DataMonitor::run_preset_program()
{
    try {
        const Json programs = setting("run_program");
        if (!programs.is_array())
            return;
        // A limit that is not a number must not stop the shutdown: the default then holds.
        const Json limit_setting = setting("program_max_run_time");
        const double limit_minutes = limit_setting.is_number() ? limit_setting.get<double>() : 15.0;
        const auto limit = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, held_minutes(limit_minutes)) * 60000));

        for (const auto& program : programs) {
            std::vector<std::string> argv;
            if (program.is_string()) {
                argv = split_on_white_space(program.get<std::string>());
            } else if (program.is_array()) {
                if (!std::all_of(program.begin(), program.end(), [](const Json& arg) { return arg.is_string(); }))
                    continue;
                for (const auto& arg : program)
                    argv.push_back(arg.get<std::string>());
            }
            if (argv.empty())
                continue;
            ProcessOptions process_options;
            process_options.timeout = limit;
            options_.command_runner->run(argv, process_options); // a start failure is skipped
        }
    } catch (...) {
        report_once("preset program", current_exception_text());
    }
}

void DataMonitor::sleep_preparation()
{
    {
        std::lock_guard lock(mutex_);
        current_alarms_.clear();
    }
    device_manager_.suspend(kSleepPollingPauseSeconds);
    device_manager_.clear_all_device_data();
    cancel_shutdown();
    wait(kSequenceWait);
}

void DataMonitor::shutdown()
{
    try {
        const ShutdownPlan plan = shutdown_plan(*options_.operating_system, is_shutdown_close_way(setting("close_way")));
        switch (plan.preparation) {
        case ShutdownPlan::Preparation::None:
            break;
        case ShutdownPlan::Preparation::SleepPreparation:
            sleep_preparation();
            break;
        case ShutdownPlan::Preparation::CloseApplications:
            try {
                if (auto saver = options_.app_auto_saver())
                    saver->close_and_save_app();
            } catch (...) {
                // Applications that could not even be listed (no permission to
                // script them) must not keep the computer up until the battery
                // is flat: the shutdown command follows all the same.
                report_once("closing applications", current_exception_text());
            }
            wait(kSequenceWait);
            break;
        case ShutdownPlan::Preparation::Wait:
            wait(kSequenceWait);
            break;
        }
        if (plan.command.empty())
            return;
        ProcessOptions process_options;
        if (plan.fixed_path_environment)
            process_options.environment = std::vector<std::string>{std::string("PATH=") + LINUX_COMMAND_PATH};
        options_.command_runner->run(plan.command, process_options);
    } catch (...) {
        // A failed step ends the shutdown; the countdown decides what happens next.
        report_once("shutdown command", current_exception_text());
    }
}

} // namespace tessivar
