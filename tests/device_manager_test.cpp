#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_manager.h"
#include "support/scripted_driver.h"
#include "support/test_env.h"
#include "utils/credential_store.h"
#include "utils/time_text.h"

using namespace tessivar;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const char* const kModbusProtocols = R"({
    "proto_list": [
        "not an object",
        {"name": "UPS-A", "input_output": "1-1", "config": {
            "max_regs": 100,
            "input.voltage": {"strNameKey": "strInputVoltage", "strUnitKey": "strUnitV"},
            "1004": {"strNameKey": "strAlmMainsFailure", "alevel": 4},
            "1009": {"strNameKey": "strAlmBatteryVoltageLow", "alevel": 3},
            "1010": {"strNameKey": "strAlmOnBypass"}
        }},
        {"name": "UPS-B", "input_output": "3-3", "config": {"1004": {"strNameKey": "strAlmMainsFailure", "alevel": 2}}},
        {"name": "UPS-A", "input_output": "3-1", "config": {}},
        {"name": "NoConfig"}
    ]
})";

class DeviceManagerTest : public testing::Test {
protected:
    DeviceManagerTest()
    {
        test::write_text(protocols / "protocol_modbus.json", kModbusProtocols);
        test::write_text(protocols / "protocol_snmp.json", R"({"proto_list": [{"name": "MIB", "config": {}}]})");
        test::write_text(protocols / "protocol_hid.json", R"({"proto_list": []})");
    }

    std::unique_ptr<DeviceManager> make_manager(SecondsClock clock = {})
    {
        return std::make_unique<DeviceManager>(list_path, DeviceManager::Options{std::move(clock), protocols.path()});
    }

    void write_list(const std::string& text) { test::write_text(list_path, text); }

    static Json modbus_entry(const std::string& host, const std::string& protocol = "UPS-A")
    {
        return Json{{"driver_type", "modbus"}, {"protocol", protocol}, {"name", host},
                    {"config", {{"mode", "TCP"}, {"host", host}, {"port", 502}}}};
    }

    test::TempDir dir;
    test::TempDir protocols{"protocols"};
    std::filesystem::path list_path = dir / "config" / "devices_list.json";
    test::ScopedScriptedDriver scripted;
};

std::string load_error(const std::filesystem::path& list, const std::filesystem::path& protocols)
{
    try {
        DeviceManager manager(list, DeviceManager::Options{{}, protocols});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST_F(DeviceManagerTest, MissingListIsCreatedEmpty)
{
    auto manager = make_manager();
    EXPECT_EQ(test::read_text(list_path), "[]");
    EXPECT_EQ(manager->get_device_count(), 0u);
    EXPECT_TRUE(manager->get_devices().empty());
}

TEST_F(DeviceManagerTest, ValidationMessages)
{
    auto manager = make_manager();
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a": 1})", "'devices_list' 必须是一个列表"},
        {R"([1])", "设备项 0 必须是字典格式"},
        {R"([{"driver_type": "modbus", "protocol": "UPS-A", "config": {}}])", "设备项 0 缺少必要字段: device_id"},
        {R"([{"device_id": "0", "protocol": "UPS-A", "config": {}}])", "设备项 0 缺少必要字段: driver_type"},
        {R"([{"device_id": "0", "driver_type": "modbus", "config": {}}])", "设备项 0 缺少必要字段: protocol"},
        {R"([{"device_id": "0", "driver_type": "modbus", "protocol": "UPS-A", "config": {}},
             {"device_id": "1", "driver_type": "modbus", "protocol": "UPS-A"}])", "设备项 1 缺少必要字段: config"},
        {R"([{"device_id": "0", "driver_type": "Serial", "protocol": "UPS-A", "config": {}}])", "不支持的驱动类型: serial"},
        {R"([{"device_id": "0", "driver_type": 5, "protocol": "UPS-A", "config": {}}])", "不支持的驱动类型: 5"},
        {R"([{"device_id": "0", "driver_type": "modbus", "protocol": "UPS-A", "config": []}])", "设备项 0 的 config 必须是字典格式"},
    };
    for (const auto& [list_text, message] : cases) {
        Json list = Json::parse(list_text);
        try {
            manager->validate_device_list_config(list);
            ADD_FAILURE() << "no error for " << list_text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message) << list_text;
        }
    }
}

