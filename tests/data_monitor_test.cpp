// The monitoring pass, the countdown, the shutdown settings and the shutdown
// sequence, on a device manager fed by scripted devices and clocks the test moves.

#include <chrono>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "support/recording_runner.h"
#include "support/scripted_driver.h"
#include "support/test_env.h"
#include "utils/credential_store.h"

using namespace tessivar;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

namespace {

// The protocol table behind both scripted devices: each key under config names a device variable,
// with an optional name key and alarm level. The entries without a name key, with a key the
// monitor does not treat as an alarm variable, and without a level feed WhatIsNotAnAlarm, and
// battery.capacity feeds the low-charge rule.
const char* const kProtocols = R"({"proto_list": [
    {"name": "UPS-1", "input_output": "1-1", "config": {
        "1004": {"strNameKey": "strAlmMainsFailure", "alevel": 4},
        "1009": {"strNameKey": "strAlmBatteryVoltageLow", "alevel": 3},
        "1010": {"strNameKey": "strAlmOnBypass"},
        "1011": {"alevel": 2},
        "10000": {"strNameKey": "strNotAnAlarm"},
        "battery.capacity": {"strNameKey": "strBatteryCapacity"}
    }}
]})";

// One mail caught by the sender the fixture installs, so tests can check its recipients and count
// mails after wait_for_mail.
struct SentMail {
    std::vector<std::string> to;
    std::string subject;
    std::string body;
};

// An AppAutoSaver that counts its calls in a fixture counter, throws on request, and reports its
// own destruction through a callback, so tests can see whether and when the monitor used and
// released it.
class RecordingSaver final : public AppAutoSaver {
public:
    // The count is held by reference, so it lives in the fixture and adds up across every saver
    // the monitor creates and destroys.
    RecordingSaver(int& calls, bool fails, std::function<void()> on_destroyed)
        : calls_(calls), fails_(fails), on_destroyed_(std::move(on_destroyed))
    {
    }
    // Runs the callback from the destructor; the fixture's callback snapshots how many commands
    // the runner had seen at that moment.
    ~RecordingSaver() override { on_destroyed_(); }
    void close_and_save_app() override
    {
        // The call is counted before the throw, so a failing saver still shows one call.
        ++calls_;
        if (fails_)
            throw std::runtime_error("the applications cannot be listed");
    }

private:
    // Refers to the fixture's saver_calls, so the fixture must outlive every saver made from it.
    int& calls_;
    bool fails_;
    std::function<void()> on_destroyed_;
};

