// The shipped reference tables (config/protocol_modbus.json) read by the Modbus
// driver from the UPS simulator, over TCP, RTU and ASCII, and through the device
// manager: scenarios show in the alarm and battery values, writes reach the model.

#include <chrono>
#include "build_paths.h"
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data/device_data.h"
#include "device_manager.h"
#include "drivers/modbus_driver.h"
#include "utils/process_runner.h"
#include "support/child_process.h"
#include "support/modbus_peer.h"
#include "support/tcp_client.h"
#include "support/test_env.h"
#include "support/ups_simulator_process.h"

using namespace tessivar;
using namespace tessivar::test;

namespace {

const char* const kSingle = "Reference UPS 1-1 3kVA";
const char* const kThree = "Reference UPS 3-3 20kVA";

Json shipped_table(const std::string& name)
{
    const Json file = read_json_file(source_config_dir() / "protocol_modbus.json");
    for (const auto& entry : file["proto_list"]) {
        if (entry["name"] == name)
            return entry["config"];
    }
    throw std::runtime_error("no table " + name);
}

Json tcp_config(int port, int unit)
{
    return {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}, {"devId", unit}};
}

double number(const DeviceData& data, const std::string& key)
{
    const auto value = data.get(key);
    if (!value || !value->is_number())
        throw std::runtime_error("no number under " + key);
    return value->get<double>();
}

class UpsSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(ups_simulator_program()))
            GTEST_SKIP() << "the simulator is not built (TESSIVAR_BUILD_TOOLS=OFF)";
    }
};

} // namespace

TEST(ModbusReferenceTables, CoverTheWellKnownValuesAndDecodeInFewRequests)
{
    const std::vector<std::string> battery = {"battery.voltage", "battery.current", "battery.capacity",
                                              "battery.temperature", "battery.remaining_time"};
    const std::vector<std::string> phased = {"input.voltage", "input.current", "input.frequency", "output.voltage",
                                             "output.current", "output.frequency", "output.kva_phase",
                                             "output.load_percentage"};
    struct Case {
        const char* name;
        bool three_phase;
        std::size_t requests;
    };
    for (const Case c : {Case{kSingle, false, 4}, Case{kThree, true, 3}}) {
        const Json table = shipped_table(c.name);
        std::vector<std::string> wanted = battery;
        wanted.insert(wanted.end(), {"supply.source", "battery.status", "1004", "1009"});
        for (const auto& base : phased) {
            if (c.three_phase) {
                for (const char* phase : {".A", ".B", ".C"})
                    wanted.push_back(base + phase);
            } else {
                wanted.push_back(base);
            }
        }
        for (const auto& id : wanted)
            EXPECT_TRUE(table.contains(id)) << c.name << " lacks " << id;
        for (const auto& [id, entry] : table.items()) {
            if (!entry.is_object())
                continue;
            EXPECT_TRUE(entry.contains("strNameKey")) << c.name << " " << id;
            if (id.find_first_not_of("0123456789") == std::string::npos) {
                EXPECT_TRUE(entry.contains("alevel")) << c.name << " alarm " << id;
            }
            if (entry.contains("wAddr")) {
                EXPECT_TRUE(entry.contains("rFunc")) << c.name << " writable " << id << " is never read";
            }
        }
        EXPECT_EQ(table["1004"]["alevel"], 4);
        EXPECT_EQ(table["1009"]["alevel"], 4);
        const auto tasks = gen_modbus_task_list(table);
        EXPECT_EQ(tasks.size(), c.requests) << c.name;
        for (const auto& task : tasks)
            EXPECT_NE(task.mdb_task.func, 0) << c.name << " " << task.var_id_list.front();
    }
}

