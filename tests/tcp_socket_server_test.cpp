// The command service over real sockets, as a client program sees it.

#include <chrono>
#include <limits>
#include <thread>

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "server/request_framer.h"
#include "server/tcp_socket_server.h"
#include "support/child_process.h"
#include "support/recording_runner.h"
#include "support/scripted_driver.h"
#include "support/sealed_monitor_options.h"
#include "support/tcp_client.h"
#include "support/test_env.h"
#include "utils/credential_store.h"
#include "utils/process_runner.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessivar;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Name and unit keys that the language table lacks come back unchanged, so the
// texts below do not depend on the shipped translations.
const char* const kProtocols = R"({"proto_list": [
    {"name": "UPS-1", "input_output": "1-1", "config": {
        "input.voltage": {"strNameKey": "tstVolt", "strUnitKey": "tstV"},
        "input.frequency": {"strNameKey": "tstFreq", "strUnitKey": "tstHz"},
        "battery.capacity": {"strNameKey": "tstCharge"},
        "tiny": {"strUnitKey": "tstUnitOnly"},
        "1004": {"strNameKey": "市电断开告警", "alevel": 4},
        "1010": {"strNameKey": "tstBypass", "alevel": 2}
    }},
    {"name": "MIB", "config": {"1004": {"strNameKey": "tstMains"}}}
]})";

class TcpServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        test::write_text(protocols / "protocol_modbus.json", kProtocols);
        test::write_text(protocols / "protocol_snmp.json", kProtocols);
        test::write_text(protocols / "protocol_hid.json", R"({"proto_list": []})");
        manager = std::make_unique<DeviceManager>(dir / "config" / "devices_list.json",
                                                  DeviceManager::Options{clock.function(), protocols.path()});
        ASSERT_TRUE(manager->add_device(Json{{"driver_type", "modbus"}, {"protocol", "UPS-1"}, {"name", "ups-a"},
                                             {"config", {{"host", "ups-a"}}}}));
        start_monitor(dir / "data" / "alarm_history.db");
        start_server({});
    }

    void start_monitor(const std::filesystem::path& history_path)
    {
        server.reset();
        monitor.reset();
        DataMonitor::Options options = test::sealed_monitor_options(dir / "config", history_path);
        options.monotonic_clock = clock.function();
        options.sleep = [](std::chrono::milliseconds) {};
        monitor = std::make_unique<DataMonitor>(*manager, options);
    }

    void start_server(const Json& trusted_hosts, std::size_t max_connections = 64)
    {
        server.reset();
        test::write_text(dir / "config" / "server_config.json",
                         to_file_json(Json{{"trusted_hosts", trusted_hosts}}));
        server = std::make_unique<TCPSocketServer>(
            *manager, *monitor, "127.0.0.1", 0,
            TCPSocketServer::Options{dir / "config" / "server_config.json", max_connections});
        server->start();
    }

    std::string ask(const Json& request)
    {
        test::TcpClient client("127.0.0.1", server->port());
        return client.request(to_line_json(request));
    }

    Json ask_json(const Json& request) { return Json::parse(ask(request)); }

    DeviceData& store() { return *scripted.state("ups-a")->store.load(); }

    test::TempDir dir;
    test::TempDir protocols{"protocols"};
    test::ScopedScriptedDriver scripted;
    test::ScopedScriptedDriver scripted_snmp{"snmp"};
    test::ManualClock clock;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<DataMonitor> monitor;
    std::unique_ptr<TCPSocketServer> server;
};

const PeerAddress kRemotePeer{(10u << 24) | (200u << 16) | 2u, 40000};

} // namespace

TEST_F(TcpServiceTest, GetDataItemTexts)
{
    store().set("input.voltage", 230);
    store().set("input.frequency", 49.98);
    store().set("battery.capacity", 0);
    store().set("tiny", 1e-05);

    EXPECT_EQ(ask(Json{{"command", "get_data"}, {"name", "ups-a"}, {"param", {"input.voltage", 9999, "input.frequency"}}}),
              "{\"status\": \"success\", \"name\": \"ups-a\", \"param\": [\"input.voltage\", 9999, \"input.frequency\"], "
              "\"data\": [\"tstVolt: 230 tstV\", \": 0\", \"tstFreq: 49.98 tstHz\"]}\n");
    EXPECT_EQ(ask_json(Json{{"command", "get_data"}, {"name", "ups-a"}, {"param", {"battery.capacity", "tiny", "1000-1010"}}})["data"],
              Json({"tstCharge: 0", ": 1e-05 tstUnitOnly", ": 0"}));
    EXPECT_EQ(ask_json(Json{{"command", "get_data_raw"}, {"name", "ups-a"}, {"param", {"input.voltage", "nothing", "tiny"}}})["data"],
              Json({"230", "0", "1e-05"}));
    EXPECT_EQ(ask(Json{{"command", "get_data"}, {"name", "ups-a"}, {"param", Json::array()}}),
              "{\"status\": \"success\", \"name\": \"ups-a\", \"param\": [], \"data\": []}\n");
    EXPECT_EQ(ask(Json{{"command", "get_data"}}), "{\"status\": \"error\", \"msg\": \"Device name is required\"}\n");
    EXPECT_EQ(ask(Json{{"command", "get_data"}, {"name", "UPS-A"}}),
              "{\"status\": \"error\", \"msg\": \"Device 'UPS-A' not found\"}\n");
}

