// The protective path end to end, on the UPS simulator over real Modbus TCP on
// loopback: the mains fails, the alarm is raised, recorded and mailed, the
// countdown starts and, when it runs out, the preset program runs and the
// shutdown command reaches the (recording) runner; or the mains returns first and
// everything clears. Then the real program does the same behind the rehearsal
// shield, seen through its TCP service, with the settings the demo ships.

#include <algorithm>
#include "build_paths.h"
#include <chrono>
#include <csignal>
#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "lang/language_manager.h"
#include "support/child_process.h"
#include "support/recording_runner.h"
#include "support/scripted_driver.h"
#include "support/smtp_peer.h"
#include "support/tcp_client.h"
#include "support/test_env.h"
#include "support/ups_simulator_process.h"
#include "utils/process_runner.h"
#include "utils/settings_file.h"

using namespace tessivar;
using namespace tessivar::test;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::SizeIs;

namespace {

const char* const kMainsFailureKey = "strAlmMainsFailure";
const char* const kLinuxPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::filesystem::path source_dir()
{
    return TESSIVAR_SOURCE_DIR;
}

// The settings scripts/run.sh gives the real program.
Json demo_shutdown_settings()
{
    return read_json_file(source_dir() / "scripts" / "demo" / "shutdown_config.json");
}

// One single-phase unit ("Office", unit 1) and one three-phase unit ("Server
// room", unit 2) of the simulator.
Json device_list(int port)
{
    const auto entry = [port](const char* id, const char* name, const char* protocol, int unit) {
        return Json{{"device_id", id},
                    {"driver_type", "modbus"},
                    {"protocol", protocol},
                    {"name", name},
                    {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}, {"devId", unit}}}};
    };
    return Json::array({entry("0", "Office", "Reference UPS 1-1 3kVA", 1),
                        entry("1", "Server room", "Reference UPS 3-3 20kVA", 2)});
}

// What the monitoring thread hands to the seams, read by the test thread.
struct Seams {
    mutable std::mutex mutex;
    std::vector<std::string> notes;
    std::vector<Json> esxi;
    int app_savers = 0;

    std::vector<std::string> note_copy() const
    {
        std::lock_guard lock(mutex);
        return notes;
    }
};

class CountingSaver final : public AppAutoSaver {
public:
    CountingSaver(Seams& seams) : seams_(seams) {}
    void close_and_save_app() override
    {
        std::lock_guard lock(seams_.mutex);
        ++seams_.app_savers;
    }

private:
    Seams& seams_;
};

