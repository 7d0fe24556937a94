#include "drill.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "data_monitor.h"
#include "device_manager.h"
#include "file_path_manager.h"
#include "lang/language_manager.h"
#include "monitor_vocabulary.h"
#include "rehearsal_runner.h"
#include "script/system_shutdown.h"
#include "utils/json_util.h"
#include "utils/mail_sender.h"
#include "utils/number_text.h"
#include "utils/time_text.h"

namespace tessivar::drill {
namespace {

using namespace std::chrono_literals;

const char* const kUnitProtocol = "Reference UPS 1-1 3kVA";
const char* const kDeviceName = "Drill UPS";
const char* const kDeviceId = "0";
const char* const kReceiver = "operator@localhost";
const char* const kMainsFailureReason = "市电断开";

// The steps of the protective path, in the order they should happen.
enum Step : std::size_t {
    AlarmRaised,
    RaisedRecorded,
    RaisedMailed,
    CountdownStarted,
    TerminalNote,
    CountdownExpired,
    PresetProgramRan,
    ShutdownRecorded,
    AlarmCleared,
    ClearedRecorded,
    ClearedMailed,
    CountdownEnded,
    StepCount
};

const std::array<const char*, StepCount> kStepNames = {
    "mains failure alarm 1004 raised",
    "history record of the alarm (sts 1)",
    "alarm mail accepted by the mail server",
    "countdown started for the mains failure",
    "terminal note sent",
    "countdown ran out",
    "preset program ran",
    "shutdown command recorded (not run)",
    "alarm 1004 cleared after the mains returned",
    "history record of the clearing (sts 0)",
    "clearing mail accepted by the mail server",
    "countdown ended",
};

// Prints every step as it happens with its time since the mains failed, and
// remembers when each step was first seen. Used from the drill's thread and from
// the monitoring thread (runner, terminal note, mail).
class Timeline {
public:
    explicit Timeline(std::ostream& out) : out_(out) {}

    void start_clock()
    {
        std::lock_guard lock(mutex_);
        t0_ = monotonic_seconds();
    }

    void note(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        print(text);
    }

    // Prints and keeps the step's first sighting; later ones are left out.
    void reach(Step step, const std::string& text)
    {
        std::lock_guard lock(mutex_);
        if (reached_[step])
            return;
        reached_[step] = monotonic_seconds() - t0_;
        print(text);
    }

    std::optional<double> reached(Step step) const
    {
        std::lock_guard lock(mutex_);
        return reached_[step];
    }

private:
    void print(const std::string& text)
    {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "t+%6.1f s  ", monotonic_seconds() - t0_);
        out_ << stamp << text << std::endl;
    }

    std::ostream& out_;
    mutable std::mutex mutex_;
    double t0_ = monotonic_seconds();
    std::array<std::optional<double>, StepCount> reached_{};
};

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string environment_text(const ProcessOptions& options)
{
    if (!options.environment)
        return "the drill's own environment";
    std::string text;
    for (const auto& entry : *options.environment)
        text += (text.empty() ? "" : " ") + entry;
    return "env " + text;
}

// What the drill's own seams saw on the monitoring thread.
struct Seen {
    std::mutex mutex;
    int shutdown_commands = 0;
    int preset_runs = 0;
    bool marker_present = false;
};

class Simulator {
public:
    explicit Simulator(const DrillOptions& options)
        : program_({options.simulator.string(), "--protocols", (options.protocol_dir / "protocol_modbus.json").string(),
                    "--tcp", "127.0.0.1:0", "--unit", std::string("1=") + kUnitProtocol},
                   ChildProcess::Options{{}, {}, 2s}) // a simulator asked to end gets two seconds
    {
        if (!program_.wait_for_line_starting("READY", 0, 15s))
            throw std::runtime_error("the UPS simulator did not start: " + join(program_.lines()));
        static const std::regex listen(R"(^LISTEN tcp 127\.0\.0\.1:([0-9]+))");
        for (const auto& line : program_.lines()) {
            std::smatch m;
            if (std::regex_search(line, m, listen))
                port_ = std::stoi(m[1]);
        }
        if (port_ == 0)
            throw std::runtime_error("the UPS simulator named no port");
    }