TEST_F(TcpServiceTest, MalformedRequests)
{
    test::TcpClient client("127.0.0.1", server->port());
    EXPECT_EQ(client.request("{}"), "{\"status\": \"error\", \"msg\": \"Unknown command\"}\n");
    EXPECT_EQ(client.request("{\"command\": \"reboot\"}"), "{\"status\": \"error\", \"msg\": \"Unknown command\"}\n");
    EXPECT_THAT(client.request("[1, 2]"), StartsWith("{\"status\": \"error\", \"msg\": \"Internal error: "));
    EXPECT_THAT(client.request("{\"command\": \"get_current_alarm\", \"num\": \"ten\"}"),
                StartsWith("{\"status\": \"error\", \"msg\": \"Internal error: "));
    // A request followed by its line feed is fine, and the connection stayed open throughout.
    EXPECT_THAT(client.request("{\"command\": \"list_devices\"}\n"), StartsWith("{\"status\": \"success\""));
    // Two requests written at once are two requests, and one split over two
    // writes is one.
    client.send_raw("{\"command\": \"list_devices\"} {\"command\": \"get_current_alarm\"}");
    EXPECT_THAT(client.read_line().value_or(""), HasSubstr("\"devices\""));
    EXPECT_THAT(client.read_line().value_or(""), HasSubstr("\"total\""));
    client.send_raw("{\"command\": \"list_");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(client.request("devices\"}"), HasSubstr("\"devices\""));

    // A read holding only bytes that are not UTF-8 ends the connection without a reply.
    client.send_raw("\xFF");
    EXPECT_TRUE(client.closed_by_server());

    // Text that is no request is answered once, and nothing behind it is served.
    test::TcpClient other("127.0.0.1", server->port());
    other.send_raw("abc {\"command\": \"list_devices\"}");
    EXPECT_EQ(other.read_line(), "{\"status\": \"error\", \"msg\": \"Invalid JSON format\"}\n");
    EXPECT_FALSE(other.read_line(std::chrono::milliseconds(300)).has_value());
    EXPECT_TRUE(other.closed_by_server());
}

// Attacks on the framing: each is refused or bounded, and no request inside
// the bytes is served.
TEST_F(TcpServiceTest, ForeignAndHostileStreamsServeNothing)
{
    const std::string remove = "{\"command\": \"delete_device\", \"param\": {\"device_id\": \"0\"}}";
    const std::string padding(6000, ' ');
    const std::string body = padding + remove + padding;
    std::string deep_request = "{\"command\": \"set_shutdown_config\", \"param\": {\"x\": ";
    deep_request += std::string(20, '[') + std::string(20, ']') + "}}";
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> reply; // the one line answered before the close
    };
    const Case cases[] = {
        {"a browser's POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1:8888\r\nContent-Type: text/plain\r\nContent-Length: "
                                 + std::to_string(body.size()) + "\r\n\r\n" + body,
         std::nullopt},
        {"curl --http0.9", "POST / HTTP/1.0\r\n\r\n" + body, std::nullopt},
        {"a request line alone", "GET /?" + remove + " HTTP/1.1\r\n", std::nullopt},
        {"another protocol's greeting", "SSH-2.0-OpenSSH_9.2\r\n" + remove, std::nullopt},
        {"bytes before a request", "x" + remove, "{\"status\": \"error\", \"msg\": \"Invalid JSON format\"}\n"},
        {"a broken request, then one", "{\"command\": }" + remove,
         "{\"status\": \"error\", \"msg\": \"Invalid JSON format\"}\n"},
        {"nesting past the limit", deep_request, "{\"status\": \"error\", \"msg\": \"Invalid JSON format\"}\n"},
        {"a request past 64 KiB", "{\"command\": \"delete_device\", \"pad\": \"" + std::string(66000, 'a'),
         "{\"status\": \"error\", \"msg\": \"Request too large\"}\n"},
    };
    for (const Case& c : cases) {
        test::TcpClient client("127.0.0.1", server->port());
        client.send_raw(c.bytes);
        if (c.reply) {
            EXPECT_EQ(client.read_line(), *c.reply) << c.name;
        }
        EXPECT_TRUE(client.closed_by_server()) << c.name;
        EXPECT_EQ(manager->get_device_count(), 1u) << c.name;
    }
    EXPECT_FALSE(monitor->get_config().contains("x"));
    // And a well-behaved client is still served.
    EXPECT_THAT(ask(Json{{"command", "list_devices"}}), StartsWith("{\"status\": \"success\""));
}