TEST_F(UpsSimulator, MainsFailureRaisesTheAlarmAndDrainsTheBattery)
{
    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0", "--time-scale", "300"});
    DeviceData single;
    DeviceData three;
    ModbusDriver one(tcp_config(sim.port(), 1), shipped_table(kSingle), single);
    ModbusDriver other(tcp_config(sim.port(), 2), shipped_table(kThree), three);
    ASSERT_TRUE(one.connect());
    ASSERT_TRUE(other.connect());
    ASSERT_TRUE(one.sync_data());
    ASSERT_TRUE(other.sync_data());

    EXPECT_NEAR(number(single, "input.voltage"), 230, 3);
    EXPECT_NEAR(number(single, "input.frequency"), 50, 0.1);
    EXPECT_NEAR(number(three, "output.voltage.B"), 230, 3);
    EXPECT_EQ(single.get("1004"), Json(0));
    EXPECT_EQ(single.get("supply.source"), Json(1));
    EXPECT_EQ(single.get("ups.work_mode"), Json(2));
    EXPECT_EQ(three.get("output.load_percentage.A"), Json(40));
    EXPECT_NEAR(number(three, "output.active_power"), 20000 * 0.4 * 0.9, 1);

    sim.command("mains fail");
    ASSERT_TRUE(one.sync_data());
    ASSERT_TRUE(other.sync_data());
    for (const DeviceData* data : {&single, &three}) {
        EXPECT_EQ(data->get("1004"), Json(1));
        EXPECT_EQ(data->get("battery.status"), Json(3));
        EXPECT_EQ(data->get("supply.source"), Json(1)); // the inverter still carries the load
        EXPECT_LT(number(*data, "battery.current"), 0);
    }
    EXPECT_EQ(three.get("ups.work_mode"), Json(3));
    const double capacity_before = number(single, "battery.capacity");
    const double voltage_before = number(single, "battery.voltage");
    std::this_thread::sleep_for(std::chrono::seconds(2)); // 10 simulated minutes
    ASSERT_TRUE(one.sync_data());
    EXPECT_LT(number(single, "battery.capacity"), capacity_before);
    EXPECT_LT(number(single, "battery.voltage"), voltage_before);

    sim.command("battery low 1");
    ASSERT_TRUE(one.sync_data());
    ASSERT_TRUE(other.sync_data());
    EXPECT_EQ(single.get("1009"), Json(1));
    EXPECT_EQ(three.get("1009"), Json(0));

    sim.command("mains restore");
    ASSERT_TRUE(one.sync_data());
    EXPECT_EQ(single.get("1004"), Json(0));
    EXPECT_EQ(single.get("1009"), Json(0));
    EXPECT_EQ(single.get("battery.status"), Json(2)); // boost charging
    EXPECT_EQ(sim.count_events("mains failed"), 2u);
    EXPECT_EQ(sim.count_events("mains restored"), 2u);
    EXPECT_EQ(sim.count_events("battery low"), 1u);
}

TEST_F(UpsSimulator, BypassAndDepletionShowInSourceAndAlarms)
{
    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0", "--unit", std::string("1=") + kSingle});
    DeviceData data;
    ModbusDriver driver(tcp_config(sim.port(), 1), shipped_table(kSingle), data);
    ASSERT_TRUE(driver.connect());
    sim.command("bypass on");
    ASSERT_TRUE(driver.sync_data());
    EXPECT_EQ(data.get("supply.source"), Json(2));
    EXPECT_EQ(data.get("1010"), Json(1));
    sim.command("bypass off");
    sim.command("soc 1");
    sim.command("mains fail");
    sim.command("time-scale 1000");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(driver.sync_data());
    EXPECT_EQ(data.get("1017"), Json(1));
    EXPECT_EQ(data.get("1016"), Json(1));
    EXPECT_EQ(data.get("supply.source"), Json(0));
    EXPECT_EQ(sim.count_events("battery depleted, output off"), 1u);
}

TEST_F(UpsSimulator, AcceptsTheWritableVariablesOfTheTables)
{
    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0"});
    for (const auto& [unit, name] : std::vector<std::pair<int, const char*>>{{1, kSingle}, {2, kThree}}) {
        DeviceData data;
        ModbusDriver driver(tcp_config(sim.port(), unit), shipped_table(name), data);
        ASSERT_TRUE(driver.connect());
        ASSERT_TRUE(driver.sync_data());
        for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
                 {"ups.shutdown_delay", 30}, {"ups.restart_delay", 70000}, {"battery.low_voltage_setpoint", 63.45},
                 {"ups.eco_mode", 1}, {"ups.buzzer_mute", 1}, {"ups.battery_test", 1}})
            ASSERT_TRUE(data.write_data(key, value)) << key;
        ASSERT_TRUE(driver.sync_data());
        EXPECT_EQ(data.get("ups.shutdown_delay"), Json(30)) << name;
        EXPECT_EQ(data.get("ups.restart_delay"), Json(70000)) << name;
        EXPECT_EQ(data.get("battery.low_voltage_setpoint"), Json(63.4)) << name;
        EXPECT_EQ(data.get("ups.eco_mode"), Json(1)) << name;
        EXPECT_EQ(data.get("ups.auto_restart"), Json(1)) << name << ": the other bit of the control word stays";
        EXPECT_EQ(data.get("ups.buzzer_mute"), Json(1)) << name;
        EXPECT_EQ(data.get("ups.battery_test"), Json(1)) << name;
        EXPECT_EQ(data.get("ups.work_mode"), Json(7)) << name;
    }
    // The simulator's event lines are read from its output by another thread.
    test::eventually([&] {
        return sim.count_events("battery test started") >= 2u && sim.count_events("setting ups.shutdown_delay=30") >= 2u;
    }, std::chrono::seconds(5));
    EXPECT_EQ(sim.count_events("battery test started"), 2u);
    EXPECT_EQ(sim.count_events("setting ups.shutdown_delay=30"), 2u);
}