class ProtectivePath : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(ups_simulator_program()))
            GTEST_SKIP() << "the simulator is not built (TESSIVAR_BUILD_TOOLS=OFF)";
        sim = std::make_unique<UpsSimulatorProcess>(std::vector<std::string>{"--tcp", "127.0.0.1:0"});
        std::filesystem::create_directories(dir / "config");
        write_json_file(dir / "config" / "devices_list.json", device_list(sim->port()));
        smtp = std::make_unique<SmtpPeer>(SmtpPeer::Mode::Plain);
        write_json_file(dir / "config" / "mail_config.json",
                        Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", smtp->port()}, {"type", ""},
                             {"account", "ups"}, {"password", "secret"}, {"from_addr", "ups@example.com"},
                             {"subject", "UPS alarm"},
                             {"receiver", Json::array({{{"email", "ops@example.com"}, {"level", 0}}})}});
        runner->allow("touch");
    }

    void TearDown() override
    {
        // The same order as the program's stop sequence.
        if (manager)
            manager->stop();
        if (monitor)
            monitor->stop();
    }

    // Starts polling and monitoring with this mains wait, the preset program that
    // leaves the marker file, and recording seams for everything that would leave
    // the process.
    void start(double mains_wait_minutes)
    {
        Json settings = default_shutdown_config();
        settings["mains_dis_wait_time"] = mains_wait_minutes;
        settings["run_program"] = Json::array({Json::array({"touch", marker.string()})});
        write_json_file(dir / "config" / "shutdown_config.json", settings);

        manager = std::make_unique<DeviceManager>(dir / "config" / "devices_list.json",
                                                  DeviceManager::Options{{}, source_config_dir()});
        manager->start();
        ASSERT_TRUE(eventually([&] {
            return manager->get_is_online("0") && manager->get_is_online("1")
                && manager->get_data("0", "1004") == Json(0);
        })) << "the simulated units did not come online";

        DataMonitor::Options options;
        options.config_path = dir / "config" / "shutdown_config.json";
        options.history_path = dir / "data" / "alarm_history.db";
        options.mail_config_path = dir / "config" / "mail_config.json";
        options.command_runner = runner;
        options.broadcast = [this](const std::string& note) {
            std::lock_guard lock(seams.mutex);
            seams.notes.push_back(note);
        };
        options.esxi_shutdown = [this](const Json& esxi) {
            std::lock_guard lock(seams.mutex);
            seams.esxi.push_back(esxi);
        };
        options.app_auto_saver = [this]() -> std::unique_ptr<AppAutoSaver> {
            return std::make_unique<CountingSaver>(seams);
        };
        options.operating_system = OperatingSystem::Linux;
        // The sequence's 3-second waits are taken as given; the passes keep their
        // real pace so the path runs as it does in the program.
        options.sleep = [](std::chrono::milliseconds) {};
        monitor = std::make_unique<DataMonitor>(*manager, options);
        monitor->start();
    }

    std::vector<AlarmRecord> mains_history(const std::string& device_id) const
    {
        std::vector<AlarmRecord> records;
        for (const auto& entry : monitor->get_alarm_history(device_id)) {
            if (entry.record.strNameKey == kMainsFailureKey)
                records.push_back(entry.record);
        }
        return records;
    }

    bool mains_alarm_current() const
    {
        for (const auto& alarm : monitor->get_all_alarms_sorted_by_time()) {
            if (alarm.strNameKey == kMainsFailureKey)
                return true;
        }
        return false;
    }

    // Mailed lines about the Office unit's mains failure with this event text
    // ("strHappen", "strDisappear"), over every mail the server received; the
    // unit's other alarms may share a mail or come in one of their own.
    int mailed_mains_lines(const char* event) const
    {
        const std::string wanted = "[Office] " + tr(kMainsFailureKey) + " " + tr(event) + " ";
        int count = 0;
        for (int n = 1; n <= smtp->message_count(); ++n) {
            std::istringstream body(smtp->message(n)["body"].get<std::string>());
            for (std::string line; std::getline(body, line);)
                count += line.starts_with(wanted) ? 1 : 0;
        }
        return count;
    }

    std::vector<RecordingRunner::Call> shutdown_calls() const
    {
        std::vector<RecordingRunner::Call> calls;
        for (const auto& call : runner->calls()) {
            if (!call.argv.empty() && call.argv.front() != "touch")
                calls.push_back(call);
        }
        return calls;
    }

    TempDir dir{"e2e-path"};
    std::filesystem::path marker = dir / "preset-program-ran";
    std::unique_ptr<UpsSimulatorProcess> sim;
    std::unique_ptr<SmtpPeer> smtp;
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    Seams seams;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<DataMonitor> monitor;
};

} // namespace