TEST_F(DeviceManagerTest, ValidationFillsThePhaseLayoutFromTheFirstProtocolEntry)
{
    auto manager = make_manager();
    Json list = Json::parse(R"([{"device_id": "0", "driver_type": "MODBUS", "protocol": "UPS-A", "config": {}},
                                {"device_id": "1", "driver_type": "modbus", "protocol": "Unknown", "config": {}},
                                {"device_id": "2", "driver_type": "modbus", "protocol": "UPS-B", "config": {},
                                 "input_output": "1-3"}])");
    EXPECT_TRUE(manager->validate_device_list_config(list));
    EXPECT_EQ(list[0]["input_output"], "1-1");
    EXPECT_TRUE(list[1]["input_output"].is_null());
    EXPECT_EQ(list[2]["input_output"], "1-3");
}

TEST_F(DeviceManagerTest, LoadFailuresAreWrappedAndCreateNothing)
{
    write_list("[{\"device_id\": ");
    EXPECT_THAT(load_error(list_path, protocols.path()),
                StartsWith("file " + list_path.string() + " JSON incorrect format: "));

    write_list(to_file_json(Json::array({
        {{"device_id", "0"}, {"driver_type", "modbus"}, {"protocol", "UPS-A"}, {"config", Json::object()}},
        {{"device_id", "1"}, {"driver_type", "modbus"}, {"protocol", "UPS-A"}}})));
    EXPECT_EQ(load_error(list_path, protocols.path()),
              "Error occurred while loading the configuration file: 设备项 1 缺少必要字段: config");
    EXPECT_EQ(scripted.state("")->connects, 0);
}

TEST_F(DeviceManagerTest, ProtocolFileErrors)
{
    auto manager = make_manager();
    const auto file = (protocols / "protocol_hid.json").string();
    const std::pair<const char*, std::string> cases[] = {
        {R"({"list": []})", "加载协议文件 " + file + " 时出错: 协议文件 " + file + " 缺少 'proto_list' 字段"},
        {R"({"proto_list": {}})", "加载协议文件 " + file + " 时出错: 协议文件 " + file + " 的 'proto_list' 必须是列表"},
        {R"([1, 2])", "加载协议文件 " + file + " 时出错: 协议文件 " + file + " 缺少 'proto_list' 字段"},
        {R"({"proto_list": [)", "协议文件 " + file + " JSON 格式错误: "},
    };
    for (const auto& [content, message] : cases) {
        test::write_text(file, content);
        try {
            manager->load_protocol_list("HID");
            ADD_FAILURE() << content;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(std::string(e.what()), StartsWith(message)) << content;
        }
    }
    std::filesystem::remove(file);
    EXPECT_THROW(
        {
            try {
                manager->load_protocol_list("hid");
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "协议配置文件不存在: " + file);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(manager->load_protocol_list("usb"), std::runtime_error);
    try {
        manager->load_protocol_by_name("modbus", "NoConfig");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "协议 'NoConfig' 缺少 'config' 字段");
    }
}

TEST_F(DeviceManagerTest, ProtocolLookupsTakeTheFirstEntryOfAName)
{
    auto manager = make_manager();
    EXPECT_THAT(manager->load_protocol_name_list("modbus"), ElementsAre("UPS-A", "UPS-B", "UPS-A", "NoConfig"));
    EXPECT_EQ(manager->get_protocol_params("modbus", "UPS-A", "input_output"), Json("1-1"));
    EXPECT_FALSE(manager->get_protocol_params("modbus", "UPS-A", "vendor").has_value());
    EXPECT_TRUE(manager->load_protocol_by_name("modbus", "UPS-A")->contains("1004"));
    EXPECT_FALSE(manager->load_protocol_by_name("modbus", "Nope").has_value());
}

TEST_F(DeviceManagerTest, EntriesWithoutADeviceAreKeptButNotPolled)
{
    Json list = Json::array({modbus_entry("a"), modbus_entry("b", "Missing"), modbus_entry("c")});
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i]["device_id"] = std::to_string(i);
    scripted.state("c")->reject_config = true;
    write_list(to_file_json(list));

    auto manager = make_manager();
    EXPECT_EQ(manager->get_devices().size(), 3u);
    EXPECT_THAT(manager->get_device_ids(), ElementsAre("0"));
    EXPECT_FALSE(manager->get_is_online("1"));
    EXPECT_FALSE(manager->remove_device("1"));
    EXPECT_EQ(manager->get_devices().size(), 3u);
    EXPECT_EQ(manager->get_device_name("0"), "a");
    EXPECT_EQ(manager->get_device_name("9"), "");
}

