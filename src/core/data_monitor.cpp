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
#include "utils/report_once.h"
#include "utils/settings_file.h"

namespace tessivar {
namespace {

constexpr std::chrono::milliseconds kSequenceWait{3000};
// Refused history records kept for later; beyond this the oldest are dropped.
constexpr std::size_t kMaxPendingRecords = 10000;
const char* const kHistoryPlace = "alarm history";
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
        options_.history_path = paths::alarm_history_file();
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

    // Neither a history nor settings files that cannot be used stop the start:
    // each falls back and says so (see their modules).
    alarm_database_ = std::make_unique<AlarmHistoryDatabase>(options_.history_path, options_.history_write_wait);
    settings_ = load_config();
    mail_notifier_ = std::make_unique<AlarmEmailNotifier>(options_.mail_config_path, options_.mail_options);
    // Mail goes out from its own thread: the pass never waits on an SMTP server.
    mail_worker_ = std::make_unique<CoalescingWorker>("AlarmMail", [this] {
        try {
            mail_notifier_->check_and_send();
            recover("alarm mail");
        } catch (...) {
            report_once("alarm mail", current_exception_text());
        }
    });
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
            // Each part of the pass catches its own failures; this is the last net.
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
    // A member that cannot be used takes its default; the others stay as written.
    const Json defaults = default_shutdown_config();
    for (auto& [member, value] : config.items()) {
        const auto why = check_shutdown_setting(member, value);
        if (!why)
            continue;
        report_once(options_.config_path.string() + " \"" + member + "\"",
                    *why + " (found " + to_line_json(value) + "); its default is used");
        value = defaults.at(member); // every member that is checked has a default
    }
    auto esxi = config.find("esxi");
    if (esxi != config.end() && esxi->is_object()) {
        const auto password = esxi->find("password");
        const bool empty = password == esxi->end() || (password->is_string() && password->get_ref<const std::string&>().empty());
        if (empty) {
            try {
                if (auto stored = credential_store().read(credential_entry::kEsxiPassword))
                    (*esxi)["password"] = *stored;
            } catch (...) {
                report_once("credential store", current_exception_text());
            }
        }
    }
    return config;
}

void DataMonitor::save_config(const Json& config) const
{
    Json to_write = config;
    std::optional<std::string> new_password;
    auto esxi = to_write.find("esxi");
    if (esxi != to_write.end() && esxi->is_object()) {
        auto password = esxi->find("password");
        if (password != esxi->end() && password->is_string() && !password->get_ref<const std::string&>().empty()) {
            new_password = password->get<std::string>();
            *password = "";
        }
    }
    std::optional<std::string> previous;
    if (new_password) {
        previous = credential_store().read(credential_entry::kEsxiPassword);
        credential_store().write(credential_entry::kEsxiPassword, *new_password);
    }
    try {
        save_settings(options_.config_path, to_write);
    } catch (...) {
        // The settings stay as they were, so the stored password does too.
        if (new_password) {
            try {
                if (previous)
                    credential_store().write(credential_entry::kEsxiPassword, *previous);
                else
                    credential_store().remove(credential_entry::kEsxiPassword);
            } catch (...) {
                report_once("credential store", current_exception_text());
            }
        }
        throw;
    }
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
    // Refused whole, before anything is saved or changed.
    for (const auto& [member, value] : new_config.items()) {
        if (const auto why = check_shutdown_setting(member, value))
            throw std::invalid_argument("\"" + member + "\" " + *why);
    }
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
                alarms.push_back({"", id, alarm.strNameKey, alarm.level, alarm.time, alarm.recorded});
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
        // Its history is purged: records still waiting for the history go too.
        std::erase_if(pending_records_, [&](const PendingRecord& record) { return record.device_id == device_id; });
        countdown_.reset();
    }
    try {
        return alarm_database_->remove_alarm_history(device_id);
    } catch (const std::exception&) {
        return 0;
    }
}

std::string DataMonitor::history_notice() const
{
    return alarm_database_->notice();
}

std::vector<std::pair<std::string, std::string>> DataMonitor::device_faults() const
{
    std::lock_guard lock(mutex_);
    return device_faults_;
}