TEST_F(ProtectivePath, MainsFailureEndsInTheRecordedShutdownCommand)
{
    ASSERT_NO_FATAL_FAILURE(start(0)); // a wait of 0 runs out in the pass that sees the failure
    sim->command("mains fail 1");

    ASSERT_TRUE(eventually([&] { return !shutdown_calls().empty(); })) << "no shutdown command reached the runner";
    std::vector<CurrentAlarm> alarms;
    for (const auto& alarm : monitor->get_all_alarms_sorted_by_time()) {
        if (alarm.strNameKey == kMainsFailureKey)
            alarms.push_back(alarm);
    }
    ASSERT_THAT(alarms, SizeIs(1));
    EXPECT_EQ(alarms[0].name, "Office");
    EXPECT_EQ(alarms[0].level, 4);
    const auto raised = mains_history("0");
    ASSERT_THAT(raised, SizeIs(1));
    EXPECT_EQ(raised[0].sts, 1);
    EXPECT_EQ(raised[0].almLevel, 4);
    EXPECT_THAT(mains_history("1"), SizeIs(0)) << "the three-phase unit kept its mains";

    ASSERT_TRUE(smtp->wait_for_messages(1));
    const Json mail = smtp->message(1);
    EXPECT_EQ(mail["to"], Json::array({"ops@example.com"}));
    EXPECT_EQ(mail["subject"], "UPS alarm");
    EXPECT_TRUE(eventually([&] { return mailed_mains_lines("strHappen") == 1; }, 5s));
    const auto notes = seams.note_copy();
    ASSERT_THAT(notes, SizeIs(1));
    EXPECT_TRUE(notes[0].starts_with("Note: This device will shutdown in ")) << notes[0];
    const auto info = monitor->get_shutdown_info();
    ASSERT_TRUE(info) << "the countdown stays expired while the mains is off";
    EXPECT_EQ(info->reason, "市电断开");
    EXPECT_EQ(info->remaining_seconds, 0);

    // The preset program ran before the ESXi step and the shutdown command, which
    // went out with nothing but the fixed PATH.
    EXPECT_TRUE(std::filesystem::exists(marker));
    const auto calls = runner->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"touch", marker.string()}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"shutdown", "-h", "now"}));
    EXPECT_EQ(calls[1].options.environment, std::vector<std::string>{kLinuxPath});
    {
        std::lock_guard lock(seams.mutex);
        ASSERT_FALSE(seams.esxi.empty());
        EXPECT_EQ(seams.esxi[0].value("enabled", Json(true)), Json(false));
        EXPECT_EQ(seams.app_savers, 0) << "Linux closes no applications";
    }

    // The mains returns: the alarm clears with its own record and mail, and the
    // countdown ends, so the sequence runs no more.
    sim->command("mains restore 1");
    ASSERT_TRUE(eventually([&] { return !mains_alarm_current() && !monitor->get_shutdown_info(); }));
    const auto cleared = mains_history("0");
    ASSERT_THAT(cleared, SizeIs(2));
    EXPECT_EQ(cleared[0].sts, 0) << "newest first";
    EXPECT_TRUE(eventually([&] { return mailed_mains_lines("strDisappear") == 1; }, 5s));
    EXPECT_EQ(mailed_mains_lines("strHappen"), 1);
    const std::size_t sequences = shutdown_calls().size();
    for (const auto& call : shutdown_calls())
        EXPECT_EQ(call.argv, (std::vector<std::string>{"shutdown", "-h", "now"}));
    std::this_thread::sleep_for(4s); // more than one monitoring pass
    EXPECT_EQ(shutdown_calls().size(), sequences);
}

TEST_F(ProtectivePath, MainsReturningBeforeTheCountdownRunsOutClearsEverything)
{
    ASSERT_NO_FATAL_FAILURE(start(10));
    sim->command("mains fail 1");

    // The countdown starts first in a pass; the alarm and its record follow in
    // the same pass.
    ASSERT_TRUE(eventually([&] { return monitor->get_shutdown_info().has_value(); }));
    const auto info = monitor->get_shutdown_info();
    EXPECT_EQ(info->reason, "市电断开");
    EXPECT_GT(info->remaining_seconds, 500);
    EXPECT_LE(info->remaining_seconds, 600);
    EXPECT_TRUE(eventually([&] { return mains_alarm_current(); }));
    ASSERT_TRUE(eventually([&] { return mains_history("0").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return mailed_mains_lines("strHappen") == 1; }, 5s));
    EXPECT_THAT(seams.note_copy(), SizeIs(1));

    sim->command("mains restore 1");
    ASSERT_TRUE(eventually([&] { return !mains_alarm_current() && !monitor->get_shutdown_info(); }));
    const auto records = mains_history("0");
    ASSERT_THAT(records, SizeIs(2));
    EXPECT_EQ(records[0].sts, 0);
    EXPECT_EQ(records[1].sts, 1);
    EXPECT_TRUE(eventually([&] { return mailed_mains_lines("strDisappear") == 1; }, 5s));
    EXPECT_EQ(mailed_mains_lines("strHappen"), 1);
    EXPECT_THAT(runner->calls(), SizeIs(0));
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::lock_guard lock(seams.mutex);
    EXPECT_TRUE(seams.esxi.empty());
    EXPECT_THAT(seams.notes, SizeIs(1)) << "the note goes out when the countdown starts, not when it ends";
}