// Builds, in a temporary folder, the protocol files, a mail configuration and two modbus devices,
// then a DataMonitor whose outside effects (mail, commands, broadcasts, ESXi, the auto saver, both
// clocks and sleeps) all land in members of this fixture.
class DataMonitorTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Only the modbus file holds UPS-1; the hid and snmp files get empty protocol lists.
        test::write_text(protocols / "protocol_modbus.json", kProtocols);
        test::write_text(protocols / "protocol_hid.json", R"({"proto_list": []})");
        test::write_text(protocols / "protocol_snmp.json", R"({"proto_list": []})");
        // Mail is enabled with a single receiver, so every mail in these tests goes to that one
        // address.
        test::write_text(dir / "config" / "mail_config.json",
                         R"({"enabled": true, "server": "mail.example", "port": 25, "account": "ups",
                             "subject": "UPS", "receiver": [{"email": "ops@example.com", "level": "0"}]})");
        // The manager reads the same manual clock as the monitor, so clock.advance moves both
        // together.
        manager = std::make_unique<DeviceManager>(dir / "config" / "devices_list.json",
                                                  DeviceManager::Options{clock.function(), protocols.path()});
        // Adding order gives ups-a the device id "0" and ups-b the id "1", which the history lines
        // and removal tests rely on.
        for (const char* host : {"ups-a", "ups-b"}) {
            ASSERT_TRUE(manager->add_device(Json{{"driver_type", "modbus"}, {"protocol", "UPS-1"}, {"name", host},
                                                 {"config", {{"host", host}}}}));
        }
        make_monitor();
    }

    // Rebuilds the monitor from the fixture's current members (system, runner, saver_fails), so a
    // test that changes any of them calls this again. The old monitor is destroyed first, so two
    // monitors never exist at once over the same settings and history files.
    void make_monitor()
    {
        monitor.reset();
        DataMonitor::Options options;
        options.config_path = dir / "config" / "shutdown_config.json";
        options.history_path = dir / "data" / "alarm_history.db";
        options.mail_config_path = dir / "config" / "mail_config.json";
        // The factory ignores the mail configuration it is given and returns a sender that records
        // every mail and reports success.
        options.mail_options.sender_factory = [this](const Json&) {
            return [this](const std::vector<std::string>& to, const std::string& subject, const std::string& body) {
                mails.push_back({to, subject, body});
                return true;
            };
        };
        // The monitor receives the shared pointer as it is now; replacing runner afterwards has no
        // effect until make_monitor runs again, which is why the case loops do both.
        options.command_runner = runner;
        options.broadcast = [this](const std::string& note) { notes.push_back(note); };
        options.esxi_shutdown = [this](const Json& esxi) { esxi_calls.push_back(esxi); };
        // Each request builds a fresh RecordingSaver whose destroy callback reads
        // runner->calls().size() at the moment of destruction.
        options.app_auto_saver = [this]() -> std::unique_ptr<AppAutoSaver> {
            return std::make_unique<RecordingSaver>(saver_calls, saver_fails, [this] {
                commands_when_saver_destroyed = static_cast<int>(runner->calls().size());
            });
        };
        options.operating_system = system;
        options.monotonic_clock = clock.function();
        // Wall time is derived from the manual clock through wall_at, so shown shutdown times and
        // the countdown stay in step.
        options.wall_clock = [this] { return wall_at(clock.now()); };
        // Sleeps are only recorded, so the pauses of the shutdown sequence cost no real time.
        options.sleep = [this](std::chrono::milliseconds duration) { sleeps.push_back(duration); };
        options.pass_pause = std::chrono::milliseconds(20);
        monitor = std::make_unique<DataMonitor>(*manager, options);
    }

    // Maps a manual clock reading to wall time, with 1000 s mapping to wall_base. For example, a
    // reading of 1060 gives 10:01:00. The expected target of 10:10:00 with 600 s remaining shows
    // that the clock starts at 1000.
    WallTime wall_at(double monotonic) const
    {
        return wall_base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::duration<double>(monotonic - 1000.0));
    }

    // The live data a scripted device serves; a value set here is what the next monitor_pass
    // reads.
    DeviceData& store(const std::string& host) { return *scripted.state(host)->store.load(); }

    // Dereferences the shutdown info unchecked, so call it only while a countdown runs.
    std::string target_text() const { return format_timestamp(monitor->get_shutdown_info()->target_time); }

    // One line per history entry, as "device name-key sts=N level=N", in the order
    // get_alarm_history gives, which the tests show is newest first.
    std::vector<std::string> history_lines()
    {
        std::vector<std::string> lines;
        for (const auto& entry : monitor->get_alarm_history())
            lines.push_back(entry.record.device_id + " " + entry.record.strNameKey + " sts=" +
                            std::to_string(entry.record.sts) + " level=" + std::to_string(entry.record.almLevel));
        return lines;
    }

    test::TempDir dir;
    test::TempDir protocols{"protocols"};
    test::ScopedScriptedDriver scripted;
    test::ManualClock clock;
    // The wall time that corresponds to manual clock reading 1000.
    WallTime wall_base = *parse_timestamp("2026-12-16 10:00:00");
    // Linux by default; tests that change it must call make_monitor afterwards.
    OperatingSystem system = OperatingSystem::Linux;
    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    std::vector<std::string> notes;
    std::vector<Json> esxi_calls;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<SentMail> mails;
    int saver_calls = 0;
    // Stays -1 until a saver is destroyed.
    int commands_when_saver_destroyed = -1;
    bool saver_fails = false;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<DataMonitor> monitor;
};

} // namespace