TEST_F(UpsSimulator, SilentUnitGoesQuietAndComesBack)
{
    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0"});
    DeviceData data;
    ModbusDriver driver(tcp_config(sim.port(), 2), shipped_table(kThree), data);
    ASSERT_TRUE(driver.connect());
    ASSERT_TRUE(driver.sync_data());
    sim.command("silent 2");
    EXPECT_FALSE(driver.sync_data());
    sim.command("resume 2");
    EXPECT_TRUE(driver.sync_data());
    EXPECT_EQ(sim.count_events("silent"), 1u);
    EXPECT_EQ(sim.count_events("answering again"), 1u);
}

// The demo fails the mains from another terminal: command lines over the
// loopback control port, answered as on standard output, and the wrapper script.
TEST_F(UpsSimulator, ControlPortTakesCommandsFromAnotherTerminal)
{
    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0", "--control", "127.0.0.1:0"});
    ASSERT_TRUE(sim.control_port());
    const auto answer = [](TcpClient& client) {
        const auto line = client.read_line(std::chrono::seconds(5));
        return line ? line->substr(0, line->size() - 1) : std::string("<no answer>");
    };

    // Two commands in one write, the second with a CR LF line end.
    TcpClient client("127.0.0.1", *sim.control_port());
    client.send_raw("mains fail 1\nstatus 1\r\n");
    EXPECT_EQ(answer(client), "OK mains fail 1");
    const std::string status = answer(client);
    EXPECT_TRUE(status.starts_with("STATUS ") && status.find(" unit=1 ") != std::string::npos
                && status.find(" 1004=1 ") != std::string::npos)
        << status;
    EXPECT_EQ(answer(client), "OK status 1");

    DeviceData single;
    DeviceData three;
    ModbusDriver one(tcp_config(sim.port(), 1), shipped_table(kSingle), single);
    ModbusDriver other(tcp_config(sim.port(), 2), shipped_table(kThree), three);
    ASSERT_TRUE(one.connect() && other.connect());
    ASSERT_TRUE(one.sync_data() && other.sync_data());
    EXPECT_EQ(single.get("1004"), Json(1));
    EXPECT_EQ(three.get("1004"), Json(0));

    // A refused command keeps the connection, and a second client is served too.
    client.send_raw("mains wobble\n");
    EXPECT_EQ(answer(client), "ERR mains wobble: unknown command");
    TcpClient second("127.0.0.1", *sim.control_port());
    second.send_raw("soc 50 9\n");
    EXPECT_EQ(answer(second), "ERR soc 50 9: no such unit");
    client.send_raw("resume\n");
    EXPECT_EQ(answer(client), "OK resume");

    // Something that is no command line at all is cut off without harming the rest.
    TcpClient flood("127.0.0.1", *sim.control_port());
    flood.send_raw(std::string(1500, 'x')); // all read before the close, so it ends in FIN, not RST
    EXPECT_TRUE(flood.closed_by_server());

    // The wrapper script of the demo: every answer printed; 1 when one was refused.
    const auto script = std::filesystem::path(TESSIVAR_SOURCE_DIR) / "scripts" / "ups-sim-control.sh";
    ProcessOptions keep;
    keep.keep_output = true;
    keep.timeout = std::chrono::seconds(20);
    const auto restored = run_process(
        {script.string(), "-p", std::to_string(*sim.control_port()), "mains restore", "status 2"}, keep);
    EXPECT_EQ(restored.exit_code, 0) << restored.output;
    EXPECT_NE(restored.output.find("OK mains restore\n"), std::string::npos) << restored.output;
    EXPECT_NE(restored.output.find("unit=2 mode=2"), std::string::npos) << restored.output;
    const auto refused = run_process({script.string(), "-p", std::to_string(*sim.control_port()), "mains sideways"}, keep);
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    ASSERT_TRUE(one.sync_data());
    EXPECT_EQ(single.get("1004"), Json(0));
    EXPECT_EQ(sim.count_events("mains restored"), 1u);
    EXPECT_EQ(sim.count_events("mains failed"), 1u);
}