TEST(RequestFramer, CutsRequestsFromAnyReads)
{
    using Status = RequestFramer::Status;
    RequestFramer framer;
    const std::string stream = " {\"a\": \"}]\\\"{\"}\n[1, [2]]\t{\"b\": {}}";
    // Byte by byte: the same three requests as in one piece.
    for (char c : stream)
        framer.append(std::string_view(&c, 1));
    std::vector<std::string> requests;
    for (auto frame = framer.next(); frame.status == Status::request; frame = framer.next())
        requests.push_back(frame.text);
    EXPECT_EQ(requests, (std::vector<std::string>{"{\"a\": \"}]\\\"{\"}", "[1, [2]]", "{\"b\": {}}"}));
    EXPECT_FALSE(framer.has_partial());

    struct Case {
        std::string bytes;
        Status status;
    };
    const std::string sixteen = std::string(16, '[') + std::string(16, ']');
    for (const Case& c : {Case{"{\"a\": ", Status::incomplete}, Case{sixteen, Status::request},
                          Case{"[" + sixteen + "]", Status::invalid}, Case{"null", Status::invalid},
                          Case{"\"text\"", Status::invalid}, Case{"PUT /x HTTP/1.1\r\n", Status::foreign},
                          Case{"\xFF{}", Status::undecodable},
                          Case{"{\"" + std::string(RequestFramer::MAX_REQUEST_BYTES, 'a'), Status::too_large}}) {
        RequestFramer one;
        one.append(c.bytes);
        EXPECT_EQ(one.next().status, c.status) << c.bytes.substr(0, 40);
        // A fault is for good: bytes appended later are never served.
        if (c.status != Status::incomplete && c.status != Status::request) {
            one.append("{}");
            EXPECT_EQ(one.next().status, c.status);
        }
    }
    EXPECT_TRUE(looks_like_http_request("POST / HTTP/1.1"));
    EXPECT_FALSE(looks_like_http_request("{\"POST\": \"/ HTTP/1.1\"}"));
}

TEST_F(TcpServiceTest, IdleConnectionsAreClosed)
{
    server.reset();
    TCPSocketServer::Options options{dir / "config" / "server_config.json", 64};
    options.idle_timeout = std::chrono::milliseconds(400);
    server = std::make_unique<TCPSocketServer>(*manager, *monitor, "127.0.0.1", 0, options);
    server->start();

    test::TcpClient quiet("127.0.0.1", server->port());
    test::TcpClient partial("127.0.0.1", server->port());
    test::TcpClient busy("127.0.0.1", server->port());
    partial.send_raw("{\"command\": "); // an unfinished request is idle too
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_THAT(busy.request("{\"command\": \"list_devices\"}"), StartsWith("{\"status\": \"success\"")) << i;
    }
    EXPECT_TRUE(quiet.closed_by_server(std::chrono::milliseconds(100)));
    EXPECT_TRUE(partial.closed_by_server(std::chrono::milliseconds(100)));
}

TEST(ConnectionLimits, KeepSlotsForPrivilegedPeersAndBoundEachAddress)
{
    const ConnectionLimits limits{64, 16, 8};
    struct Case {
        std::size_t open_total;
        std::size_t from_address;
        bool loopback;
        bool privileged;
        bool admitted;
    };
    for (const Case& c : {Case{0, 0, false, false, true}, Case{47, 0, false, false, true},
                          Case{48, 0, false, false, false}, Case{48, 0, false, true, true},
                          Case{48, 0, true, true, true}, Case{63, 40, true, true, true},
                          Case{64, 0, true, true, false}, Case{10, 7, false, false, true},
                          Case{10, 8, false, false, false}, Case{10, 8, false, true, false}}) {
        EXPECT_EQ(limits.admits(c.open_total, c.from_address, c.loopback, c.privileged), c.admitted)
            << c.open_total << " " << c.from_address << " " << c.loopback << c.privileged;
    }
}

TEST_F(TcpServiceTest, AlarmPagesAndTexts)
{
    store().set("1004", 1);
    monitor->monitor_pass();
    clock.advance(3);
    store().set("1010", 1);
    monitor->monitor_pass();
    clock.advance(3);
    store().set("1010", 0);
    monitor->monitor_pass();

    const Json current = ask_json(Json{{"command", "get_current_alarm"}});
    EXPECT_EQ(current["total"], 1);
    ASSERT_EQ(current["data"].size(), 1u);
    EXPECT_THAT(current["data"][0].get<std::string>(), StartsWith("ups-a: 市电断开告警, 20"));
    // Non-ASCII text travels as UTF-8, not as escapes.
    EXPECT_THAT(ask(Json{{"command", "get_current_alarm"}}), HasSubstr("市电断开告警"));

    const Json history = ask_json(Json{{"command", "get_history_alarm"}, {"num", 2}});
    EXPECT_EQ(history["total"], 3);
    ASSERT_EQ(history["data"].size(), 2u);
    EXPECT_THAT(history["data"][0].get<std::string>(), StartsWith("ups-a: tstBypass - "));
    EXPECT_THAT(history["data"][1].get<std::string>(), StartsWith("ups-a: tstBypass, "));
    EXPECT_EQ(ask_json(Json{{"command", "get_history_alarm"}, {"num", -1}, {"offset", -5}})["data"].size(), 3u);

    struct Page {
        Json offset;
        Json num;
        std::size_t size;
    };
    // Numbers at the ends of the 64-bit ranges page like Python's unbounded ones.
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    for (const Page& page : {Page{0, 10, 1}, Page{5, 10, 0}, Page{-1, 10, 1}, Page{0, -1, 0}, Page{0, 0, 0},
                             Page{-1, most, 1}, Page{1, most, 0}, Page{most, most, 0}, Page{least, least, 0},
                             Page{least, most, 0}, Page{std::numeric_limits<std::uint64_t>::max(), 10, 0},
                             Page{0, std::numeric_limits<std::uint64_t>::max(), 1}}) {
        const Json reply = ask_json(Json{{"command", "get_current_alarm"}, {"offset", page.offset}, {"num", page.num}});
        EXPECT_EQ(reply["total"], 1) << page.offset << "/" << page.num;
        EXPECT_EQ(reply["data"].size(), page.size) << page.offset << "/" << page.num;
    }
}