// An alarm is raised on the step from 0 to 1, recorded and mailed once, and starts the default
// 10-minute mains countdown: 600 s, target 10:10:00, with one broadcast note.
TEST_F(DataMonitorTest, MainsFailureRaisesRecordsMailsAndStartsTheCountdownOnce)
{
    store("ups-a").set("1004", 0);
    monitor->monitor_pass();
    // A value of 0 raises nothing, so the pass leaves both the alarm table and the countdown
    // empty.
    EXPECT_THAT(monitor->get_all_alarms_sorted_by_time(), IsEmpty());
    EXPECT_FALSE(monitor->get_shutdown_info().has_value());

    store("ups-a").set("1004", 1);
    monitor->monitor_pass();
    const auto alarms = monitor->get_all_alarms_sorted_by_time();
    ASSERT_THAT(alarms, SizeIs(1));
    EXPECT_EQ(alarms[0].name, "ups-a");
    EXPECT_EQ(alarms[0].strNameKey, "strAlmMainsFailure");
    EXPECT_EQ(alarms[0].level, 4);
    EXPECT_THAT(history_lines(), ElementsAre("0 strAlmMainsFailure sts=1 level=4"));
    monitor->wait_for_mail(); // mail goes out from its own worker
    ASSERT_THAT(mails, SizeIs(1));
    EXPECT_THAT(mails[0].to, ElementsAre("ops@example.com"));
    const auto info = monitor->get_shutdown_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->reason, "市电断开");
    EXPECT_EQ(target_text(), "2026-12-16 10:10:00");
    EXPECT_EQ(info->remaining_seconds, 600);
    EXPECT_THAT(notes, ElementsAre("Note: This device will shutdown in 2026-12-16 10:10:00"));

    // Staying active writes nothing more and the target does not move.
    for (int pass = 0; pass < 5; ++pass) {
        // Five passes 3 s apart move the clock 15 s.
        clock.advance(3);
        monitor->monitor_pass();
    }
    EXPECT_THAT(history_lines(), SizeIs(1));
    monitor->wait_for_mail(); // mail goes out from its own worker
    EXPECT_THAT(mails, SizeIs(1));
    EXPECT_THAT(notes, SizeIs(1));
    EXPECT_EQ(target_text(), "2026-12-16 10:10:00");
    // 600 − 5 × 3 = 585 seconds left, and the target is unchanged.
    EXPECT_EQ(monitor->get_remaining_seconds(), 585);

    // Mains back: cleared with its own record and mail; the countdown ends.
    store("ups-a").set("1004", 0);
    monitor->monitor_pass();
    EXPECT_THAT(monitor->get_all_alarms_sorted_by_time(), IsEmpty());
    // Newest first: the clearance record comes before the raise record.
    EXPECT_THAT(history_lines(), ElementsAre("0 strAlmMainsFailure sts=0 level=4", "0 strAlmMainsFailure sts=1 level=4"));
    monitor->wait_for_mail(); // mail goes out from its own worker
    EXPECT_THAT(mails, SizeIs(2));
    EXPECT_FALSE(monitor->get_shutdown_info().has_value());
    EXPECT_FALSE(monitor->get_remaining_seconds().has_value());
}

// With both alarms active, the rule with the shorter wait sets the target: battery-low gives
// 10:05:00, five minutes before the mains target.
TEST_F(DataMonitorTest, TheShorterRuleWinsAndTheReasonFollowsIt)
{
    store("ups-a").set("1004", 1);
    store("ups-a").set("1009", 1);
    monitor->monitor_pass();
    EXPECT_EQ(monitor->get_shutdown_info()->reason, "电池电压低");
    EXPECT_EQ(target_text(), "2026-12-16 10:05:00");

    // The battery recovers while the mains stays off: the reason changes back and
    // the target is set anew from now.
    clock.advance(60);
    store("ups-a").set("1009", 0);
    monitor->monitor_pass();
    EXPECT_EQ(monitor->get_shutdown_info()->reason, "市电断开");
    // The target is set anew from now: 10:01:00 plus the 10-minute mains wait gives 10:11:00, and
    // the change broadcasts a second note.
    EXPECT_EQ(target_text(), "2026-12-16 10:11:00");
    EXPECT_THAT(notes, SizeIs(2));
}

TEST_F(DataMonitorTest, LowChargeCountsOnlyDuringAMainsFailure)
{
    // A charge of 9 is under the default close_soc of 10, yet without a mains failure it starts
    // nothing.
    store("ups-a").set("battery.capacity", 9);
    monitor->monitor_pass();
    EXPECT_FALSE(monitor->get_shutdown_info().has_value());

    // With a mains wait longer than ten minutes the low-charge rule wins.
    monitor->update_config(Json{{"mains_dis_wait_time", 20}});
    store("ups-a").set("1004", 1);
    monitor->monitor_pass();
    EXPECT_EQ(monitor->get_shutdown_info()->reason, "SOC低");
    // The mains rule would now give 10:20:00, so the low-charge target of 10:10:00 is earlier and
    // wins.
    EXPECT_EQ(target_text(), "2026-12-16 10:10:00");
}

