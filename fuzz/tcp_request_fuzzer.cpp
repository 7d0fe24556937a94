// The TCP command service's request handler (TCPSocketServer::process_data), on a
// device manager and data monitor that every input finds in the same state, built
// from the same files: two devices with values and alarms, alarm history, mail and shutdown
// settings, secrets in the (in-memory) credential store. Nothing outside can be
// reached: the drivers have no transport, the runner, terminal note, ESXi step
// and auto-saver are stand-ins, and the server never opens a socket.
//
// After requests that could change something, one monitoring pass runs on what
// they left.
//
// Input: byte streams separated by NUL bytes (at most four), each cut into
// requests by the connection's framer after arriving in two reads. A request starting with
// byte 1 comes from an untrusted remote peer, with byte 2 from a trusted remote
// peer (the byte is dropped); any other request comes from loopback.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_monitor.h"
#include "device_manager.h"
#include "server/request_framer.h"
#include "server/tcp_socket_server.h"
#include "support/fuzz_core.h"
#include "support/fuzz_support.h"
#include "utils/credential_store.h"
#include "utils/utf8.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

namespace fs = std::filesystem;

const PeerAddress kLoopback{0x7F000001, 40000};
const PeerAddress kUntrusted{(10u << 24) | (200u << 16) | 2u, 40001};
const PeerAddress kTrusted{(192u << 24) | (168u << 16) | (7u << 8) | 9u, 40002};

const char* const kMailPassword = "mail-secret-7f3a";
const char* const kEsxiPassword = "esxi-secret-91c2";
const char* const kAuthKey = "snmp-auth-secret-55d0";
const char* const kPrivKey = "snmp-priv-secret-0b8e";
const char* const kSecrets[] = {kMailPassword, kEsxiPassword, kAuthKey, kPrivKey};

// Commands that change something (and are refused to untrusted peers).
const char* const kWriteCommands[] = {"add_device", "delete_device", "update_device", "set_shutdown_config",
                                      "set_mail_config", "set_data"};

const char* const kSettingsFiles[] = {"devices_list.json", "shutdown_config.json", "mail_config.json",
                                      "server_config.json"};

struct Setup {
    fs::path templates;  // the files every input starts from
    fs::path work;       // the files one input works on
    fs::path protocols;
    fuzz::ScopedIdleDrivers drivers{{DRIVER_TYPE::MODBUS, DRIVER_TYPE::SNMP, DRIVER_TYPE::HID}};
    double clock = 1000;
};

void store_secrets()
{
    fuzz::clear_credentials();
    credential_store().write(credential_entry::kMailPassword, kMailPassword);
    credential_store().write(credential_entry::kEsxiPassword, kEsxiPassword);
    credential_store().write(credential_entry::snmp_key("1", "auth_key"), kAuthKey);
    credential_store().write(credential_entry::snmp_key("1", "priv_key"), kPrivKey);
}

void fill_values(const Setup& setup)
{
    if (DeviceData* a = setup.drivers.store("ups-a")) {
        a->set("input.voltage", 229.5);
        a->set("output.voltage", 230);
        a->set("battery.capacity", 55);
        a->set("supply.source", 1);
        a->set("1004", 1);
        a->set("1010", 0);
        a->set("1016", 1);
    }
    if (DeviceData* b = setup.drivers.store("ups-b")) {
        b->set("input.voltage", 231);
        b->set("battery.capacity", 100);
        b->set("1004", 0);
        b->set("1016", 1);
    }
}