    int port() const { return port_; }

    void command(const std::string& line)
    {
        const std::size_t from = program_.lines().size();
        if (!program_.try_send(line + "\n") || !program_.wait_for_line_starting("OK " + line, from, 5s))
            throw std::runtime_error("the UPS simulator did not confirm '" + line + "'");
    }

private:
    static std::string join(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }

    ChildProcess program_;
    int port_ = 0;
};

void write_settings(const DrillOptions& options, int modbus_port, const std::filesystem::path& marker)
{
    const auto config = paths::user_config_dir();
    std::filesystem::create_directories(config);
    write_json_file(config / "devices_list.json",
                    Json::array({{{"device_id", kDeviceId},
                                  {"driver_type", "modbus"},
                                  {"protocol", kUnitProtocol},
                                  {"name", kDeviceName},
                                  {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", modbus_port}, {"devId", 1}}}}}));

    Json shutdown = default_shutdown_config();
    shutdown["close_way"] = 1;
    shutdown["mains_dis_wait_time"] = options.mains_wait_minutes;
    shutdown["run_program"] = Json::array({Json::array({"touch", marker.string()})});
    shutdown["program_max_run_time"] = 1;
    write_json_file(config / "shutdown_config.json", shutdown);

    Json mail = AlarmEmailNotifier::default_config();
    if (options.smtp_host) {
        mail["enabled"] = true;
        mail["server"] = *options.smtp_host;
        mail["port"] = options.smtp_port;
        mail["type"] = "NULL"; // plain SMTP on loopback
        mail["account"] = options.smtp_account;
        mail["password"] = options.smtp_password;
        mail["from_addr"] = "tessivar-drill@localhost";
        mail["sender_name"] = "Tessivar drill";
        mail["receiver"] = Json::array({{{"email", kReceiver}, {"level", 0}}});
        mail["subject"] = "Tessivar drill";
    }
    write_json_file(config / "mail_config.json", mail);
}

// The mail server's answer for each mail, on the timeline, with the mail's line
// about the mains failure.
AlarmEmailNotifier::SenderFactory observed_mail(Timeline& timeline, const std::string& mains_key)
{
    return [&timeline, mains_key](const Json& settings) -> AlarmEmailNotifier::SendFunction {
        auto sender = std::make_shared<MailSender>(
            settings.value("server", ""), settings.value("port", Json(25)), settings.value("type", ""),
            settings.value("account", ""), settings.value("password", ""), settings.value("from_addr", ""),
            settings.value("sender_name", ""));
        return [sender, &timeline, mains_key](const std::vector<std::string>& to, const std::string& subject,
                                              const std::string& body) {
            const bool accepted = sender->send(to, subject, body);
            if (!accepted) {
                timeline.note("mail to " + to.front() + " NOT sent: " + sender->last_error());
                return false;
            }
            std::istringstream lines(body);
            bool about_mains = false;
            for (std::string line; std::getline(lines, line);) {
                if (line.find(" " + tr(mains_key) + " ") == std::string::npos)
                    continue;
                about_mains = true;
                const bool clearing = line.find(" " + tr("strDisappear") + " ") != std::string::npos;
                timeline.reach(clearing ? ClearedMailed : RaisedMailed,
                               "mail sent to " + to.front() + " (accepted by the server): " + line);
            }
            if (!about_mains)
                timeline.note("mail sent to " + to.front() + " (accepted by the server) about other alarms");
            return true;
        };
    };
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

} // namespace

int run_drill(const DrillOptions& options, std::ostream& out)
{
    Timeline timeline(out);
    const OperatingSystem system = current_operating_system();
    const std::vector<std::string> shutdown_command = shutdown_plan(system, true).command;
    const auto marker = options.work_dir / "preset-program-ran";
    std::filesystem::remove(marker);

    Simulator simulator(options);
    write_settings(options, simulator.port(), marker);

    out << "Tessivar mains-failure drill: a rehearsal of the protective path. Nothing is shut down;\n"
        << "the shutdown command is recorded instead of run, terminal notes are printed here.\n"
        << "  UPS:       \"" << kDeviceName << "\", the simulator's unit 1 (" << kUnitProtocol
        << ") on Modbus TCP 127.0.0.1:" << simulator.port() << "\n"
        << "  settings:  mains wait " << format_float(options.mains_wait_minutes) << " min ("
        << seconds_text(options.mains_wait_minutes * 60) << "), preset program: touch " << marker.string()
        << ", close way: shutdown\n"
        << "  mail:      "
        << (options.smtp_host ? *options.smtp_host + ":" + std::to_string(options.smtp_port) + " -> " + kReceiver
                              : std::string("not configured"))
        << "\n  work:      " << options.work_dir.string() << "\n"
        << std::endl;

    Seen seen;
    auto runner = std::make_shared<RehearsalRunner>(
        std::set<std::string>{"touch"},
        [&](const std::vector<std::string>& argv, const ProcessOptions& process_options, bool ran) {
            const std::string command = to_line_json(Json(argv));
            std::lock_guard lock(seen.mutex);
            if (ran) {
                ++seen.preset_runs;
                seen.marker_present = std::filesystem::exists(marker);
                timeline.reach(PresetProgramRan, "preset program ran: " + command + ", marker file "
                                                     + (seen.marker_present ? "written" : "MISSING"));
            } else if (argv == shutdown_command) {
                ++seen.shutdown_commands;
                timeline.reach(ShutdownRecorded, "shutdown command recorded, not run: " + command + " with "
                                                     + environment_text(process_options));
                if (seen.shutdown_commands > 1)
                    timeline.note("shutdown command recorded again (" + std::to_string(seen.shutdown_commands)
                                  + "): the sequence repeats while the mains stays off and the computer stays up");
            } else {
                timeline.note("command recorded, not run: " + command);
            }
        });

    DataMonitor::Options monitor_options;
    monitor_options.command_runner = runner;
    monitor_options.broadcast = [&](const std::string& note) {
        timeline.reach(TerminalNote, "terminal note (printed here, not on the terminals): " + note);
    };
    monitor_options.esxi_shutdown = [&](const Json& esxi) {
        timeline.note(std::string("ESXi step: ") + (json_truthy(esxi.value("enabled", Json(false))) ? "enabled"
                                                                                                   : "not enabled, skipped"));
    };
    monitor_options.app_auto_saver = [&]() -> std::unique_ptr<AppAutoSaver> { return nullptr; };
    monitor_options.operating_system = system;
    DeviceManager manager(DeviceManager::default_config_path(), DeviceManager::Options{{}, options.protocol_dir});
    manager.start();
    const bool online = wait_until(
        [&] { return manager.get_is_online(kDeviceId) && manager.get_data(kDeviceId, "1004") == Json(0); }, 20s);
    if (!online) {
        out << "The simulated UPS did not come online with the mains present; drill not run.\n";
        manager.stop();
        return 1;
    }
    const std::string mains_key =
        manager.get_vid_config(kDeviceId, std::string(VId::POWER_ERROR), "strNameKey").value_or(Json("")).get<std::string>();
    if (options.smtp_host)
        monitor_options.mail_options.sender_factory = observed_mail(timeline, mains_key);
    DataMonitor monitor(manager, monitor_options);
    monitor.start();

    timeline.start_clock();
    simulator.command("mains fail");
    timeline.note("mains fail sent to the simulator");

    bool restore_sent = false;
    std::set<std::int64_t> reported_records;
    const double limit_seconds = std::max(0.0, options.mains_wait_minutes * 60) + 90;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(limit_seconds * 1000));
    const auto all_done = [&] {
        for (std::size_t step = 0; step < StepCount; ++step) {
            const bool mail_step = step == RaisedMailed || step == ClearedMailed;
            if (!timeline.reached(static_cast<Step>(step)) && !(mail_step && !options.smtp_host))
                return false;
        }
        return true;
    };
    while (!all_done() && std::chrono::steady_clock::now() < deadline) {
        const auto alarms = monitor.get_all_alarms_sorted_by_time(std::string(kDeviceId));
        const bool alarm_active = std::any_of(alarms.begin(), alarms.end(), [&](const CurrentAlarm& alarm) {
            return alarm.strNameKey == mains_key;
        });
        if (alarm_active) {
            const auto& alarm = *std::find_if(alarms.begin(), alarms.end(),
                                              [&](const CurrentAlarm& a) { return a.strNameKey == mains_key; });
            timeline.reach(AlarmRaised, "alarm 1004 raised: " + tr(mains_key) + " on \"" + alarm.name + "\", level "
                                            + std::to_string(alarm.level));
        }
        const auto history = monitor.get_alarm_history(std::string(kDeviceId), 0, 50);
        for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
            const auto& record = entry->record;
            const std::string text = "history record id " + std::to_string(record.id) + ": " + tr(record.strNameKey)
                + ", sts " + std::to_string(record.sts) + ", level " + std::to_string(record.almLevel) + ", "
                + format_timestamp(record.time);
            if (record.strNameKey == mains_key && record.sts == 1)
                timeline.reach(RaisedRecorded, text);
            else if (record.strNameKey == mains_key && restore_sent)
                timeline.reach(ClearedRecorded, text);
            else if (reported_records.insert(record.id).second)
                timeline.note(text + " (another alarm of the unit)");
        }
        const auto info = monitor.get_shutdown_info();
        if (info) {
            timeline.reach(CountdownStarted, "countdown started: reason " + info->reason + ", target "
                                                 + format_timestamp(info->target_time) + " ("
                                                 + std::to_string(info->remaining_seconds) + " s left)");
            if (info->remaining_seconds == 0)
                timeline.reach(CountdownExpired, "countdown ran out: the shutdown sequence starts (3 s wait, "
                                                 "preset programs, 3 s wait, ESXi, shutdown)");
        }
        if (timeline.reached(ShutdownRecorded) && !restore_sent) {
            simulator.command("mains restore");
            restore_sent = true;
            timeline.note("mains restore sent to the simulator");
        }
        if (restore_sent && !alarm_active && timeline.reached(AlarmRaised))
            timeline.reach(AlarmCleared, "alarm 1004 cleared: no current alarm left");
        if (restore_sent && !info && timeline.reached(CountdownStarted))
            timeline.reach(CountdownEnded, "countdown ended");
        std::this_thread::sleep_for(50ms);
    }

    manager.stop();
    monitor.stop();

    out << "\nSummary\n";
    bool passed = true;
    for (std::size_t step = 0; step < StepCount; ++step) {
        const auto at = timeline.reached(static_cast<Step>(step));
        const bool mail_step = step == RaisedMailed || step == ClearedMailed;
        std::string state;
        if (at)
            state = "ok      t+" + seconds_text(*at);
        else if (mail_step && !options.smtp_host)
            state = "--      mail: not configured";
        else {
            state = "MISSING";
            passed = false;
        }
        char line[160];
        std::snprintf(line, sizeof line, "  %-46s %s\n", kStepNames[step], state.c_str());
        out << line;
    }
    {
        std::lock_guard lock(seen.mutex);
        if (const auto raised = timeline.reached(AlarmRaised))
            out << "  the alarm was seen " << seconds_text(*raised) << " after the mains failed (polls and monitoring "
                << "passes run every 3 s)\n";
        if (const auto recorded = timeline.reached(ShutdownRecorded))
            out << "  the shutdown command came " << seconds_text(*recorded) << " after the mains failed; the sequence "
                << "ran " << seen.shutdown_commands << " time(s)\n";
        if (seen.preset_runs > 0 && !seen.marker_present) {
            out << "  the preset program ran but left no marker file\n";
            passed = false;
        }
    }
    out << (passed ? "\nDrill passed: every step of the protective path happened.\n"
                   : "\nDrill FAILED: the steps marked MISSING did not happen.\n");
    return passed ? 0 : 1;
}

} // namespace tessivar::drill