TEST_F(DeviceManagerTest, NewDevicesGetTheNextIdentifierWhateverTheCallerSays)
{
    auto manager = make_manager();
    Json first = modbus_entry("a");
    first["device_id"] = "42";
    ASSERT_TRUE(manager->add_device(first));
    EXPECT_EQ(manager->get_devices()[0]["device_id"], "0");

    write_list(R"([{"device_id": "0", "driver_type": "modbus", "protocol": "UPS-A", "config": {}},
                   {"device_id": "1", "driver_type": "modbus", "protocol": "UPS-A", "config": {}},
                   {"device_id": "5", "driver_type": "modbus", "protocol": "UPS-A", "config": {}}])");
    manager = make_manager();
    ASSERT_TRUE(manager->add_device(modbus_entry("x")));
    const Json saved = read_json_file(list_path);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[3]["device_id"], "6");
    EXPECT_EQ(saved[3]["input_output"], "1-1");
    EXPECT_THAT(manager->get_device_ids(), ElementsAre("0", "1", "5", "6"));

    try {
        manager->add_device(Json::object());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "设备项 0 缺少必要字段: driver_type");
    }
    EXPECT_FALSE(manager->add_device(modbus_entry("y", "Missing")));
    EXPECT_EQ(read_json_file(list_path).size(), 4u);

    // Identifiers of a hand-written list at or past the end of the 64-bit range
    // leave no next one: the addition is refused and nothing is written.
    for (const char* id : {"\"9223372036854775807\"", "9223372036854775807", "18446744073709551615", "1e300"}) {
        write_list(std::string(R"([{"device_id": )") + id + R"(, "driver_type": "modbus", "protocol": "UPS-A", "config": {}}])");
        manager = make_manager();
        EXPECT_THROW(manager->add_device(modbus_entry("z")), std::runtime_error) << id;
        EXPECT_EQ(read_json_file(list_path).size(), 1u) << id;
    }
    write_list(R"([{"device_id": 9.9e18, "driver_type": "modbus", "protocol": "UPS-A", "config": {}},
                   {"device_id": 41.7, "driver_type": "modbus", "protocol": "UPS-A", "config": {}}])");
    manager = make_manager();
    EXPECT_THROW(manager->add_device(modbus_entry("z")), std::runtime_error);
    for (const auto& [id, next] : std::vector<std::pair<const char*, const char*>>{{"41.7", "42"}, {"-1e300", "0"}}) {
        write_list(std::string(R"([{"device_id": )") + id + R"(, "driver_type": "modbus", "protocol": "UPS-A", "config": {}}])");
        manager = make_manager();
        ASSERT_TRUE(manager->add_device(modbus_entry("z"))) << id;
        EXPECT_EQ(read_json_file(list_path)[1]["device_id"], next) << id;
    }
}