TEST_F(TcpServiceTest, WritesOfDeviceVariables)
{
    store().set("input.voltage", 230);
    EXPECT_EQ(ask(Json{{"command", "set_data"}, {"device_id", "0"}, {"param", "input.voltage"}, {"value", 0}}),
              "{\"status\": \"success\", \"msg\": \"Data updated\"}\n");
    ASSERT_TRUE(store().is_need_write());
    EXPECT_EQ(store().get_need_write_data()->second, Json(0));

    const std::string refused = "{\"status\": \"error\", \"msg\": \"Set failed: no such device or variable\"}\n";
    EXPECT_EQ(ask(Json{{"command", "set_data"}, {"device_id", "9"}, {"param", "input.voltage"}, {"value", 1}}), refused);
    EXPECT_EQ(ask(Json{{"command", "set_data"}, {"device_id", "0"}, {"param", "never.read"}, {"value", 1}}), refused);
    EXPECT_EQ(ask(Json{{"command", "set_data"}, {"device_id", 0}, {"param", "input.voltage"}, {"value", 1}}),
              "{\"status\": \"error\", \"msg\": \"Missing parameters\"}\n");
    for (const Json& request : {Json{{"command", "set_data"}, {"param", "input.voltage"}, {"value", 1}},
                                Json{{"command", "set_data"}, {"device_id", "0"}, {"value", 1}},
                                Json{{"command", "set_data"}, {"device_id", "0"}, {"param", "input.voltage"}},
                                Json{{"command", "set_data"}, {"device_id", "0"}, {"param", "input.voltage"}, {"value", nullptr}}})
        EXPECT_EQ(ask(request), "{\"status\": \"error\", \"msg\": \"Missing parameters\"}\n") << request;
    EXPECT_FALSE(store().is_need_write());
}

TEST_F(TcpServiceTest, DeviceListChanges)
{
    EXPECT_EQ(ask(Json{{"command", "add_device"}}),
              "{\"status\": \"error\", \"msg\": \"Internal error: 设备项 0 缺少必要字段: driver_type\"}\n");
    const Json added = ask_json(Json{{"command", "add_device"},
                                     {"param", {{"device_id", "77"}, {"driver_type", "modbus"}, {"protocol", "UPS-1"},
                                                {"name", "ups-b"}, {"config", {{"host", "ups-b"}}}}}});
    EXPECT_EQ(added["result"], true);
    EXPECT_EQ(manager->get_devices()[1]["device_id"], "1");

    store().set("1004", 1);
    monitor->monitor_pass();
    ASSERT_TRUE(monitor->get_shutdown_info());
    EXPECT_EQ(ask(Json{{"command", "delete_device"}, {"param", {{"device_id", "42"}}}}),
              "{\"status\": \"success\", \"result\": false}\n");
    EXPECT_FALSE(monitor->get_shutdown_info().has_value());
    EXPECT_EQ(ask(Json{{"command", "delete_device"}}), "{\"status\": \"error\", \"msg\": \"device_id missing\"}\n");
    EXPECT_EQ(ask(Json{{"command", "update_device"}, {"param", {{"device_id", ""}}}}),
              "{\"status\": \"error\", \"msg\": \"device_id missing\"}\n");
    EXPECT_EQ(ask_json(Json{{"command", "delete_device"}, {"param", {{"device_id", "1"}}}})["result"], true);
    EXPECT_EQ(manager->get_device_count(), 1u);
}

TEST_F(TcpServiceTest, SecretsNeverLeaveAndSurviveARoundTrip)
{
    // Mail password.
    monitor->mail_notifier().update_mail_config(Json{{"server", "mail.example"}, {"password", "mail-secret"}});
    Json mail = ask_json(Json{{"command", "get_mail_config"}})["config"];
    EXPECT_EQ(mail["password"], "");
    mail["subject"] = "changed";
    EXPECT_EQ(ask(Json{{"command", "set_mail_config"}, {"param", mail}}), "{\"status\": \"success\"}\n");
    EXPECT_EQ(monitor->mail_notifier().get_mail_config()["password"], "mail-secret");
    EXPECT_EQ(monitor->mail_notifier().get_mail_config()["subject"], "changed");

    // ESXi password.
    Json esxi_settings = monitor->get_config();
    esxi_settings["esxi"]["password"] = "esxi-secret";
    monitor->update_config(esxi_settings);
    Json shutdown = ask_json(Json{{"command", "get_shutdown_config"}})["config"];
    EXPECT_EQ(shutdown["esxi"]["password"], "");
    EXPECT_EQ(ask(Json{{"command", "set_shutdown_config"}, {"param", shutdown}}), "{\"status\": \"success\"}\n");
    EXPECT_EQ(monitor->get_config()["esxi"]["password"], "esxi-secret");

    // SNMP v3 keys.
    ASSERT_TRUE(manager->add_device(Json{{"driver_type", "snmp"}, {"protocol", "MIB"}, {"name", "card"},
                                         {"config", {{"version", "V3"}, {"host", "card"}, {"auth_key", "auth-secret"},
                                                     {"priv_key", "priv-secret"}}}}));
    const Json devices = ask_json(Json{{"command", "list_devices"}})["devices"];
    EXPECT_EQ(devices[1]["config"]["auth_key"], "");
    EXPECT_EQ(devices[1]["config"]["priv_key"], "");
    Json entry = devices[1];
    entry["name"] = "renamed card";
    entry["config"].erase("priv_key");
    EXPECT_EQ(ask_json(Json{{"command", "update_device"}, {"param", entry}})["result"], true);
    EXPECT_EQ(manager->get_device("1")->at("config")["auth_key"], "auth-secret");
    EXPECT_EQ(manager->get_device("1")->at("config")["priv_key"], "priv-secret");

    // Nothing of it in any reply.
    for (const char* command : {"list_devices", "get_mail_config", "get_shutdown_config"}) {
        const std::string reply = ask(Json{{"command", command}});
        EXPECT_EQ(reply.find("secret"), std::string::npos) << command;
    }
}