void DataMonitor::wait_for_mail()
{
    mail_worker_->wait_idle();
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

template <typename Step>
bool DataMonitor::isolated(const std::string& place, Step&& step)
{
    try {
        step();
        recover(place);
        return true;
    } catch (...) {
        report_once(place, current_exception_text());
        return false;
    }
}

// The pass orders its work so that protection never depends on anything but the
// live values and the settings: first the shutdown rules of every device and the
// countdown, then the alarms with their history and mail, then, when the
// countdown has run out, the shutdown sequence. Every part is isolated.
void DataMonitor::monitor_pass()
{
    std::vector<std::string> device_ids;
    isolated("device list", [&] { device_ids = device_manager_.get_device_ids(); });

    PassDecision decision;
    std::vector<std::pair<std::string, std::string>> faults;
    for (const auto& device_id : device_ids) {
        try {
            apply_shutdown_rules(device_id, decision);
        } catch (...) {
            faults.emplace_back(device_id, "shutdown rules: " + current_exception_text());
            // A device that could not be read must not end a countdown its rule set.
            decision.incomplete = true;
        }
    }
    update_countdown(decision);

    write_pending_records();
    for (const auto& device_id : device_ids) {
        try {
            watch_alarms(device_id);
        } catch (...) {
            faults.emplace_back(device_id, "alarms: " + current_exception_text());
        }
    }
    // One line per failing device, once; the reasons stay readable for the TCP service.
    for (const auto& device_id : device_ids) {
        const auto fault = std::find_if(faults.begin(), faults.end(), [&](const auto& f) { return f.first == device_id; });
        if (fault == faults.end())
            recover("device " + device_id);
        else
            report_once("device " + device_id, fault->second);
    }
    {
        std::lock_guard lock(mutex_);
        device_faults_ = std::move(faults);
    }
    mail_worker_->request();

    const auto remaining = get_remaining_seconds();
    if (remaining && *remaining == 0)
        run_shutdown_sequence();
}

double DataMonitor::wait_minutes(const char* member) const
{
    const Json value = setting(member);
    if (check_shutdown_setting(member, value)) // settings are checked when set; this is the last net
        return default_shutdown_config().at(member).get<double>();
    return held_minutes(value.get<double>());
}

void DataMonitor::apply_shutdown_rules(const std::string& device_id, PassDecision& decision)
{
    // The later two rules apply only during a mains failure.
    const auto mains = device_manager_.get_data(device_id, VId::POWER_ERROR);
    const bool mains_failure = mains && json_truthy(*mains);
    check_condition(mains_failure, wait_minutes("mains_dis_wait_time"), kReasonMainsFailure, decision);
    if (!mains_failure)
        return;
    const auto battery_low = device_manager_.get_data(device_id, VId::BATTERY_VOLT_LOW);
    check_condition(battery_low && json_truthy(*battery_low), wait_minutes("battery_low_wait_time"),
                    kReasonBatteryLow, decision);
    const auto capacity = device_manager_.get_data(device_id, VId::BATTERY_CAPACITY);
    const Json close_soc = setting("close_soc");
    const bool low_charge = capacity && (capacity->is_number() || capacity->is_boolean()) && close_soc.is_number()
        && json_number(*capacity) <= close_soc.get<double>();
    check_condition(low_charge, CLOSE_SOC_WAIT_TIME, kReasonLowCharge, decision);
}

void DataMonitor::watch_alarms(const std::string& device_id)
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

        // The record is written before the table changes. A refused record does
        // not hide the alarm: it enters the table marked as not yet recorded, its
        // record is written on a later pass, and it is mailed now.
        const WallTime now = options_.wall_clock();
        const bool recorded = record_alarm(device_id, active, level, name_key, vid, now);
        {
            std::lock_guard lock(mutex_);
            auto& alarms = alarms_of_locked(device_id);
            if (active)
                alarms.push_back({name_key, vid, level, now, recorded});
            else
                std::erase_if(alarms, same_alarm);
        }
        isolated("alarm mail", [&] {
            mail_notifier_->add_alarm_record(device_manager_.get_device_name(device_id), name_key, active, now, level);
        });
    }
}

bool DataMonitor::record_alarm(const std::string& device_id, bool active, int level, const std::string& name_key,
                               const std::string& vid, WallTime time)
{
    PendingRecord record{0, device_id, active ? 1 : 0, level, name_key, vid, time};
    {
        std::lock_guard lock(mutex_);
        record.serial = next_record_serial_++;
        // Records keep their order: while earlier ones wait, a new one waits behind them
        // (and the pass does not wait on a history that is known to refuse).
        if (!pending_records_.empty()) {
            pending_records_.push_back(std::move(record));
            if (pending_records_.size() > kMaxPendingRecords)
                pending_records_.pop_front();
            return false;
        }
    }
    try {
        alarm_database_->add_alarm_record(device_id, record.sts, level, name_key, time);
        recover(kHistoryPlace);
        return true;
    } catch (...) {
        report_once(kHistoryPlace, "an alarm record cannot be written (" + current_exception_text()
                                       + "); it is kept and written when the history takes it");
    }
    std::lock_guard lock(mutex_);
    pending_records_.push_back(std::move(record));
    return false;
}