// The settings the demo gives the real program: whatever a UPS reports, every
// rule's countdown lies years ahead, so no countdown can run out during a demo.
TEST(DemoSettings, NoRuleCanRunTheCountdownOut)
{
    TempDir dir("demo-settings");
    TempDir protocols("demo-protocols");
    write_text(protocols / "protocol_modbus.json", R"({"proto_list": [{"name": "UPS", "input_output": "1-1", "config": {
        "1004": {"strNameKey": "strAlmMainsFailure", "alevel": 4},
        "1009": {"strNameKey": "strAlmBatteryVoltageLow", "alevel": 4},
        "battery.capacity": {"strNameKey": "strBatteryCapacity"}}}]})");
    write_json_file(dir / "shutdown_config.json", demo_shutdown_settings());
    ScopedScriptedDriver scripted;
    ManualClock clock;
    DeviceManager manager(dir / "devices_list.json", DeviceManager::Options{clock.function(), protocols.path()});
    ASSERT_TRUE(manager.add_device(
        Json{{"driver_type", "modbus"}, {"protocol", "UPS"}, {"name", "ups"}, {"config", {{"host", "ups"}}}}));
    auto runner = std::make_shared<RecordingRunner>();
    DataMonitor::Options options;
    options.config_path = dir / "shutdown_config.json";
    options.history_path = dir / "alarm_history.db";
    options.mail_config_path = dir / "mail_config.json";
    options.command_runner = runner;
    options.broadcast = [](const std::string&) {};
    options.esxi_shutdown = [](const Json&) {};
    options.operating_system = OperatingSystem::Linux;
    options.monotonic_clock = clock.function();
    options.sleep = [](std::chrono::milliseconds) {};
    DataMonitor monitor(manager, options);
    EXPECT_EQ(monitor.get_config()["run_program"], Json::array({""}));
    EXPECT_EQ(monitor.get_config()["esxi"]["enabled"], Json(false));

    const long long nine_years = 9LL * 365 * 24 * 3600;
    DeviceData& store = *scripted.state("ups")->store.load();
    // The worst a UPS can report, one condition after the other: mains failed,
    // battery voltage low, an empty battery (the low-charge rule's 10 minutes
    // would win over any mains wait if it applied).
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"1004", 1}, {"1009", 1}, {"battery.capacity", 0}, {"battery.capacity", 0.0}}) {
        store.set(key, value);
        monitor.monitor_pass();
        const auto remaining = monitor.get_remaining_seconds();
        ASSERT_TRUE(remaining) << key;
        EXPECT_GT(*remaining, nine_years) << key << " brought the countdown near";
        EXPECT_LT(*remaining, std::numeric_limits<std::int32_t>::max()) << "a 32-bit seconds count must hold it";
    }
    EXPECT_EQ(monitor.get_shutdown_info()->reason, "市电断开");
    clock.advance(30 * 24 * 3600.0); // a month of demo
    monitor.monitor_pass();
    EXPECT_GT(*monitor.get_remaining_seconds(), nine_years - 31LL * 24 * 3600);
    EXPECT_THAT(runner->calls(), SizeIs(0));
}

namespace {

// A pseudo-terminal that stands in for this machine's terminals: the program
// behind the shield writes its note here, and the test reads it.
class CapturedTerminal {
public:
    CapturedTerminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path_ = ::ptsname(master_);
        // Held open so the terminal stays in place while the program opens and closes it.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~CapturedTerminal()
    {
        ::close(slave_);
        ::close(master_);
    }
    const std::string& path() const { return path_; }