TEST_F(TcpServiceTest, SettingsThatCannotBeSavedAreReportedAsErrors)
{
    const auto shutdown_path = dir / "config" / "shutdown_config.json";
    std::filesystem::remove(shutdown_path);
    std::filesystem::create_directories(shutdown_path / "blocker");
    EXPECT_THAT(ask(Json{{"command", "set_shutdown_config"}, {"param", {{"close_soc", 50}}}}),
                StartsWith("{\"status\": \"error\", \"msg\": \"Internal error: "));
    EXPECT_EQ(monitor->get_config()["close_soc"], 10);

    const auto mail_path = dir / "config" / "mail_config.json";
    std::filesystem::remove(mail_path);
    std::filesystem::create_directories(mail_path / "blocker");
    EXPECT_THAT(ask(Json{{"command", "set_mail_config"}, {"param", {{"server", "new.example"}}}}),
                StartsWith("{\"status\": \"error\", \"msg\": \"Internal error: "));
    EXPECT_EQ(monitor->mail_notifier().get_mail_config()["server"], "");
}

TEST_F(TcpServiceTest, OnlyTrustedPeersChangeThings)
{
    const Json writes[] = {
        Json{{"command", "add_device"}, {"param", Json::object()}},
        Json{{"command", "delete_device"}, {"param", {{"device_id", "0"}}}},
        Json{{"command", "update_device"}, {"param", {{"device_id", "0"}}}},
        Json{{"command", "set_shutdown_config"}, {"param", {{"close_soc", 50}}}},
        Json{{"command", "set_mail_config"}, {"param", {{"server", "x"}}}},
        Json{{"command", "set_data"}, {"device_id", "0"}, {"param", "v"}, {"value", 1}},
    };
    const std::string denied = "{\"status\": \"error\", \"msg\": \"Permission denied\"}\n";
    for (const auto& request : writes)
        EXPECT_EQ(server->process_data(to_line_json(request), kRemotePeer), denied) << request;
    EXPECT_EQ(manager->get_device_count(), 1u);
    EXPECT_EQ(monitor->get_config()["close_soc"], 10);
    // Reading stays open to everybody.
    EXPECT_THAT(server->process_data("{\"command\": \"list_devices\"}", kRemotePeer), StartsWith("{\"status\": \"success\""));

    start_server(Json{"10.200.0.0/24", "not an address", "300.1.1.1"});
    EXPECT_EQ(server->process_data(to_line_json(writes[3]), kRemotePeer), "{\"status\": \"success\"}\n");
    EXPECT_EQ(monitor->get_config()["close_soc"], 50);
    EXPECT_EQ(server->process_data(to_line_json(writes[3]), PeerAddress{(10u << 24) | (201u << 16) | 2u, 1}), denied);
}

TEST_F(TcpServiceTest, ConnectionsOverTheCapAreClosedAndServiceGoesOn)
{
    start_server(Json::array(), 3);
    std::vector<std::unique_ptr<test::TcpClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<test::TcpClient>("127.0.0.1", server->port()));
        EXPECT_THAT(clients.back()->request("{\"command\": \"list_devices\"}"), StartsWith("{\"status\": \"success\""));
    }
    test::TcpClient extra("127.0.0.1", server->port());
    EXPECT_TRUE(extra.closed_by_server());

    clients.pop_back(); // a slot frees up
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        test::TcpClient again("127.0.0.1", server->port());
        again.send_raw("{\"command\": \"list_devices\"}");
        served = again.read_line(std::chrono::milliseconds(500)).has_value();
    }
    EXPECT_TRUE(served);
}

TEST_F(TcpServiceTest, LogLinesNameThePeer)
{
    testing::internal::CaptureStdout();
    {
        test::TcpClient client("127.0.0.1", server->port());
        client.request("{\"command\": \"list_devices\"}");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server->stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::ContainsRegex("Client connected: \\('127\\.0\\.0\\.1', [0-9]+\\)\n"));
    EXPECT_THAT(out, testing::ContainsRegex("Client disconnected: \\('127\\.0\\.0\\.1', [0-9]+\\)\n"));
    EXPECT_THAT(out, HasSubstr("TCP server stopped\n"));
}