void DataMonitor::write_pending_records()
{
    for (;;) {
        PendingRecord next;
        {
            std::lock_guard lock(mutex_);
            if (pending_records_.empty())
                return;
            next = pending_records_.front();
        }
        try {
            alarm_database_->add_alarm_record(next.device_id, next.sts, next.level, next.strNameKey, next.time);
            recover(kHistoryPlace);
        } catch (...) {
            report_once(kHistoryPlace, "alarm records wait for the history (" + current_exception_text() + ")");
            return;
        }
        std::lock_guard lock(mutex_);
        if (!pending_records_.empty() && pending_records_.front().serial == next.serial)
            pending_records_.pop_front();
        if (next.sts != 1)
            continue;
        const auto list = std::find_if(current_alarms_.begin(), current_alarms_.end(),
                                       [&](const auto& entry) { return entry.first == next.device_id; });
        if (list == current_alarms_.end())
            continue;
        for (auto& alarm : list->second) {
            if (alarm.strNameKey == next.strNameKey && alarm.vid == next.vid && alarm.time == next.time)
                alarm.recorded = true;
        }
    }
}

void DataMonitor::check_condition(bool condition, double wait, const std::string& reason,
                                  PassDecision& decision) const
{
    if (!condition)
        return;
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
        } else if (!decision.incomplete) {
            countdown_.reset();
        }
    }
    if (note)
        isolated("terminal note", [&] { options_.broadcast(*note); });
}

// --- the shutdown sequence -----------------------------------------------------------

// Every step is isolated: one that fails is said on standard error and the next
// one runs; the system's command always comes last.
void DataMonitor::run_step(const char* step, const std::function<void()>& action)
{
    try {
        action();
    } catch (...) {
        report_once(std::string("shutdown step: ") + step, current_exception_text());
    }
}

void DataMonitor::run_shutdown_sequence()
{
    run_step("wait", [&] { wait(kSequenceWait); });
    run_step("preset programs", [&] { run_preset_program(); });
    run_step("wait", [&] { wait(kSequenceWait); });
    run_step("ESXi", [&] {
        const Json esxi = setting("esxi");
        options_.esxi_shutdown(esxi.is_object() ? esxi : Json::object());
    });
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
            // Each program on its own: one that cannot start, or hangs until it is
            // killed, is said and the next one runs.
            run_step("preset program", [&] {
                ProcessOptions process_options;
                process_options.timeout = limit;
                const ProcessResult result = options_.command_runner->run(argv, process_options);
                if (!result.started)
                    throw std::runtime_error(argv.front() + " could not be started");
                if (result.timed_out)
                    throw std::runtime_error(argv.front() + " was killed at its time limit");
            });
        }
    } catch (...) {
        report_once("shutdown step: preset programs", current_exception_text());
    }
}

void DataMonitor::sleep_preparation()
{
    {
        std::lock_guard lock(mutex_);
        current_alarms_.clear();
    }
    run_step("pausing the polls", [&] { device_manager_.suspend(kSleepPollingPauseSeconds); });
    run_step("clearing the device data", [&] { device_manager_.clear_all_device_data(); });
    cancel_shutdown();
    run_step("wait", [&] { wait(kSequenceWait); });
}

void DataMonitor::shutdown()
{
    const ShutdownPlan plan = shutdown_plan(*options_.operating_system, is_shutdown_close_way(setting("close_way")));
    // Kept until the system command has gone out: a helper thread the saver
    // could not stop in time (stuck on a hung application) is joined only then.
    std::unique_ptr<AppAutoSaver> saver;
    switch (plan.preparation) {
    case ShutdownPlan::Preparation::None:
        break;
    case ShutdownPlan::Preparation::SleepPreparation:
        sleep_preparation();
        break;
    case ShutdownPlan::Preparation::CloseApplications:
        // Applications that could not even be listed (no permission to script
        // them) must not keep the computer up until the battery is flat.
        run_step("closing the applications", [&] {
            saver = options_.app_auto_saver();
            if (saver)
                saver->close_and_save_app();
        });
        run_step("wait", [&] { wait(kSequenceWait); });
        break;
    case ShutdownPlan::Preparation::Wait:
        run_step("wait", [&] { wait(kSequenceWait); });
        break;
    }
    if (plan.command.empty())
        return;
    run_step("system command", [&] {
        ProcessOptions process_options;
        if (plan.fixed_path_environment)
            process_options.environment = std::vector<std::string>{std::string("PATH=") + LINUX_COMMAND_PATH};
        const ProcessResult result = options_.command_runner->run(plan.command, process_options);
        if (!result.started)
            throw std::runtime_error(plan.command.front() + " could not be started");
        if (!result.succeeded())
            throw std::runtime_error(plan.command.front() + (result.timed_out ? " did not end"
                                     : result.exit_code ? " ended with status " + std::to_string(*result.exit_code)
                                                        : std::string(" ended abnormally")));
        recover("shutdown step: system command");
    });
}

} // namespace tessivar