TEST_F(DeviceManagerTest, ChangingTheProtocolDropsStoredAlarmLevels)
{
    auto manager = make_manager();
    Json entry = modbus_entry("a");
    entry["alarm_levels"] = {{"1004", 7}};
    ASSERT_TRUE(manager->add_device(entry));
    EXPECT_EQ(manager->get_alarm_levels("0"), Json({{"1004", 7}}));

    Json renamed = *manager->get_device("0");
    renamed["name"] = "renamed";
    ASSERT_TRUE(manager->update_device("0", renamed));
    EXPECT_EQ(manager->get_alarm_levels("0"), Json({{"1004", 7}}));
    EXPECT_EQ(manager->get_device_name("0"), "renamed");

    Json other = *manager->get_device("0");
    other["protocol"] = "UPS-B";
    other.erase("alarm_levels");
    ASSERT_TRUE(manager->update_device("0", other));
    // Levels now come from the new protocol's "alevel" members.
    EXPECT_EQ(manager->get_alarm_levels("0"), Json({{"1004", 2}}));
    EXPECT_FALSE(read_json_file(list_path)[0].contains("alarm_levels"));
    EXPECT_EQ(manager->get_alarm_levels("9"), Json::object());
}

TEST_F(DeviceManagerTest, AlarmLevelsFromTheProtocolInTableOrder)
{
    auto manager = make_manager();
    ASSERT_TRUE(manager->add_device(modbus_entry("a")));
    const Json levels = manager->get_alarm_levels("0");
    EXPECT_EQ(to_line_json(levels), R"({"1004": 4, "1009": 3})");
}

TEST_F(DeviceManagerTest, RangeKeys)
{
    const auto expanded = DeviceManager::expand_range_keys(
        {"1000-1002", Json(1004), " 7 - 8", "-1-3", "3-1", "a-b", "1-2-3", "battery.voltage"});
    EXPECT_THAT(expanded, ElementsAre("1000", "1001", "1002", "1004", "7", "8", "-1-3", "3-1", "a-b", "1-2-3",
                                      "battery.voltage"));

    auto manager = make_manager();
    auto state = scripted.state("a");
    state->set_value("1000", 0);
    state->set_value("1005", 1);
    state->set_value("battery.voltage", 54.2);
    ASSERT_TRUE(manager->add_device(modbus_entry("a")));
    // No poll yet: every value is absent, but one per expanded key.
    const auto before = manager->get_data_multi("0", {"1000-1002", "battery.voltage"});
    EXPECT_EQ(before, (std::vector<std::optional<Json>>(4, std::nullopt)));
    EXPECT_EQ(manager->get_data_multi("9", {"1000-1010", "battery.voltage"}),
              (std::vector<std::optional<Json>>(2, std::nullopt)))
        << "an unknown device answers one absent value per key as given";

    // After a poll: the values in the order of the expanded keys, absent where
    // the device has none.
    manager->start();
    ASSERT_TRUE(test::eventually([&] { return manager->get_data("0", "battery.voltage").has_value(); },
                                 std::chrono::seconds(10)));
    manager->stop();
    const auto after = manager->get_data_multi("0", {"1004-1006", "1000", Json(1005), "battery.voltage"});
    EXPECT_EQ(after, (std::vector<std::optional<Json>>{std::nullopt, Json(1), std::nullopt, Json(0), Json(1),
                                                       Json(54.2)}));
}