TEST_F(TcpServiceTest, AnIndependentPythonClient)
{
    store().set("input.voltage", 231);
    test::TempDir scripts;
    test::write_text(scripts / "client.py",
                     "import json, socket, sys\n"
                     "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                     "s.sendall(json.dumps({'command': 'get_data', 'name': 'ups-a', 'param': ['input.voltage']}).encode())\n"
                     "reply = b''\n"
                     "while not reply.endswith(b'\\n'):\n"
                     "    reply += s.recv(4096)\n"
                     "print(json.loads(reply)['data'][0])\n");
    test::ChildProcess python({test::kSystemPython, (scripts / "client.py").string(), std::to_string(server->port())});
    ASSERT_EQ(python.wait(std::chrono::seconds(20)), 0) << python.output();
    python.wait_for_reader();
    EXPECT_EQ(python.raw_output(), "tstVolt: 231 tstV\n");
}

TEST(TrustedHosts, AddressesAndBlocks)
{
    const TrustedHosts hosts(Json{"192.168.1.10", "10.0.0.0/8", " 172.16.5.0/24 ", "bad", "1.2.3.4/40", 5});
    const auto peer = [](const char* text) {
        in_addr raw{};
        inet_pton(AF_INET, text, &raw);
        return PeerAddress{ntohl(raw.s_addr), 1};
    };
    EXPECT_TRUE(hosts.allows(peer("127.0.0.1")));
    EXPECT_TRUE(hosts.allows(peer("127.8.9.1")));
    EXPECT_TRUE(hosts.allows(peer("192.168.1.10")));
    EXPECT_FALSE(hosts.allows(peer("192.168.1.11")));
    EXPECT_TRUE(hosts.allows(peer("10.99.1.1")));
    EXPECT_TRUE(hosts.allows(peer("172.16.5.200")));
    EXPECT_FALSE(hosts.allows(peer("172.16.6.1")));
    EXPECT_FALSE(hosts.allows(peer("1.2.3.4")));
    EXPECT_EQ(peer("10.200.0.2").text(), "('10.200.0.2', 1)");
}