Setup& setup()
{
    static Setup* made = [] {
        auto* s = new Setup;
        s->templates = fuzz::scratch_dir() / "tcp-template";
        s->work = fuzz::scratch_dir() / "tcp";
        s->protocols = fuzz::scratch_dir() / "tcp-protocols";
        // A small table of each kind: the service reads it on many requests.
        fuzz::write_file(s->protocols / "protocol_modbus.json", R"({"proto_list": [
            {"name": "UPS-1", "input_output": "1-1", "config": {
                "input.voltage": {"strNameKey": "strInputVoltage", "strUnitKey": "strUnitV", "rFunc": 4, "rAddr": 0,
                                  "coff": 0.1, "wFunc": 6, "wAddr": 10, "sbit": 0, "ebit": 15},
                "output.voltage": {"strNameKey": "strOutputVoltage", "strUnitKey": "strUnitV", "rFunc": 4, "rAddr": 1},
                "battery.capacity": {"strNameKey": "strBatteryCapacity", "strUnitKey": "strUnitPercent", "rFunc": 4, "rAddr": 2},
                "supply.source": {"strNameKey": "strSupplySource", "rFunc": 4, "rAddr": 3},
                "1004": {"strNameKey": "strAlmMainsFailure", "alevel": 4, "rFunc": 2, "rAddr": 0},
                "1010": {"strNameKey": "strAlmOnBypass", "alevel": 2, "rFunc": 2, "rAddr": 1},
                "1016": {"strNameKey": "strAlmOutputOff", "alevel": 3, "rFunc": 2, "rAddr": 2}}}]})");
        fuzz::write_file(s->protocols / "protocol_snmp.json", R"({"proto_list": [
            {"name": "UPS-MIB", "input_output": "1-1", "config": {
                "input.voltage": {"strNameKey": "strInputVoltage", "strUnitKey": "strUnitV", "oid": "1.3.6.1.2.1.33.1.3.3.1.3.1"},
                "battery.capacity": {"strNameKey": "strBatteryCapacity", "oid": "1.3.6.1.2.1.33.1.2.4.0"},
                "1004": {"strNameKey": "strAlmMainsFailure", "alevel": 4, "oid": "1.3.6.1.2.1.33.1.4.1.0", "map": "5:1"},
                "1016": {"strNameKey": "strAlmOutputOff", "alevel": 3, "oid": "1.3.6.1.2.1.33.1.4.1.0", "map": "1:1"}}}]})");
        fuzz::write_file(s->protocols / "protocol_hid.json", R"({"proto_list": [{"name": "HID-UPS", "config": {
                "battery.capacity": {"strNameKey": "strBatteryCapacity", "rptId": 12, "bytes": 2, "sbit": 0, "ebit": 15}}}]})");

        const fs::path config = s->templates / "config";
        fuzz::write_file(config / "devices_list.json", to_file_json(Json::parse(R"([
            {"device_id": "0", "name": "ups-a", "driver_type": "modbus", "protocol": "UPS-1",
             "config": {"mode": "tcp", "host": "ups-a", "port": 502}},
            {"device_id": "1", "name": "ups-b", "driver_type": "snmp", "protocol": "UPS-MIB",
             "config": {"version": "v3", "host": "ups-b", "port": 161, "username": "monitor",
                        "auth_proto": "SHA-256", "auth_key": "", "priv_proto": "AES-128", "priv_key": ""}}])")));
        Json shutdown = default_shutdown_config();
        shutdown["run_program"] = Json::array({"/opt/tessivar-fuzz/never-run --flag"});
        shutdown["esxi"]["password"] = "";
        fuzz::write_file(config / "shutdown_config.json", to_file_json(shutdown));
        Json mail = AlarmEmailNotifier::default_config();
        mail["enabled"] = true;
        mail["server"] = "mail.invalid";
        mail["account"] = "monitor";
        mail["receiver"] = Json::array({Json{{"email", "ops@example.invalid"}, {"level", 2}}});
        fuzz::write_file(config / "mail_config.json", to_file_json(mail));
        fuzz::write_file(config / "server_config.json", R"({"trusted_hosts": ["192.168.7.0/24"]})");

        // Some history to page through.
        store_secrets();
        DeviceManager manager(config / "devices_list.json", DeviceManager::Options{[s] { return s->clock; }, s->protocols});
        fill_values(*s);
        DataMonitor monitor(manager, fuzz::monitor_options(s->templates, std::make_shared<fuzz::RefusingRunner>(),
                                                           [s] { return s->clock; }));
        monitor.monitor_pass();
        if (DeviceData* a = s->drivers.store("ups-a"))
            a->set("1016", 0);
        monitor.monitor_pass();
        return s;
    }();
    return *made;
}