TEST_F(DataMonitorTest, WhatIsNotAnAlarm)
{
    store("ups-a").set("1011", 1);   // no name key: never raised
    store("ups-a").set("10000", 1);  // not an alarm variable
    store("ups-a").set("1010", 1);   // no level in the table: level 0
    monitor->monitor_pass();
    const auto alarms = monitor->get_all_alarms_sorted_by_time();
    ASSERT_THAT(alarms, SizeIs(1));
    EXPECT_EQ(alarms[0].strNameKey, "strAlmOnBypass");
    EXPECT_EQ(alarms[0].level, 0);
    EXPECT_FALSE(monitor->get_shutdown_info().has_value());
}

TEST_F(DataMonitorTest, AlarmsOfOneDeviceNewestFirst)
{
    store("ups-a").set("1010", 1);
    monitor->monitor_pass();
    clock.advance(3);
    store("ups-b").set("1010", 1);
    store("ups-a").set("1009", 1);
    monitor->monitor_pass();

    std::vector<std::string> all;
    for (const auto& alarm : monitor->get_all_alarms_sorted_by_time())
        all.push_back(alarm.device_id + ":" + alarm.strNameKey);
    // Equal times keep the table order: device 0 before device 1.
    EXPECT_THAT(all, ElementsAre("0:strAlmBatteryVoltageLow", "1:strAlmOnBypass", "0:strAlmOnBypass"));

    std::vector<std::string> one;
    for (const auto& alarm : monitor->get_all_alarms_sorted_by_time("0"))
        one.push_back(alarm.strNameKey);
    // Filtered to device "0", still newest first.
    EXPECT_THAT(one, ElementsAre("strAlmBatteryVoltageLow", "strAlmOnBypass"));
}

TEST_F(DataMonitorTest, DeletingADeviceEndsTheCountdownWhichRestartsInFull)
{
    store("ups-b").set("1004", 1);
    monitor->monitor_pass();
    ASSERT_TRUE(monitor->get_shutdown_info());
    clock.advance(120);

    // Device "0" has no alarms, so the count is 0, but the countdown ends anyway.
    EXPECT_EQ(monitor->remove_device_alarms("0"), 0); // another device: the countdown ends all the same
    EXPECT_FALSE(monitor->get_shutdown_info().has_value());
    monitor->monitor_pass();
    // The next pass restarts the countdown in full from 10:02:00: 10:02:00 plus 10 minutes gives
    // 10:12:00.
    EXPECT_EQ(target_text(), "2026-12-16 10:12:00");

    // Removes device 1's single history record, leaving no history and no current alarms for it.
    EXPECT_EQ(monitor->remove_device_alarms("1"), 1);
    EXPECT_EQ(monitor->get_alarm_history_count(), 0);
    EXPECT_THAT(monitor->get_all_alarms_sorted_by_time("1"), IsEmpty());
}

TEST_F(DataMonitorTest, RemainingSecondsRoundDownAndStopAtZero)
{
    store("ups-a").set("1004", 1);
    // 1.5 minutes is 90 s.
    monitor->update_config(Json{{"mains_dis_wait_time", 1.5}});
    monitor->monitor_pass();
    // After 0.7 s, 89.3 s remain, and this rounds down to 89.
    clock.advance(90 - 89.3); // 89.3 s left
    EXPECT_EQ(monitor->get_remaining_seconds(), 89);
    // A further 119.3 s passes the target by 30 s; the remaining time reads 0, never a negative
    // number.
    clock.advance(89.3 + 30);
    EXPECT_EQ(monitor->get_remaining_seconds(), 0);
    EXPECT_EQ(monitor->get_shutdown_info()->remaining_seconds, 0);
}