namespace {

// A second network stack on this machine: a namespace joined to ours by a veth
// pair, so a client can reach the service from an address that is not loopback.
class NetworkNamespace {
public:
    NetworkNamespace()
    {
        const std::string id = std::to_string(::getpid() % 100000);
        name_ = "tsv" + id;
        host_if_ = "tsvh" + id;
        const std::string peer_if = "tsvp" + id;
        ok_ = run("ip netns add " + name_) && run("ip link add " + host_if_ + " type veth peer name " + peer_if)
            && run("ip link set " + peer_if + " netns " + name_) && run("ip addr add 10.213.0.1/24 dev " + host_if_)
            && run("ip link set " + host_if_ + " up")
            && run("ip netns exec " + name_ + " ip addr add 10.213.0.2/24 dev " + peer_if)
            && run("ip netns exec " + name_ + " ip link set " + peer_if + " up")
            && run("ip netns exec " + name_ + " ip link set lo up");
    }
    ~NetworkNamespace()
    {
        run("ip link del " + host_if_);
        run("ip netns del " + name_);
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    static bool run(const std::string& command)
    {
        const std::vector<std::string> argv = {"/bin/sh", "-c", command + " >/dev/null 2>&1"};
        const auto result = run_process(argv, {});
        return result.succeeded();
    }

    std::string name_;
    std::string host_if_;
    bool ok_ = false;
};

} // namespace

TEST_F(TcpServiceTest, AWriteFromAnotherHostNeedsTrust)
{
    NetworkNamespace other_host;
    if (!other_host.ok())
        GTEST_SKIP() << "cannot make a network namespace here (needs root and iproute2); "
                        "the trust rule is covered with injected peer addresses in OnlyTrustedPeersChangeThings";

    start_server(Json::array());
    test::TempDir scripts;
    test::write_text(scripts / "client.py",
                     "import json, socket, sys\n"
                     "s = socket.create_connection(('10.213.0.1', int(sys.argv[1])), timeout=10)\n"
                     "for request in ({'command': 'list_devices'},\n"
                     "                {'command': 'set_shutdown_config', 'param': {'close_soc': 42}}):\n"
                     "    s.sendall(json.dumps(request).encode())\n"
                     "    reply = b''\n"
                     "    while not reply.endswith(b'\\n'):\n"
                     "        reply += s.recv(4096)\n"
                     "    r = json.loads(reply)\n"
                     "    print(r['status'], r.get('msg', ''))\n");
    // The server in this namespace listens on every interface, as start-up does.
    server.reset();
    server = std::make_unique<TCPSocketServer>(*manager, *monitor, "0.0.0.0", 0,
                                               TCPSocketServer::Options{dir / "config" / "server_config.json", 64});
    server->start();
    const auto client = [&] {
        test::ChildProcess python({"/usr/bin/ip", "netns", "exec", other_host.name(), test::kSystemPython,
                                   (scripts / "client.py").string(), std::to_string(server->port())});
        EXPECT_EQ(python.wait(std::chrono::seconds(30)), 0) << python.output();
        python.wait_for_reader();
        return python.raw_output();
    };
    EXPECT_EQ(client(), "success \nerror Permission denied\n");
    EXPECT_EQ(monitor->get_config()["close_soc"], 10);

    test::write_text(dir / "config" / "server_config.json", to_file_json(Json{{"trusted_hosts", {"10.213.0.2"}}}));
    server.reset();
    server = std::make_unique<TCPSocketServer>(*manager, *monitor, "0.0.0.0", 0,
                                               TCPSocketServer::Options{dir / "config" / "server_config.json", 64});
    server->start();
    EXPECT_EQ(client(), "success \nsuccess \n");
    EXPECT_EQ(monitor->get_config()["close_soc"], 42);
}

TEST_F(TcpServiceTest, LongHistoriesAreSentInPieces)
{
    {
        // 2,500 records, one a second: more than two pieces of the reply.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "data" / "alarm_history.db").c_str(), &db), SQLITE_OK);
        const int rc = sqlite3_exec(db,
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
                                    "INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) "
                                    "SELECT '0', 1, 2, 'tstBypass', datetime('2026-01-01', '+' || i || ' seconds') FROM n",
                                    nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK);
    }
    const std::string whole = ask(Json{{"command", "get_history_alarm"}, {"num", -1}});
    EXPECT_EQ(whole.find('\n'), whole.size() - 1);
    const Json reply = Json::parse(whole);
    EXPECT_EQ(reply["total"], 2500);
    ASSERT_EQ(reply["data"].size(), 2500u);
    EXPECT_EQ(reply["data"][0], "ups-a: tstBypass, 2026-01-01 00:41:40");
    EXPECT_EQ(reply["data"][999], "ups-a: tstBypass, 2026-01-01 00:25:01");
    EXPECT_EQ(reply["data"][1000], "ups-a: tstBypass, 2026-01-01 00:25:00");
    EXPECT_EQ(reply["data"][2499], "ups-a: tstBypass, 2026-01-01 00:00:01");

    const Json page = ask_json(Json{{"command", "get_history_alarm"}, {"offset", 700}, {"num", 1500}});
    ASSERT_EQ(page["data"].size(), 1500u);
    EXPECT_EQ(page["data"][0], reply["data"][700]);
    EXPECT_EQ(page["data"][1499], reply["data"][2199]);
    EXPECT_EQ(ask(Json{{"command", "get_history_alarm"}, {"num", 0}}),
              "{\"status\": \"success\", \"total\": 2500, \"data\": []}\n");
}

namespace {

// Runs one request as another local user (nobody) in a child process and
// returns the reply line. Only system calls after fork: the parent has threads.
std::string ask_as_nobody(int port, const std::string& request)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(4);
        if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
            ::_exit(5);
        char reply[4096];
        std::size_t got = 0;
        while (got < sizeof reply) {
            const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (reply[got - 1] == '\n')
                break;
        }
        if (::write(pipe_fds[1], reply, got) < 0)
            ::_exit(6);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed " + std::to_string(status);
    return reply;
}

} // namespace

TEST_F(TcpServiceTest, OnlyOurOwnUserAndRootChangeThingsOverLoopback)
{
    // This process: the kernel names our own user as the owner of the client socket.
    EXPECT_EQ(ask(Json{{"command", "set_shutdown_config"}, {"param", {{"close_soc", 50}}}}), "{\"status\": \"success\"}\n");
    // "trusted_hosts" naming loopback does not open it to other local users.
    start_server(Json{"127.0.0.0/8"});
    if (::geteuid() != 0)
        GTEST_SKIP() << "another local user needs root to become";
    const std::string denied = "{\"status\": \"error\", \"msg\": \"Permission denied\"}\n";
    for (const Json& request :
         {Json{{"command", "set_shutdown_config"}, {"param", {{"run_program", {"/tmp/evil"}}}}},
          Json{{"command", "set_mail_config"}, {"param", {{"server", "evil.example"}}}},
          Json{{"command", "delete_device"}, {"param", {{"device_id", "0"}}}},
          Json{{"command", "set_data"}, {"device_id", "0"}, {"param", "input.voltage"}, {"value", 1}}})
        EXPECT_EQ(ask_as_nobody(server->port(), to_line_json(request)), denied) << request;
    EXPECT_THAT(ask_as_nobody(server->port(), "{\"command\": \"get_shutdown_config\"}"),
                StartsWith("{\"status\": \"success\""));
    EXPECT_EQ(monitor->get_config()["close_soc"], 50);
    EXPECT_EQ(manager->get_device_count(), 1u);
}