TEST_F(UpsSimulator, ControlPortIsOfferedOnLoopbackOnly)
{
    ProcessOptions keep;
    keep.keep_output = true;
    keep.timeout = std::chrono::seconds(10);
    const auto result = run_process({ups_simulator_program().string(), "--protocols",
                                     (source_config_dir() / "protocol_modbus.json").string(), "--tcp",
                                     "127.0.0.1:0", "--control", "0.0.0.0:0"},
                                    keep);
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find("loopback"), std::string::npos) << result.output;
}

TEST_F(UpsSimulator, ServesRtuAndAsciiLines)
{
    TempDir dir("ups-sim-serial");
    PtyPair rtu(dir.path(), "rtu");
    PtyPair ascii(dir.path(), "ascii");
    UpsSimulatorProcess sim({"--rtu", rtu.server_end().string() + ":2", "--ascii", ascii.server_end().string()});
    struct Case {
        const char* mode;
        std::filesystem::path port;
        int unit;
        const char* table;
    };
    for (const auto& c : {Case{"RTU", rtu.client_end(), 2, kThree}, Case{"ASCII", ascii.client_end(), 1, kSingle},
                          Case{"ASCII", ascii.client_end(), 2, kThree}}) {
        DeviceData data;
        ModbusDriver driver({{"mode", c.mode}, {"port", c.port.string()}, {"baudrate", 19200}, {"devId", c.unit},
                             {"parity", "N"}, {"stopbits", 1}, {"bytesize", 8}},
                            shipped_table(c.table), data);
        ASSERT_TRUE(driver.connect()) << c.mode;
        ASSERT_TRUE(driver.sync_data()) << c.mode << " unit " << c.unit;
        EXPECT_EQ(data.get("battery.capacity"), Json(100)) << c.mode;
        ASSERT_TRUE(data.write_data("ups.shutdown_delay", 45));
        ASSERT_TRUE(driver.sync_data());
        EXPECT_EQ(data.get("ups.shutdown_delay"), Json(45)) << c.mode;
    }
}

TEST_F(UpsSimulator, DeviceManagerPollsItOverLoopback)
{
    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0"});
    TempDir dir("ups-sim-dm");
    const auto list = dir / "devices_list.json";
    write_json_file(list, Json::array({
                              {{"device_id", "0"},
                               {"driver_type", "Modbus"},
                               {"protocol", kThree},
                               {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", sim.port()}, {"devId", 2}}},
                               {"name", "three-phase"}},
                              {{"device_id", "1"},
                               {"driver_type", "modbus"},
                               {"protocol", kSingle},
                               {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", sim.port()}}},
                               {"name", "single-phase"}},
                          }));
    DeviceManager manager(list, DeviceManager::Options{{}, source_config_dir()});
    ASSERT_EQ(manager.get_device_ids(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(manager.get_device("0")->value("input_output", ""), "3-3");
    manager.start();
    test::eventually([&] { return manager.get_is_online("0") && manager.get_is_online("1"); }, std::chrono::seconds(20));
    EXPECT_TRUE(manager.get_is_online("0"));
    EXPECT_TRUE(manager.get_is_online("1"));
    const auto voltage = manager.get_data("0", "input.voltage.C");
    ASSERT_TRUE(voltage);
    EXPECT_NEAR(voltage->get<double>(), 229, 3);
    EXPECT_EQ(manager.get_data("1", "1004"), Json(0));
    EXPECT_EQ(manager.get_data("1", 1004), Json(0));

    sim.command("mains fail 1");
    test::eventually([&] { return manager.get_data("1", "1004") == Json(1); }, std::chrono::seconds(10));
    EXPECT_EQ(manager.get_data("1", "1004"), Json(1));
    EXPECT_EQ(manager.get_data("0", "1004"), Json(0));
    manager.stop();
}