std::string read_all(const fs::path& path)
{
    std::error_code ec;
    if (!fs::exists(path, ec))
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> settings_files(const Setup& s)
{
    std::vector<std::string> contents;
    for (const char* name : kSettingsFiles)
        contents.push_back(read_all(s.work / "config" / name));
    return contents;
}

void check_reply(const std::string& request, const std::string& reply)
{
    check(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1,
          "a reply that is not exactly one line: " + reply);
    const Json parsed = Json::parse(reply, nullptr, false);
    check(!parsed.is_discarded() && parsed.is_object(), "a reply that is not a JSON object: " + reply);
    const Json status = parsed.value("status", Json());
    check(status == "success" || status == "error", "a reply without a status: " + reply);
    if (status == "error")
        check(parsed.contains("msg") && parsed["msg"].is_string(), "an error without its message: " + reply);
    for (const char* secret : kSecrets) {
        if (request.find(secret) == std::string::npos)
            check(reply.find(secret) == std::string::npos, "a reply shows a secret: " + reply);
    }
}

// The objects one input talks to, built from the template files.
struct Session {
    std::shared_ptr<fuzz::RefusingRunner> runner = std::make_shared<fuzz::RefusingRunner>();
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<DataMonitor> monitor;
    std::unique_ptr<TCPSocketServer> server;

    explicit Session(Setup& s)
    {
        fs::remove_all(s.work);
        fs::copy(s.templates, s.work, fs::copy_options::recursive);
        store_secrets();
        manager = std::make_unique<DeviceManager>(s.work / "config" / "devices_list.json",
                                                  DeviceManager::Options{[&s] { return s.clock; }, s.protocols});
        fill_values(s);
        monitor = std::make_unique<DataMonitor>(*manager, fuzz::monitor_options(s.work, runner, [&s] { return s.clock; }));
        monitor->monitor_pass(); // the current alarms
        server = std::make_unique<TCPSocketServer>(*manager, *monitor, "127.0.0.1", 0,
                                                   TCPSocketServer::Options{s.work / "config" / "server_config.json", 4});
    }
    ~Session()
    {
        server.reset();
        monitor.reset();
        manager.reset();
    }
};

// Only a write command can change what the next input finds; reads leave the
// session as it was built, so it is built again only after a possible write.
// Every input therefore meets the same starting state.
bool may_change_state(const std::string& request)
{
    return std::any_of(std::begin(kWriteCommands), std::end(kWriteCommands),
                       [&](const char* command) { return request.find(command) != std::string::npos; });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Setup& s = setup();
    static std::unique_ptr<Session> session;
    static bool dirty = true;
    if (dirty || !session) {
        session.reset();
        session = std::make_unique<Session>(s);
    }

    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> requests;
    for (std::size_t start = 0; start <= input.size() && requests.size() < 4;) {
        const auto nul = std::min(input.find('\0', start), input.size());
        requests.push_back(input.substr(start, nul - start));
        start = nul + 1;
    }
    bool secrets_asked = false;
    dirty = false;
    for (std::string request : requests) {
        PeerAddress peer = kLoopback;
        if (!request.empty() && (request[0] == '\x01' || request[0] == '\x02')) {
            peer = request[0] == '\x01' ? kUntrusted : kTrusted;
            request.erase(0, 1);
        }
        // A secret the request itself names, also one that only appears once the
        // bytes that are not UTF-8 are dropped, may be stored where the request put it.
        const std::string served_bytes = utf8::drop_invalid(request);
        for (const char* secret : kSecrets)
            secrets_asked = secrets_asked || request.find(secret) != std::string::npos
                || served_bytes.find(secret) != std::string::npos;
        dirty = dirty || may_change_state(request);

        // As the connection does: the bytes, split in two reads, go through the
        // framer, and each framed request (bytes that are not UTF-8 dropped)
        // to the handler, until the stream ends or fails. An HTTP-shaped
        // opening must serve nothing.
        const auto files_before = settings_files(s);
        RequestFramer framer;
        framer.append(std::string_view(request).substr(0, request.size() / 2));
        std::size_t served = 0;
        bool second_half = false;
        for (;;) {
            auto frame = framer.next();
            if (frame.status == RequestFramer::Status::incomplete && !second_half) {
                framer.append(std::string_view(request).substr(request.size() / 2));
                second_half = true;
                continue;
            }
            if (frame.status != RequestFramer::Status::request)
                break;
            const std::string text = utf8::drop_invalid(frame.text);
            const std::string reply = session->server->process_data(text, peer);
            check_reply(text, reply);
            ++served;
        }
        if (looks_like_http_request(request))
            check(served == 0, "a request served from behind an HTTP request line");
        if (peer.address == kUntrusted.address)
            check(settings_files(s) == files_before, "a request from an untrusted peer changed the settings");
    }

    // Secrets stay in the credential store, never in the files.
    if (!secrets_asked) {
        for (const auto& content : settings_files(s)) {
            for (const char* secret : kSecrets)
                check(content.find(secret) == std::string::npos, "a secret was written to a settings file");
        }
    }
    check(session->runner->calls().empty(), "a request ran a command");

    // What a change leads to: the next monitoring pass reads the devices, levels
    // and settings the requests left (a setting of the wrong type may fail it).
    // Should the countdown have run out, the sequence goes to the runner that runs
    // nothing.
    if (dirty) {
        try {
            session->monitor->monitor_pass();
        } catch (const std::exception&) {
        }
        if (const auto remaining = session->monitor->get_remaining_seconds())
            check(*remaining >= 0, "a negative countdown");
    }
    return 0;
}
