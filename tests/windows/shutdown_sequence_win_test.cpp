// The shutdown sequence of the Windows build, with the system this program was
// built for: the countdown's end closes the applications and runs Windows'
// shutdown command (recorded, never run), and a preset program that overruns
// its limit is killed (the test's own console program, really run).

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "support/recording_runner.h"
#include "support/scripted_driver.h"
#include "support/test_env.h"

using namespace tessivar;
using testing::ElementsAre;
using testing::SizeIs;

namespace {

// One protocol, UPS-1, maps register 1004 to the mains-failure alarm key at level 4; the tests set
// 1004 to 1 to raise that alarm.
const char* const kProtocols = R"({"proto_list": [
    {"name": "UPS-1", "input_output": "1-1", "config": {
        "1004": {"strNameKey": "strAlmMainsFailure", "alevel": 4}
    }}
]})";

// Counts each close_and_save_app call into the fixture's saver_calls through a reference, so the
// counter must outlive every saver the monitor makes.
class CountingSaver final : public AppAutoSaver {
public:
    explicit CountingSaver(int& calls) : calls_(calls) {}
    void close_and_save_app() override { ++calls_; }

private:
    int& calls_;
};

std::string child_program()
{
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(std::wstring(self, length)).parent_path() / "test_child.exe").string();
}

class WindowsShutdownSequence : public testing::Test {
protected:
    // Writes the three protocol files, with UPS-1 only in the modbus one, builds a DeviceManager
    // over them with one modbus device "ups-a", and then builds a DataMonitor on that manager.
    void SetUp() override
    {
        test::write_text(protocols / "protocol_modbus.json", kProtocols);
        test::write_text(protocols / "protocol_hid.json", R"({"proto_list": []})");
        test::write_text(protocols / "protocol_snmp.json", R"({"proto_list": []})");
        manager = std::make_unique<DeviceManager>(dir / "config" / "devices_list.json",
                                                  DeviceManager::Options{clock.function(), protocols.path()});
        ASSERT_TRUE(manager->add_device(Json{{"driver_type", "modbus"}, {"protocol", "UPS-1"}, {"name", "ups-a"},
                                             {"config", {{"host", "ups-a"}}}}));
        DataMonitor::Options options;
        options.config_path = dir / "config" / "shutdown_config.json";
        options.history_path = dir / "data" / "alarm_history.db";
        options.mail_config_path = dir / "config" / "mail_config.json";
        options.command_runner = runner;
        // Broadcast and ESXi shutdown are no-ops, so the recording runner and the saver count are
        // the only effects the tests check.
        options.broadcast = [](const std::string&) {};
        options.esxi_shutdown = [](const Json&) {};
        // The factory captures this, so every saver the monitor asks for counts into this
        // fixture's saver_calls.
        options.app_auto_saver = [this]() -> std::unique_ptr<AppAutoSaver> {
            return std::make_unique<CountingSaver>(saver_calls);
        };
        // No system given: the one this program runs on.
        options.monotonic_clock = clock.function();
        // The sleep hook returns at once, so any wait the monitor asks for costs no real time.
        options.sleep = [](std::chrono::milliseconds) {};
        options.pass_pause = std::chrono::milliseconds(20);
        monitor = std::make_unique<DataMonitor>(*manager, options);
    }

    // The values set on this store are what the monitor reads from device ups-a on its next pass.
    DeviceData& store() { return *scripted.state("ups-a")->store.load(); }

    test::TempDir dir;
    test::TempDir protocols{"protocols"};
    test::ScopedScriptedDriver scripted;
    test::ManualClock clock;
    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    int saver_calls = 0;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<DataMonitor> monitor;
};

TEST_F(WindowsShutdownSequence, TheCountdownEndsInWindowsShutdownCommand)
{
    ASSERT_EQ(current_operating_system(), OperatingSystem::Windows);
    // With a wait time of 0 and close way 1, one pass after the alarm is expected to reach the
    // shutdown command.
    monitor->update_config(Json{{"mains_dis_wait_time", 0}, {"close_way", 1}});
    store().set("1004", 1);
    monitor->monitor_pass();

    const auto calls = runner->calls();
    ASSERT_THAT(calls, SizeIs(1));
    EXPECT_THAT(calls[0].argv, ElementsAre("shutdown", "-s", "-f", "-t", "0"));
    EXPECT_FALSE(calls[0].options.environment) << "Windows' command is found as the system finds it";
    EXPECT_EQ(saver_calls, 1) << "the applications are closed and saved first";
}

TEST_F(WindowsShutdownSequence, SleepIsWindowsHibernateCommand)
{
    monitor->update_config(Json{{"mains_dis_wait_time", 0}, {"close_way", 0}});
    store().set("1004", 1);
    monitor->monitor_pass();

    const auto calls = runner->calls();
    ASSERT_THAT(calls, SizeIs(1));
    EXPECT_THAT(calls[0].argv, ElementsAre("shutdown", "-h", "-f"));
    // Hibernating leaves the applications open: the saver is never asked.
    EXPECT_EQ(saver_calls, 0);
}

TEST_F(WindowsShutdownSequence, APresetProgramIsKilledAtItsLimitAndTheNextOneRuns)
{
    const std::string child = child_program();
    // The timing check below depends on the first program really running and being stopped at its
    // limit.
    runner->allow(child);
    monitor->update_config(Json{
        {"program_max_run_time", 0.02}, // 1.2 s
        {"run_program", {Json::array({child, "family", "60000"}), Json::array({child, "exit", "0"})}}});
    const auto start = std::chrono::steady_clock::now();
    monitor->run_preset_program();
    // The first program sleeps 60 s, so ending well under 20 s shows it was stopped at its limit
    // rather than run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "not killed at its limit";
    const auto calls = runner->calls();
    ASSERT_THAT(calls, SizeIs(2));
    ASSERT_TRUE(calls[0].options.timeout);
    // The configured 0.02 times 60 000 ms gives 1200 ms, so program_max_run_time is read in
    // minutes.
    EXPECT_EQ(*calls[0].options.timeout, std::chrono::milliseconds(1200));
    // The second program still runs after the first was killed.
    EXPECT_THAT(calls[1].argv, ElementsAre(child, "exit", "0"));
}

} // namespace