    std::string read_available()
    {
        char buffer[4096];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        return text_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string text_;
};

Json request(int port, const Json& body)
{
    TcpClient client("127.0.0.1", port);
    return Json::parse(client.request(to_line_json(body)));
}

} // namespace

TEST(ProtectivePathProgram, RaisesAndClearsTheMainsAlarmBehindTheShield)
{
    const auto program = std::filesystem::path(TESSIVAR_BINARY_DIR) / "tessivar";
    const auto shield = source_dir() / "scripts" / "rehearsal-shield.sh";
    if (!std::filesystem::exists(ups_simulator_program()) || !std::filesystem::exists(program))
        GTEST_SKIP() << "the program or the simulator is not built";
    TempDir dir("e2e-program");
    const auto record = dir / "rehearsed-commands.log";
    {
        ProcessOptions quick;
        quick.timeout = 10s;
        if (!run_process({shield.string(), "--record", record.string(), "--", "true"}, quick).succeeded())
            GTEST_SKIP() << "no private mount namespace here: the program must not run unshielded";
    }

    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0"});
    const auto home = dir / "home";
    const auto config = home / ".local" / "share" / "Tessivar" / "config";
    std::filesystem::create_directories(config);
    write_json_file(config / "devices_list.json", device_list(sim.port()));
    write_json_file(config / "shutdown_config.json", demo_shutdown_settings());
    CapturedTerminal terminal;
    const int port = free_tcp_port();
    ChildProcess tessivar({shield.string(), "--record", record.string(), "--terminal", terminal.path(), "--",
                           program.string(), "--no-gui", "-p", std::to_string(port)},
                          ChildProcess::Options{{}, {{"HOME", home.string()}}});
    ASSERT_TRUE(tessivar.wait_for_line("TCP server started on 0.0.0.0:" + std::to_string(port), 20s))
        << tessivar.output();

    const auto history = [&] { return request(port, {{"command", "get_history_alarm"}, {"num", 10}}); };
    const auto current = [&] { return request(port, {{"command", "get_current_alarm"}}); };
    ASSERT_TRUE(eventually([&] {
        return request(port, {{"command", "get_data_raw"}, {"name", "Office"}, {"param", {"1004"}}})["data"]
            == Json::array({"0"});
    })) << "the program does not poll the simulator";
    EXPECT_EQ(history()["total"], 0);

    // The unit's other alarms (its bypass supply fails with the mains) come and go
    // alongside; the lines of the mains failure are counted.
    const std::string mains_line = "Office: " + tr(kMainsFailureKey);
    const auto lines_starting = [](const Json& reply, const std::string& prefix) {
        return std::count_if(reply["data"].begin(), reply["data"].end(),
                             [&](const Json& line) { return line.get<std::string>().starts_with(prefix); });
    };
    sim.command("mains fail 1");
    ASSERT_TRUE(eventually([&] { return lines_starting(history(), mains_line + ", ") == 1; })) << tessivar.output();
    EXPECT_EQ(lines_starting(current(), mains_line + ", "), 1);
    EXPECT_EQ(lines_starting(history(), mains_line + " - "), 0);

    // The countdown started, and its note reached the one terminal the program
    // could see, with a target years ahead.
    ASSERT_TRUE(eventually([&] { return terminal.read_available().find("Note: ") != std::string::npos; }));
    std::smatch m;
    const std::string screen = terminal.read_available();
    ASSERT_TRUE(std::regex_search(screen, m, std::regex(R"(Note: This device will shutdown in (\d{4})-)"))) << screen;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    EXPECT_GE(std::stoi(m[1]), local.tm_year + 1900 + 9) << screen;

    sim.command("mains restore 1");
    ASSERT_TRUE(eventually([&] { return lines_starting(history(), mains_line + " - ") == 1; })) << tessivar.output();
    EXPECT_EQ(lines_starting(history(), mains_line + ", "), 1) << "one record each";
    EXPECT_TRUE(eventually([&] { return current()["total"] == 0; }));

    tessivar.signal(SIGINT);
    EXPECT_EQ(tessivar.wait(10s), 0);
    EXPECT_EQ(read_text(record), "") << "no shutdown command may have been asked for";
}
