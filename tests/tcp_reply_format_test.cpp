// The command service's replies byte for byte, as a client program reads them:
// one line, ", " and ": " separators, members in their fixed order, non-ASCII
// text as itself; and how requests are framed across reads.

#include <chrono>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "server/tcp_socket_server.h"
#include "support/recording_runner.h"
#include "support/scripted_driver.h"
#include "support/sealed_monitor_options.h"
#include "support/tcp_client.h"
#include "support/test_env.h"

using namespace tessivar;

namespace {

const char* const kProtocols = R"({"proto_list": [
    {"name": "UPS-1", "input_output": "1-1", "config": {
        "input.voltage": {"strNameKey": "tstVolt", "strUnitKey": "tstV"},
        "1004": {"strNameKey": "市电断开告警", "alevel": 4}
    }}
]})";

// text as a regular expression that matches only itself.
std::string literal(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

class TcpReplyFormatTest : public testing::Test {
protected:
    void SetUp() override
    {
        test::write_text(protocols / "protocol_modbus.json", kProtocols);
        test::write_text(protocols / "protocol_snmp.json", kProtocols);
        test::write_text(protocols / "protocol_hid.json", R"({"proto_list": []})");
        manager = std::make_unique<DeviceManager>(dir / "config" / "devices_list.json",
                                                  DeviceManager::Options{clock.function(), protocols.path()});
        ASSERT_TRUE(manager->add_device(Json{{"driver_type", "modbus"}, {"protocol", "UPS-1"}, {"name", "ups-ä"},
                                             {"config", {{"host", "ups-a"}}}}));
        DataMonitor::Options options = test::sealed_monitor_options(dir / "config", dir / "data" / "alarm_history.db");
        options.monotonic_clock = clock.function();
        options.sleep = [](std::chrono::milliseconds) {};
        monitor = std::make_unique<DataMonitor>(*manager, options);
        test::write_text(dir / "config" / "server_config.json", to_file_json(Json{{"trusted_hosts", Json::array()}}));
        server = std::make_unique<TCPSocketServer>(*manager, *monitor, "127.0.0.1", 0,
                                                   TCPSocketServer::Options{dir / "config" / "server_config.json", 64});
        server->start();
    }

    std::string ask(const std::string& request)
    {
        test::TcpClient client("127.0.0.1", server->port());
        return client.request(request);
    }

    DeviceData& store() { return *scripted.state("ups-a")->store.load(); }

    test::TempDir dir;
    test::TempDir protocols{"protocols"};
    test::ScopedScriptedDriver scripted;
    test::ManualClock clock;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<DataMonitor> monitor;
    std::unique_ptr<TCPSocketServer> server;
};

} // namespace

TEST_F(TcpReplyFormatTest, RepliesAreExactLines)
{
    store().set("input.voltage", 230);
    store().set("1004", 1);
    monitor->monitor_pass();

    // A time text as stored: local time, the fraction only when not zero.
    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?)";
    struct Case {
        const char* request;
        std::string reply; // a regular expression for the whole reply
    };
    const Case cases[] = {
        {R"({"command": "list_devices"})",
         literal(R"({"status": "success", "devices": [{"driver_type": "modbus", "protocol": "UPS-1", "name": "ups-ä", )"
                 R"("config": {"host": "ups-a"}, "device_id": "0", "input_output": "1-1"}]})" "\n")},
        {R"({"command": "get_data", "name": "ups-ä", "param": ["input.voltage"]})",
         literal(R"({"status": "success", "name": "ups-ä", "param": ["input.voltage"], "data": ["tstVolt: 230 tstV"]})"
                 "\n")},
        {R"({"command": "get_current_alarm"})",
         literal(R"({"status": "success", "total": 1, "data": ["ups-ä: 市电断开告警, )") + time + literal(R"("]})" "\n")},
        {R"({"command": "get_history_alarm", "num": 1})",
         literal(R"({"status": "success", "total": 1, "data": ["ups-ä: 市电断开告警, )") + time + literal(R"("]})" "\n")},
        {R"({"command": "get_mail_config"})",
         literal(R"({"status": "success", "config": {"enabled": false, "server": "", "port": 25, "type": "NULL", )"
                 R"("account": "", "password": "", "from_addr": "", "sender_name": "", "receiver": [], "subject": ""}})"
                 "\n")},
        {R"({"command": "get_shutdown_config"})",
         literal(R"({"status": "success", "config": {"close_way": 1, "mains_dis_wait_time": 10, )"
                 R"("battery_low_wait_time": 5, "close_soc": 10, "run_program": [""], "program_max_run_time": 15, )"
                 R"("alarm_interval": 5, "alarm_enabled": true, "esxi": {"enabled": false, "host": "", "username": "", )"
                 R"("password": "", "run_mode": "external", "agent_vm_name": "", "close_way": "shutdown", )"
                 R"("vm_shutdown_order": [], "graceful_timeout": 180, "force_timeout": 120}}})" "\n")},
        {R"({"command": "get_data", "name": "市"})", literal(R"({"status": "error", "msg": "Device '市' not found"})" "\n")},
    };
    for (const auto& c : cases) {
        const std::string reply = ask(c.request);
        EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << c.request << "\n" << reply;
    }
}

TEST_F(TcpReplyFormatTest, RequestsAreFramedAcrossReads)
{
    // A request is one complete JSON value however the stream was cut into
    // reads: a request split over two reads, even inside a character, is served
    // once, and two requests in one read get two replies.
    const std::string not_found = "{\"status\": \"error\", \"msg\": \"Device '市' not found\"}\n";
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> replies;
    };
    const Case cases[] = {
        {"whole", {R"({"command": "get_data", "name": "市"})"}, {not_found}},
        {"split in a member name", {R"({"command": "get_)", R"(data", "name": "市"})"}, {not_found}},
        {"split inside a character", {"{\"command\": \"get_data\", \"name\": \"\xE5\xB8", "\x82\"}"},
         {not_found}},
        {"two in one read", {R"({"command": "get_data", "name": "市"}{"command": "get_data", "name": "市"})"},
         {not_found, not_found}},
    };
    for (const auto& c : cases) {
        test::TcpClient client("127.0.0.1", server->port());
        for (const auto& read : c.reads) {
            client.send_raw(read);
            // Let each piece arrive as a read of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (std::size_t i = 0; i < c.replies.size(); ++i)
            EXPECT_EQ(client.read_line().value_or("(no reply)"), c.replies[i]) << c.name << " reply " << i;
    }
}