// Settings far past any clock's range are held at a century: the countdown, the
// shown shutdown time and a program's time limit stay defined, and levels past
// the int range count as its ends.
TEST_F(DataMonitorTest, NumbersBeyondEveryClockAreHeldAtACentury)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // 365.25 × 86400 = 31,557,600 s per year, and 100 of those give 3,155,760,000.
    constexpr long long century = 3155760000; // 100 years of 365.25 days, in seconds

    store("ups-a").set("1004", 1);
    monitor->update_config(Json{{"mains_dis_wait_time", 1e300}, {"program_max_run_time", 1e300},
                                {"run_program", {"/nonexistent/tessivar-test-program"}}});
    monitor->monitor_pass();
    const auto info = monitor->get_shutdown_info();
    ASSERT_TRUE(info);
    // A wait of 1e300 minutes is held at one century of seconds, both in the countdown and in the
    // target's distance from now.
    EXPECT_EQ(info->remaining_seconds, century);
    EXPECT_EQ(info->target_time - wall_at(clock.now()), seconds(century));

    monitor->run_preset_program();
    const auto calls = runner->calls();
    ASSERT_THAT(calls, SizeIs(1));
    // The program's run limit is held at the same century, expressed in milliseconds.
    EXPECT_EQ(calls[0].options.timeout, milliseconds(century * 1000));

    // Per-device alarm levels override the table: 1e300 and -1e300 must come out as the ends of
    // the int range.
    ASSERT_TRUE(manager->update_device("0", Json{{"driver_type", "modbus"}, {"protocol", "UPS-1"}, {"name", "ups-a"},
                                                 {"config", {{"host", "ups-a"}}},
                                                 {"alarm_levels", {{"1004", 1e300}, {"1010", -1e300}}}}));
    // Drops device 0's current alarm, so the next pass raises both alarms anew under the new
    // levels.
    monitor->remove_device_current_alarm("0");
    store("ups-a").set("1004", 1);
    store("ups-a").set("1010", 1);
    monitor->monitor_pass();
    const auto alarms = monitor->get_all_alarms_sorted_by_time("0");
    ASSERT_THAT(alarms, SizeIs(2));
    EXPECT_EQ(alarms[0].level, std::numeric_limits<int>::max());
    EXPECT_EQ(alarms[1].level, std::numeric_limits<int>::min());
}