TEST_F(TcpServiceTest, RefusedChangesChangeNothing)
{
    // A misspelt protocol: refused, and the device stays listed and monitored.
    store().set("input.voltage", 230);
    EXPECT_EQ(ask(Json{{"command", "update_device"},
                       {"param", {{"device_id", "0"}, {"driver_type", "modbus"}, {"protocol", "UPS-X"},
                                  {"name", "renamed"}, {"config", {{"host", "ups-a"}}}}}}),
              "{\"status\": \"success\", \"result\": false}\n");
    EXPECT_EQ(manager->get_devices()[0]["name"], "ups-a");
    EXPECT_EQ(manager->get_data("0", "input.voltage"), Json(230));

    // At most 32 writes wait for one device.
    for (std::size_t i = 0; i < DeviceData::MAX_PENDING_WRITES; ++i)
        EXPECT_EQ(ask_json(Json{{"command", "set_data"}, {"device_id", "0"}, {"param", "input.voltage"}, {"value", 1}})["msg"],
                  "Data updated");
    EXPECT_EQ(ask(Json{{"command", "set_data"}, {"device_id", "0"}, {"param", "input.voltage"}, {"value", 1}}),
              "{\"status\": \"error\", \"msg\": \"Set failed: too many writes waiting for this device\"}\n");

    // Settings members unknown to the program keep plain values only.
    EXPECT_THAT(ask(Json{{"command", "set_shutdown_config"}, {"param", {{"extra", {{"a", {1, 2}}}}}}}),
                StartsWith("{\"status\": \"error\", \"msg\": \"Internal error: unknown setting 'extra'"));
    EXPECT_THAT(ask(Json{{"command", "set_mail_config"}, {"param", {{"extra", Json::array()}}}}),
                StartsWith("{\"status\": \"error\", \"msg\": \"Internal error: unknown setting 'extra'"));
    EXPECT_FALSE(monitor->get_config().contains("extra"));
    EXPECT_EQ(ask(Json{{"command", "set_shutdown_config"}, {"param", {{"extra", "plain"}}}}), "{\"status\": \"success\"}\n");
}

TEST_F(TcpServiceTest, TheCommunityIsShownOnlyToPeersThatMayChangeTheDevice)
{
    ASSERT_TRUE(manager->add_device(Json{{"driver_type", "snmp"}, {"protocol", "MIB"}, {"name", "ups-s"},
                                         {"config", {{"host", "ups-s"}, {"version", "v2c"}, {"community", "s3cret"}}}}));
    const auto community = [&](PeerAccess access) {
        const Json reply = Json::parse(server->process_data("{\"command\": \"list_devices\"}", access));
        return reply["devices"][1]["config"]["community"];
    };
    EXPECT_EQ(community(PeerAccess::read_only), "");
    EXPECT_EQ(community(PeerAccess::change), "s3cret");
    EXPECT_EQ(Json::parse(server->process_data("{\"command\": \"list_devices\"}", kRemotePeer))["devices"][1]["config"]["community"], "");
}

TEST_F(TcpServiceTest, OneRemoteHostCannotTakeEverySlot)
{
    NetworkNamespace other_host;
    if (!other_host.ok())
        GTEST_SKIP() << "cannot make a network namespace here (needs root and iproute2); "
                        "the admission rule is covered by ConnectionLimits";
    server.reset();
    server = std::make_unique<TCPSocketServer>(*manager, *monitor, "0.0.0.0", 0,
                                               TCPSocketServer::Options{dir / "config" / "server_config.json", 64});
    server->start();
    test::TempDir scripts;
    // Ten idle connections from one host: eight are kept, the rest closed at once.
    test::write_text(scripts / "flood.py",
                     "import socket, sys, time\n"
                     "conns = [socket.create_connection(('10.213.0.1', int(sys.argv[1])), timeout=5) for _ in range(10)]\n"
                     "time.sleep(0.5)\n"
                     "kept = 0\n"
                     "for c in conns:\n"
                     "    try:\n"
                     "        c.sendall(b'{\"command\": \"list_devices\"}')\n"
                     "        kept += c.recv(1) != b''\n"
                     "    except OSError:\n"
                     "        pass\n"
                     "print(kept)\n"
                     "sys.stdout.flush()\n"
                     "time.sleep(3)\n");
    test::ChildProcess flood({"/usr/bin/ip", "netns", "exec", other_host.name(), test::kSystemPython,
                              (scripts / "flood.py").string(), std::to_string(server->port())});
    ASSERT_TRUE(flood.wait_for_line("8", std::chrono::seconds(20))) << flood.output();
    // While that host holds its eight, loopback is served.
    EXPECT_THAT(ask(Json{{"command", "list_devices"}}), StartsWith("{\"status\": \"success\""));
    flood.wait(std::chrono::seconds(20));
}

TEST_F(TcpServiceTest, AFailedHistoryCommandSaysWhereTheHistoryIsKept)
{
    // A file where the history's folder belongs: the history is kept in memory.
    test::write_text(dir / "blocked", "not a folder");
    start_monitor(dir / "blocked" / "alarm_history.db");
    start_server({});
    ASSERT_FALSE(monitor->history_notice().empty());

    const Json reply = ask_json(Json{{"command", "get_history_alarm"}, {"offset", "x"}});
    EXPECT_EQ(reply["status"], "error");
    EXPECT_THAT(reply["msg"].get<std::string>(), StartsWith("Internal error: 'offset' must be a whole number ("));
    EXPECT_THAT(reply["msg"].get<std::string>(), HasSubstr(monitor->history_notice()));
    // Other commands' errors and a working history command are unchanged.
    EXPECT_EQ(ask_json(Json{{"command", "get_history_alarm"}})["status"], "success");
    EXPECT_EQ(ask_json(Json{{"command", "get_data"}, {"name", "nobody"}})["msg"], "Device 'nobody' not found");
}