TEST_F(DeviceManagerTest, PollsWritesAndSuspendThroughTheSyncThread)
{
    auto manager = make_manager();
    auto state = scripted.state("a");
    state->set_value("battery.voltage", 54);
    ASSERT_TRUE(manager->add_device(modbus_entry("a")));
    EXPECT_FALSE(manager->set_data("0", "battery.voltage", 1)); // never read yet

    manager->start();
    const auto wait_until = [](const std::function<bool()>& condition) {
        return test::eventually(condition, std::chrono::seconds(10));
    };
    ASSERT_TRUE(wait_until([&] { return manager->get_data("0", "battery.voltage").has_value(); }));
    EXPECT_TRUE(manager->get_is_online("0"));

    // A queued write is carried out at the next scan, before the interval is over.
    ASSERT_TRUE(manager->set_data("0", "battery.voltage", 0));
    ASSERT_TRUE(wait_until([&] { return !state->drained_writes().empty(); }));
    EXPECT_EQ(state->drained_writes()[0], DeviceData::Write("battery.voltage", 0));

    // While suspended nothing is polled, and the values stay readable.
    manager->suspend(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // a poll in flight may still finish
    const int polls = state->polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(state->polls, polls);
    EXPECT_EQ(manager->get_data("0", "battery.voltage"), Json(54));
    // After the wait, polling resumes by itself.
    EXPECT_TRUE(wait_until([&] { return state->polls > polls; }));

    manager->stop();
    EXPECT_GE(state->disconnects, 1);
    manager->stop(); // a second stop is harmless
}

TEST_F(DeviceManagerTest, APollThatHangsHoldsUpNeitherTheScheduleNorThePool)
{
    // Ten times the real pace: a device is due again at every scan (once a second).
    auto manager = make_manager([] { return monotonic_seconds() * 10; });
    auto hung = scripted.state("hung");
    auto healthy = scripted.state("healthy");
    ASSERT_TRUE(manager->add_device(modbus_entry("hung"))); // "0": scanned before the other
    ASSERT_TRUE(manager->add_device(modbus_entry("healthy")));
    hung->hold_polls();
    struct Release {
        test::ScriptedDeviceState& state;
        ~Release() { state.release_polls(); } // before the manager stops, whatever the outcome
    } release{*hung};

    const auto wait_until = [](const std::function<bool()>& condition) {
        return test::eventually(condition, std::chrono::seconds(15));
    };
    manager->start();
    ASSERT_TRUE(wait_until([&] { return hung->polls == 1; })); // its first poll now hangs

    // The other device keeps its schedule for as many scans as the pool has
    // workers and more: no scan waits for the hung device, and no further polls
    // of it pile up in the pool, each taking a worker.
    const int before = healthy->polls;
    const int wanted = before + static_cast<int>(MAX_WORKERS) + 1;
    EXPECT_TRUE(wait_until([&] { return healthy->polls >= wanted; }))
        << healthy->polls - before << " polls of the healthy device while the other hung";
    EXPECT_EQ(hung->polls, 1);

    hung->release_polls();
    EXPECT_TRUE(wait_until([&] { return hung->polls >= 2; })); // and it is polled again once it returns
    manager->stop();
}

TEST_F(DeviceManagerTest, ChangesAndReadersNeverWaitForAPollInProgress)
{
    // Unit "silent" hangs in its poll as one that stopped answering does, for as
    // long as the test likes. Replacing or removing it, and reading any device
    // meanwhile, must not wait for that poll; the sync thread keeps polling the
    // healthy unit throughout (run under ThreadSanitizer by scripts/test.sh).
    auto manager = make_manager([] { return monotonic_seconds() * 10; });
    auto silent = scripted.state("silent");
    auto healthy = scripted.state("healthy");
    healthy->set_value("1004", 0);
    ASSERT_TRUE(manager->add_device(modbus_entry("silent"))); // "0"
    ASSERT_TRUE(manager->add_device(modbus_entry("healthy"))); // "1"
    silent->hold_polls();
    struct Release {
        test::ScriptedDeviceState& state;
        ~Release() { state.release_polls(); }
    } release{*silent};
    manager->start();
    ASSERT_TRUE(test::eventually([&] { return silent->polls >= 1 && manager->get_data("1", "1004"); },
                                 std::chrono::seconds(15)));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    const auto reader = [&] {
        while (!done) {
            for (const char* id : {"0", "1"}) {
                (void)manager->get_data(id, "1004");
                (void)manager->get_data_multi(id, {"1004", "1000-1002"});
                (void)manager->get_data_keys(id);
                (void)manager->get_is_online(id);
                (void)manager->get_device_name(id);
                (void)manager->get_vid_config(id, "1004", "strNameKey");
            }
            (void)manager->get_devices();
            (void)manager->get_device_ids();
            ++reads;
        }
    };
    std::thread first_reader(reader);
    std::thread second_reader(reader);

    // Every replacement below retires a device whose poll may be held; none waits.
    for (int round = 0; round < 20; ++round) {
        Json entry = *manager->get_device("0");
        entry["name"] = "silent " + std::to_string(round);
        ASSERT_TRUE(manager->update_device("0", entry));
    }
    EXPECT_EQ(manager->get_device_name("0"), "silent 19");
    ASSERT_TRUE(manager->remove_device("0"));
    EXPECT_FALSE(manager->get_device("0"));
    ASSERT_TRUE(manager->add_device(modbus_entry("silent"))); // "2"
    EXPECT_TRUE(test::eventually([&] { return reads > 100; }, std::chrono::seconds(15)));
    done = true;
    first_reader.join();
    second_reader.join();

    EXPECT_THAT(manager->get_device_ids(), ElementsAre("1", "2"));
    EXPECT_EQ(read_json_file(list_path).size(), 2u);
    const int healthy_polls = healthy->polls;
    EXPECT_TRUE(test::eventually([&] { return healthy->polls > healthy_polls; }, std::chrono::seconds(15)));
    silent->release_polls();
    manager->stop();
}

TEST_F(DeviceManagerTest, ARefusedUpdateChangesNothing)
{
    auto manager = make_manager();
    Json entry = modbus_entry("a");
    entry["alarm_levels"] = {{"1004", 7}};
    ASSERT_TRUE(manager->add_device(entry)); // "0"
    ASSERT_TRUE(manager->add_device(modbus_entry("b"))); // "1"
    const Json devices_before = manager->get_devices();
    const Json file_before = read_json_file(list_path);
    scripted.state("refused")->reject_config = true;

    struct Case {
        const char* what;
        std::string device_id;
        std::function<void(Json&)> change;
    };
    const Case cases[] = {
        {"no such device", "7", [](Json&) {}},
        {"a protocol its file lacks", "0", [](Json& e) { e["protocol"] = "Missing"; }},
        {"settings the driver refuses", "0", [](Json& e) { e["protocol"] = "UPS-B"; e["config"]["host"] = "refused"; }},
        {"an identifier another device has", "0", [](Json& e) { e["device_id"] = "1"; e["protocol"] = "UPS-B"; }},
    };
    for (const auto& c : cases) {
        Json changed = modbus_entry("a");
        changed["device_id"] = c.device_id;
        c.change(changed);
        EXPECT_FALSE(manager->update_device(c.device_id, changed)) << c.what;
        EXPECT_EQ(manager->get_devices(), devices_before) << c.what;
        EXPECT_EQ(read_json_file(list_path), file_before) << c.what;
        EXPECT_THAT(manager->get_device_ids(), ElementsAre("0", "1")) << c.what;
        EXPECT_EQ(manager->get_alarm_levels("0"), Json({{"1004", 7}})) << c.what;
    }
}

TEST_F(DeviceManagerTest, SnmpKeysLiveInTheCredentialStore)
{
    test::ScopedScriptedDriver snmp("snmp");
    auto manager = make_manager();
    Json entry{{"driver_type", "snmp"}, {"protocol", "MIB"}, {"name", "card"},
               {"config", {{"version", "V3"}, {"host", "card"}, {"port", 161}, {"username", "u"},
                           {"auth_proto", "SHA-256"}, {"auth_key", "auth-secret"},
                           {"priv_proto", "AES-128"}, {"priv_key", "priv-secret"}}}};
    ASSERT_TRUE(manager->add_device(entry));

    const std::string file = test::read_text(list_path);
    EXPECT_EQ(file.find("secret"), std::string::npos);
    EXPECT_EQ(read_json_file(list_path)[0]["config"]["auth_key"], "");
    // In memory the keys are there.
    EXPECT_EQ(manager->get_device("0")->at("config")["priv_key"], "priv-secret");

    // A new start fills the empty members from the store.
    manager = make_manager();
    EXPECT_EQ(manager->get_device("0")->at("config")["auth_key"], "auth-secret");

    // A key written into the file by hand is used and moves to the store at the next save.
    Json list = read_json_file(list_path);
    list[0]["config"]["priv_key"] = "hand-written";
    write_list(to_file_json(list));
    manager = make_manager();
    EXPECT_EQ(manager->get_device("0")->at("config")["priv_key"], "hand-written");
    Json same = *manager->get_device("0");
    ASSERT_TRUE(manager->update_device("0", same));
    EXPECT_EQ(test::read_text(list_path).find("hand-written"), std::string::npos);
    EXPECT_EQ(credential_store().read(credential_entry::snmp_key("0", "priv_key")), "hand-written");

    ASSERT_TRUE(manager->remove_device("0"));
    EXPECT_FALSE(credential_store().read(credential_entry::snmp_key("0", "auth_key")).has_value());
}

TEST_F(DeviceManagerTest, RemovingADeviceTouchesTheCredentialStoreOnlyForSnmp)
{
    // Counts every use, so that a machine without a store is never asked.
    struct CountingStore : CredentialStore {
        int uses = 0;
        std::optional<std::string> read(const std::string&) override { return ++uses, std::nullopt; }
        void write(const std::string&, const std::string&) override { ++uses; }
        void remove(const std::string&) override { ++uses; }
    };
    auto store = std::make_shared<CountingStore>();
    set_credential_store(store);
    struct Restore {
        ~Restore() { set_credential_store(nullptr); } // choose again, as at start-up
    } restore;
    test::ScopedScriptedDriver snmp("snmp");
    auto manager = make_manager();
    ASSERT_TRUE(manager->add_device(modbus_entry("a")));
    const Json snmp_entry{{"driver_type", "snmp"}, {"protocol", "MIB"}, {"name", "card"},
                          {"config", {{"version", "V2c"}, {"host", "card"}, {"port", 161}}}};
    ASSERT_TRUE(manager->add_device(snmp_entry));
    store->uses = 0;
    EXPECT_TRUE(manager->remove_device("0"));
    EXPECT_EQ(store->uses, 0) << "a Modbus device has no keys";
    EXPECT_TRUE(manager->remove_device("1"));
    EXPECT_GT(store->uses, 0) << "an SNMP device's keys go with it";
}

TEST_F(DeviceManagerTest, WritesAreRefusedForTransportsThatCannotWrite)
{
    auto manager = make_manager();
    auto state = scripted.state("a");
    state->writes_supported = false;
    state->set_value("1004", 0);
    ASSERT_TRUE(manager->add_device(modbus_entry("a")));
    manager->start();
    test::eventually([&] { return manager->get_data("0", "1004").has_value(); }, std::chrono::seconds(10));
    ASSERT_TRUE(manager->get_data("0", "1004"));
    EXPECT_FALSE(manager->set_data("0", "1004", 1));
    EXPECT_FALSE(manager->set_data("9", "1004", 1));
}

// --- the schedule and the online test of one device, on a clock the test moves ---

class SingleDeviceTest : public testing::Test {
protected:
    std::unique_ptr<SingleDevice> make_device()
    {
        return std::make_unique<SingleDevice>("0", "modbus", Json::object(), Json{{"host", "unit"}}, clock.function());
    }

    test::ScopedScriptedDriver scripted;
    std::shared_ptr<test::ScriptedDeviceState> state = scripted.state("unit");
    test::ManualClock clock;
};

TEST_F(SingleDeviceTest, ANewDeviceIsDueAndOffline)
{
    auto device = make_device();
    EXPECT_TRUE(device->need_sync_data());
    EXPECT_FALSE(device->get_is_online());
}

TEST_F(SingleDeviceTest, FirstAnswerAfterTenSecondsOfFailures)
{
    auto device = make_device();
    state->connect_ok = false;
    for (int i = 0; i < 4; ++i) {
        device->run_once(); // connect fails: next attempt one interval later
        EXPECT_FALSE(device->get_is_online());
        EXPECT_FALSE(device->need_sync_data());
        clock.advance(2.5);
        EXPECT_FALSE(device->get_is_online());
        clock.advance(0.5);
    }
    state->connect_ok = true;
    device->run_once(); // connects; the first poll follows at the next scan
    EXPECT_TRUE(device->need_sync_data());
    EXPECT_FALSE(device->get_is_online());
    clock.advance(1);
    device->run_once();
    EXPECT_TRUE(device->get_is_online());
    EXPECT_EQ(state->polls, 1);
}

TEST_F(SingleDeviceTest, SilenceKeepsTheDeviceOnlineForThirtyOneSeconds)
{
    auto device = make_device();
    device->run_once();
    device->run_once();
    ASSERT_TRUE(device->get_is_online());

    state->sync_ok = false;
    for (double t = 3; t <= 30; t += 3) {
        clock.advance(3);
        device->run_once();
        EXPECT_TRUE(device->get_is_online()) << t;
    }
    EXPECT_EQ(state->disconnects, 0);
    clock.advance(1); // 31 s: still online (the test is "more than 31")
    EXPECT_TRUE(device->get_is_online());
    clock.advance(0.5);
    EXPECT_FALSE(device->get_is_online());
    device->run_once(); // the first failed poll after that disconnects
    EXPECT_EQ(state->disconnects, 1);
    EXPECT_FALSE(device->need_sync_data());
    clock.advance(3);
    device->run_once(); // and the next attempt connects again
    EXPECT_EQ(state->connects, 2);
}

TEST_F(SingleDeviceTest, TimeAsleepCountsAgainstTheLastGoodPoll)
{
    // The schedule's clock stands still while the computer sleeps; the online
    // test's clock does not.
    test::ManualClock awake_or_asleep;
    SingleDevice device("0", "modbus", Json::object(), Json{{"host", "unit"}}, clock.function(),
                        awake_or_asleep.function());
    device.run_once();
    device.run_once();
    ASSERT_TRUE(device.get_is_online());
    awake_or_asleep.advance(3600); // an hour asleep
    EXPECT_FALSE(device.get_is_online()) << "nothing was polled for an hour";
    clock.advance(3);
    awake_or_asleep.advance(3);
    device.run_once(); // the first poll after waking
    EXPECT_TRUE(device.get_is_online());
    awake_or_asleep.advance(31);
    EXPECT_TRUE(device.get_is_online());
    awake_or_asleep.advance(0.5);
    EXPECT_FALSE(device.get_is_online());
}

TEST_F(SingleDeviceTest, PendingWritesMakeTheDeviceDueAtOnce)
{
    auto device = make_device();
    state->set_value("v", 1);
    device->run_once();
    device->run_once();
    EXPECT_FALSE(device->need_sync_data());
    ASSERT_TRUE(device->set_data("v", 5));
    EXPECT_TRUE(device->need_sync_data());
    device->run_once();
    EXPECT_EQ(state->drained_writes().size(), 1u);
}

TEST_F(SingleDeviceTest, ARetiredDeviceIgnoresAQueuedPoll)
{
    auto device = make_device();
    device->run_once();
    device->retire();
    const int polls = state->polls;
    const int connects = state->connects;
    device->run_once();
    EXPECT_EQ(state->polls, polls);
    EXPECT_EQ(state->connects, connects);
}