TEST_F(DataMonitorTest, ExpiryRunsTheWholeSequenceOnLinux)
{
    // A wait of 0 makes the countdown expire in the same pass that starts it.
    monitor->update_config(Json{{"mains_dis_wait_time", 0}, {"run_program", {"/opt/tools/save-all --now"}},
                                {"esxi", {{"enabled", true}, {"host", "esxi.local"}}}});
    store("ups-a").set("1004", 1);
    monitor->monitor_pass();

    const auto calls = runner->calls();
    ASSERT_THAT(calls, SizeIs(2));
    // The text form of the program entry is split at spaces into separate arguments.
    EXPECT_THAT(calls[0].argv, ElementsAre("/opt/tools/save-all", "--now"));
    EXPECT_THAT(calls[1].argv, ElementsAre("shutdown", "-h", "now"));
    // On Linux the shutdown command gets a fixed PATH as its only environment entry.
    ASSERT_TRUE(calls[1].options.environment);
    EXPECT_THAT(*calls[1].options.environment,
                ElementsAre("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    ASSERT_THAT(esxi_calls, SizeIs(1));
    EXPECT_EQ(esxi_calls[0]["host"], "esxi.local");
    // 3 s before the programs, 3 s before ESXi, 3 s before the command.
    EXPECT_THAT(sleeps, ElementsAre(std::chrono::milliseconds(3000), std::chrono::milliseconds(3000),
                                    std::chrono::milliseconds(3000)));

    // The computer did not go down (a recorder): the next pass runs it all again.
    clock.advance(3);
    // Nothing powered off, so the next pass runs the program and the shutdown command again: 2 + 2
    // = 4 calls.
    monitor->monitor_pass();
    EXPECT_THAT(runner->calls(), SizeIs(4));
}

TEST_F(DataMonitorTest, SleepPreparesTheStateFoundOnWaking)
{
    // close_way 0 on Linux means suspend.
    monitor->update_config(Json{{"mains_dis_wait_time", 0}, {"close_way", 0}});
    store("ups-a").set("1004", 1);
    monitor->monitor_pass();

    const auto calls = runner->calls();
    ASSERT_THAT(calls, SizeIs(1));
    EXPECT_THAT(calls[0].argv, ElementsAre("systemctl", "suspend"));
    EXPECT_THAT(monitor->get_all_alarms_sorted_by_time(), IsEmpty());
    EXPECT_FALSE(monitor->get_shutdown_info().has_value());
    // Preparing for sleep clears the current alarms, the countdown and device 0's data keys.
    EXPECT_TRUE(manager->get_data_keys("0").empty());
    // The alarm dropped by the sleep preparation left no clearance record.
    EXPECT_THAT(history_lines(), ElementsAre("0 strAlmMainsFailure sts=1 level=4"));
}

// For each operating system and close_way, the case gives the expected command, whether the auto
// saver runs (only Windows and macOS with close_way 1), and whether the fixed PATH is set (only
// Linux).
TEST_F(DataMonitorTest, ShutdownCommandsBySystemAndCloseWay)
{
    struct Case {
        OperatingSystem system;
        Json close_way;
        std::vector<std::string> command;
        int saver_calls;
        bool fixed_path;
    };
    // OperatingSystem::Other has no command at all, so the runner must see no call.
    const std::vector<Case> cases = {
        {OperatingSystem::Linux, 1, {"shutdown", "-h", "now"}, 0, true},
        {OperatingSystem::Linux, 5, {"systemctl", "suspend"}, 0, true},   // any other value is sleep
        {OperatingSystem::Linux, 0, {"systemctl", "suspend"}, 0, true}, // a text "1" is refused by update_config
        {OperatingSystem::Windows, 1, {"shutdown", "-s", "-f", "-t", "0"}, 1, false},
        {OperatingSystem::Windows, 0, {"shutdown", "-h", "-f"}, 0, false},
        {OperatingSystem::MacOS, 1, {"osascript", "-e", "tell app \"System Events\" to shut down"}, 1, false},
        {OperatingSystem::MacOS, 0, {"osascript", "-e", "tell app \"System Events\" to shut down"}, 0, false},
        {OperatingSystem::Other, 1, {}, 0, false},
    };
    for (const auto& c : cases) {
        system = c.system;
        // A fresh runner and a fresh monitor per case, since the monitor keeps the runner it was
        // built with.
        runner = std::make_shared<test::RecordingRunner>();
        saver_calls = 0;
        make_monitor();
        monitor->update_config(Json{{"close_way", c.close_way}});
        monitor->shutdown();
        const auto calls = runner->calls();
        const std::string label = c.close_way.dump() + " on system " + std::to_string(static_cast<int>(c.system));
        if (c.command.empty()) {
            EXPECT_THAT(calls, IsEmpty()) << label;
            continue;
        }
        ASSERT_THAT(calls, SizeIs(1)) << label;
        EXPECT_EQ(calls[0].argv, c.command) << label;
        EXPECT_EQ(calls[0].options.environment.has_value(), c.fixed_path) << label;
        EXPECT_EQ(saver_calls, c.saver_calls) << label;
    }
}

// Even when the auto saver throws, the one system command still runs, on both systems that use a
// saver.
TEST_F(DataMonitorTest, AnAutoSaverThatFailsDoesNotKeepTheComputerUp)
{
    const std::pair<OperatingSystem, const char*> cases[] = {{OperatingSystem::MacOS, "osascript"},
                                                             {OperatingSystem::Windows, "shutdown"}};
    for (const auto& [os, program] : cases) {
        system = os;
        saver_fails = true;
        saver_calls = 0;
        runner = std::make_shared<test::RecordingRunner>();
        make_monitor();
        monitor->shutdown();
        EXPECT_EQ(saver_calls, 1) << program;
        ASSERT_EQ(runner->calls().size(), 1u) << program;
        EXPECT_EQ(runner->calls()[0].argv[0], program);
    }
}

TEST_F(DataMonitorTest, TheAutoSaverLivesUntilTheSystemCommandHasGoneOut)
{
    // Its destructor may wait for a helper thread stuck on a hung application.
    system = OperatingSystem::Windows;
    make_monitor();
    monitor->shutdown();
    EXPECT_EQ(saver_calls, 1);
    // One command had already gone out when the saver was destroyed, so the saver outlived the
    // system command.
    EXPECT_EQ(commands_when_saver_destroyed, 1);
}

TEST_F(DataMonitorTest, PresetProgramsRunDirectlyAndAreKilledAtTheirLimit)
{
    const auto tools = dir / "my tools";
    const auto marker = dir / "marker";
    test::write_text(tools / "mark.sh", "#!/bin/sh\necho \"$1\" > \"$2\"\n");
    test::write_text(dir / "sleeper.sh", "#!/bin/sh\nsleep 30\n");
    std::filesystem::permissions(tools / "mark.sh", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir / "sleeper.sh", std::filesystem::perms::owner_all);
    // The runner really runs allowed paths; the marker file and the elapsed time show it.
    runner->allow((tools / "mark.sh").string());
    runner->allow((dir / "sleeper.sh").string());
    // The folder "my" is allowed, so the split text form's first word is tried and fails to start.
    runner->allow((dir / "my").string());

    monitor->update_config(Json{
        {"program_max_run_time", 0.02}, // 1.2 s
        {"run_program", {"", Json::array(), (dir / "sleeper.sh").string(),
                         (tools / "mark.sh").string() + " text-form " + marker.string(),
                         Json::array({(tools / "mark.sh").string(), "list form", marker.string()})}}});
    const auto start = std::chrono::steady_clock::now();
    monitor->run_preset_program();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_LT(elapsed, std::chrono::seconds(20)) << "the sleeper was not killed at its limit";
    // The text form splits the folder name with the space and does not start;
    // the list form runs with its argument intact.
    EXPECT_EQ(test::read_text(marker), "list form\n");
    const auto calls = runner->calls();
    ASSERT_THAT(calls, SizeIs(3));
    // The second call is the text form, split at the space inside "my tools".
    EXPECT_THAT(calls[1].argv, ElementsAre((dir / "my").string(), "tools/mark.sh", "text-form", marker.string()));
}

TEST_F(DataMonitorTest, ShutdownSettingsFile)
{
    const auto path = dir / "config" / "shutdown_config.json";
    // Building the monitor with no settings file writes the defaults to it.
    EXPECT_EQ(test::read_text(path), to_file_json(default_shutdown_config()));
    EXPECT_EQ(monitor->get_config(), default_shutdown_config());

    test::write_text(path, R"({"close_soc": 20, "esxi": {"enabled": true}, "custom": [1]})");
    make_monitor();
    const Json loaded = monitor->get_config();
    EXPECT_EQ(loaded["close_soc"], 20);
    // Keys left out take their defaults, esxi is kept exactly as given, and unknown keys are kept.
    EXPECT_EQ(loaded["mains_dis_wait_time"], 10);
    EXPECT_EQ(loaded["esxi"], Json({{"enabled", true}}));
    EXPECT_EQ(loaded["custom"], Json::array({1}));

    // A copy changed and passed back replaces the ESXi members at once; the
    // password goes to the credential store and the file holds "".
    Json changed = monitor->get_config();
    changed["esxi"] = {{"enabled", false}, {"host", "h"}, {"password", "s3cret"}};
    monitor->update_config(changed);
    EXPECT_EQ(read_json_file(path)["esxi"], Json({{"enabled", false}, {"host", "h"}, {"password", ""}}));
    EXPECT_EQ(monitor->get_config()["esxi"]["password"], "s3cret");
    EXPECT_EQ(credential_store().read(credential_entry::kEsxiPassword), "s3cret");
    // The unknown key survives a save.
    EXPECT_EQ(read_json_file(path)["custom"], Json::array({1}));

    // A password written into the file by hand is still read.
    Json hand = read_json_file(path);
    hand["esxi"]["password"] = "by-hand";
    test::write_text(path, to_file_json(hand));
    make_monitor();
    EXPECT_EQ(monitor->get_config()["esxi"]["password"], "by-hand");
}

// Deleting the file and then passing an empty update writes the same content back and ends the
// running countdown.
TEST_F(DataMonitorTest, AnEmptyUpdateRewritesTheFileAndEndsTheCountdown)
{
    store("ups-a").set("1004", 1);
    monitor->monitor_pass();
    ASSERT_TRUE(monitor->get_shutdown_info());
    const auto path = dir / "config" / "shutdown_config.json";
    const std::string before = test::read_text(path);
    std::filesystem::remove(path);
    monitor->update_config(Json::object());
    EXPECT_EQ(test::read_text(path), before);
    EXPECT_FALSE(monitor->get_shutdown_info().has_value());
}

TEST_F(DataMonitorTest, AnUpdateThatCannotBeSavedIsReportedAndChangesNothing)
{
    const auto path = dir / "config" / "shutdown_config.json";
    // Root ignores file modes, so the folder is made impossible to write into:
    // the settings file's name is taken by a folder.
    std::filesystem::remove(path);
    // A folder at the file's path makes the save fail even for root.
    std::filesystem::create_directories(path / "blocker");
    EXPECT_THROW(monitor->update_config(Json{{"close_soc", 50}}), std::exception);
    // close_soc keeps its default of 10 after the refused update.
    EXPECT_EQ(monitor->get_config()["close_soc"], 10);
}

TEST_F(DataMonitorTest, TextWhereMinutesBelongIsRefusedAndTheRulesGoOn)
{
    const Json before = monitor->get_config();
    // Text for minutes is refused and the previous settings stay in force.
    EXPECT_THROW(monitor->update_config(Json{{"mains_dis_wait_time", "ten"}}), std::invalid_argument);
    EXPECT_EQ(monitor->get_config(), before);
    store("ups-a").set("1004", 1);
    EXPECT_NO_THROW(monitor->monitor_pass());
    EXPECT_THAT(monitor->get_all_alarms_sorted_by_time(), SizeIs(1));
    ASSERT_TRUE(monitor->get_shutdown_info().has_value());
    // The mains rule still counts the full default 600 s.
    EXPECT_EQ(monitor->get_remaining_seconds(), 600);
}

TEST_F(DataMonitorTest, RefusedRecordsAreRetriedWhileTheAlarmIsShown)
{
    // The database refuses inserts for a while (as a locked or broken file would).
    const auto db_path = dir / "data" / "alarm_history.db";
    // Runs one SQL statement on the monitor's history database through a separate connection.
    const auto exec = [&](const char* sql) {
        sqlite3* db = nullptr;
        // SQLite takes UTF-8 file names on every system.
        ASSERT_EQ(sqlite3_open(reinterpret_cast<const char*>(db_path.u8string().c_str()), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // The trigger aborts every insert into alarm_history.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON alarm_history BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    // While the history refuses, the alarm is current and shown as not yet recorded,
    // mailed, and the countdown runs; the record follows once the history takes it.
    store("ups-a").set("1004", 1);
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_NO_THROW(monitor->monitor_pass());
        const auto alarms = monitor->get_all_alarms_sorted_by_time();
        ASSERT_THAT(alarms, SizeIs(1));
        EXPECT_FALSE(alarms[0].recorded);
        EXPECT_TRUE(monitor->get_shutdown_info().has_value());
    }
    EXPECT_THAT(history_lines(), IsEmpty());
    exec("DROP TRIGGER refuse;");
    monitor->monitor_pass();
    EXPECT_THAT(history_lines(), ElementsAre("0 strAlmMainsFailure sts=1 level=4"));
    monitor->wait_for_mail(); // mail goes out from its own worker
    // Only one mail was sent across the three refused passes and the accepted one.
    EXPECT_THAT(mails, SizeIs(1));
    ASSERT_THAT(monitor->get_all_alarms_sorted_by_time(), SizeIs(1));
    EXPECT_TRUE(monitor->get_all_alarms_sorted_by_time()[0].recorded);

    // The same for the clearance: the alarm leaves the table, its record follows.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON alarm_history BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    clock.advance(3);
    store("ups-a").set("1004", 0);
    EXPECT_NO_THROW(monitor->monitor_pass());
    EXPECT_THAT(monitor->get_all_alarms_sorted_by_time(), IsEmpty());
    // The history still holds only the earlier raise record.
    EXPECT_THAT(history_lines(), SizeIs(1));
    exec("DROP TRIGGER refuse;");
    monitor->monitor_pass();
    EXPECT_THAT(history_lines(), ElementsAre("0 strAlmMainsFailure sts=0 level=4", "0 strAlmMainsFailure sts=1 level=4"));
    monitor->wait_for_mail(); // mail goes out from its own worker
    EXPECT_THAT(mails, SizeIs(2));
}
