// The settings files as the program reads them: the first byte picks the file,
// the rest is its content.
//   0  any settings file through load_settings
//   1  shutdown_config.json, then monitoring passes that count down and run the
//      (recorded, never executed) shutdown sequence
//   2  mail_config.json, then alarm mail built for the receivers (never sent)
//   3  server_config.json's trusted hosts
// The upper bits of the first byte choose what the monitored device reports.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "alarm_mail_notifier.h"
#include "data_monitor.h"
#include "device_manager.h"
#include "server/tcp_socket_server.h"
#include "support/fuzz_core.h"
#include "support/fuzz_support.h"
#include "utils/mail_sender.h"
#include "utils/settings_file.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

namespace fs = std::filesystem;

// World holds the state every input of the process shares: the scratch directory, the idle Modbus
// drivers, a monotonic clock moved by hand, and one device manager built over them. It is made
// once and never deleted, so the manager and the stores it made stay valid across inputs.
struct World {
    fs::path dir;
    // While the World lives, Modbus devices get an IdleDriver, and their stores are kept by host.
    // The device list below uses host "ups-1", which check_shutdown looks up.
    fuzz::ScopedIdleDrivers drivers{{DRIVER_TYPE::MODBUS}};
    // Seconds on the monotonic clock that the manager and each monitor read. Only the targets move
    // it forward, so a countdown ends only when a target adds time.
    double clock = 1000;
    std::unique_ptr<DeviceManager> manager;
};

World& world()
{
    // The lambda runs on the first call only. The protocol and device files are written before the
    // DeviceManager is constructed with their paths.
    static World* w = [] {
        auto* made = new World;
        made->dir = fuzz::scratch_dir() / "settings";
        // The Modbus protocol "UPS" defines the three points that check_shutdown sets: 1004 and
        // 1009 carry an alarm level, and battery.capacity carries none.
        fuzz::write_file(made->dir / "protocols" / "protocol_modbus.json", R"({"proto_list": [{"name": "UPS",
            "input_output": "1-1", "config": {
                "1004": {"strNameKey": "strAlmMainsFailure", "alevel": 4, "rFunc": 2, "rAddr": 0},
                "1009": {"strNameKey": "strAlmBatteryVoltageLow", "alevel": 3, "rFunc": 2, "rAddr": 1},
                "battery.capacity": {"strNameKey": "strBatteryCapacity", "rFunc": 4, "rAddr": 0}}}]})");
        fuzz::write_file(made->dir / "protocols" / "protocol_hid.json", R"({"proto_list": []})");
        fuzz::write_file(made->dir / "protocols" / "protocol_snmp.json", R"({"proto_list": []})");
        fuzz::write_file(made->dir / "config" / "devices_list.json",
                         R"([{"device_id": "0", "name": "UPS-1", "driver_type": "modbus", "protocol": "UPS",
                              "config": {"host": "ups-1"}}])");
        // The manager's clock captures the World pointer and reads clock on each call, so later
        // changes to w.clock reach the manager.
        made->manager = std::make_unique<DeviceManager>(
            made->dir / "config" / "devices_list.json",
            DeviceManager::Options{[made] { return made->clock; }, made->dir / "protocols"});
        return made;
    }();
    return *w;
}

// load_settings with fixed defaults: a file that does not parse, or is not an object, must give
// exactly the defaults. An object file must give overlay_top_level(defaults, file), keep the
// defaults' keys first and read back unchanged after a save.
void check_generic(const std::string& content)
{
    const fs::path path = fuzz::scratch_dir() / "generic" / "settings.json";
    fuzz::write_file(path, content);
    // Each default member is of a different JSON kind: bool, number, array and object.
    const Json defaults = {{"enabled", false}, {"port", 25}, {"receiver", Json::array()}, {"nested", {{"a", 1}}}};
    const Json loaded = load_settings(path, defaults);

    // The file is parsed here on its own, with exceptions off, to choose which result
    // load_settings must have given. is_discarded marks a parse failure.
    const Json file = Json::parse(content, nullptr, false);
    if (file.is_discarded() || !file.is_object()) {
        check(fuzz::same_json(loaded, defaults), "an unusable file did not give the defaults");
        return;
    }
    // overlay_top_level gives the expected value. For example, the file {"port": 587, "x": 1}
    // should give enabled false, port 587, receiver [], nested {"a": 1}, then x.
    check(fuzz::same_json(loaded, overlay_top_level(defaults, file)), "the file's members were not laid over the defaults");
    // The defaults' members come first, in their order.
    auto it = loaded.begin();
    for (const auto& [key, value] : defaults.items()) {
        check(it != loaded.end() && it.key() == key, "the defaults' member order was lost");
        ++it;
    }
    // What is saved reads back the same.
    save_settings(path, loaded);
    // The reload uses the same defaults, so a saved file that lost or moved a member fails here.
    check(fuzz::same_json(load_settings(path, defaults), loaded), "saved settings read back differently");
}

// Writes the shutdown config and runs two monitoring passes on the shared manager, with device
// values chosen by flags. It checks the countdown is not negative, and that the settings survive
// update_config unchanged.
void check_shutdown(const std::string& content, unsigned flags)
{
    World& w = world();
    const fs::path dir = fuzz::scratch_dir() / "shutdown";
    fuzz::write_file(dir / "config" / "shutdown_config.json", content);
    fuzz::write_file(dir / "config" / "mail_config.json", "{}");
    fs::remove(dir / "data" / "alarm_history.db"); // every input starts without history

    // The shutdown sequence's commands go to this runner, which records them and starts nothing.
    auto runner = std::make_shared<fuzz::RefusingRunner>();
    // Each input gets a new DataMonitor over the shared manager. Its clock reads the same w.clock
    // as the manager.
    DataMonitor monitor(*w.manager, fuzz::monitor_options(dir, runner, [&w] { return w.clock; }));

    // The store exists only because world() built the manager, whose idle driver factory kept the
    // store under host "ups-1".
    DeviceData* store = w.drivers.store("ups-1");
    check(store != nullptr, "the monitored device was not made");
    // flags is data[0] / 4. Bit 0 raises mains failure, bit 1 raises low battery, and bit 2 drops
    // capacity from 90 to 5. For example, first byte 21 picks this target (21 % 4 == 1) with flags
    // 5: mains failure on, low battery off, capacity 5.
    store->set("1004", (flags & 1) ? 1 : 0);
    store->set("1009", (flags & 2) ? 1 : 0);
    store->set("battery.capacity", (flags & 4) ? 5 : 90);

    // A setting of the wrong type fails a pass; the next pass tries again.
    try {
        monitor.monitor_pass();
    } catch (const std::exception&) {
    }
    // get_remaining_seconds is empty when no countdown runs; only a present value is checked.
    if (const auto remaining = monitor.get_remaining_seconds())
        check(*remaining >= 0, "a negative countdown");
    w.clock += 1e6; // long past any countdown: the sequence runs, into the recording runner
    try {
        monitor.monitor_pass();
    } catch (const std::exception&) {
    }
    w.clock += 10;

    // Saved settings read back as they were.
    const Json before = monitor.get_config();
    try {
        monitor.update_config(before);
    } catch (const std::exception& e) {
        fuzz::fail(std::string("the settings read cannot be saved: ") + e.what());
    }
    check(fuzz::same_json(monitor.get_config(), before), "the shutdown settings changed on a save");
}

// A missing or null member gives an empty string, a string gives its value, and any other JSON
// gives its one-line JSON text. For example, "server": 25 gives "25".
std::string text_of(const Json& settings, const char* name)
{
    const auto it = settings.find(name);
    if (it == settings.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : to_line_json(*it);
}

// Refuses any address with a control byte (below 0x20, or 0x7F) or an angle bracket. The unsigned
// cast keeps bytes above 0x7F from reading as negative, which would count them as control bytes.
bool safe_address(const std::string& address)
{
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '<' || c == '>';
    });
}

// The message a receiver would get: CRLF line ends only, the headers a mail
// has and nothing injected among them, the subject folded to short lines.
void check_message(const std::string& message)
{
    // Every LF must follow a CR and every CR must precede an LF, in both the headers and the body.
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\n')
            check(i > 0 && message[i - 1] == '\r', "a bare line feed in a mail");
        if (message[i] == '\r')
            check(i + 1 < message.size() && message[i + 1] == '\n', "a bare carriage return in a mail");
    }
    // The first empty line ends the headers. headers keeps the CRLF that ends the last header, so
    // each find in the loop below finds a line end.
    const auto header_end = message.find("\r\n\r\n");
    check(header_end != std::string::npos, "a mail without a blank line after its headers");
    const std::string headers = message.substr(0, header_end + 2);
    static const char* const kHeaders[] = {"From: ", "To: ", "Subject: ", "Date: ", "Message-ID: ", "MIME-Version: ",
                                           "Content-Type: ", "Content-Transfer-Encoding: "};
    bool in_subject = false;
    for (std::size_t start = 0; start < headers.size();) {
        const auto end = headers.find("\r\n", start);
        const std::string line = headers.substr(start, end - start);
        start = end + 2;
        // A line that starts with a space continues the header above it. in_subject keeps its
        // value, so folded subject lines are held to the same length.
        if (!line.empty() && line[0] == ' ') {
            check(start > 0, "a mail starting with a continuation line");
        } else {
            const bool known = std::any_of(std::begin(kHeaders), std::end(kHeaders),
                                           [&](const char* h) { return line.rfind(h, 0) == 0; });
            check(known, "an unexpected header line in a mail: " + line);
            // Each new header resets in_subject, so the 78-character limit applies only to the
            // Subject line and its continuations.
            in_subject = line.rfind("Subject: ", 0) == 0;
        }
        if (in_subject)
            check(line.size() <= 78, "a subject line longer than 78 characters");
    }
}

// Mail settings from the input feed a notifier whose sender builds each message with MailSender
// and checks it instead of sending it. Five alarm records are queued and sent, every receiver's
// queue must stay within its limit, and the settings must survive a save.
void check_mail(const std::string& content)
{
    const fs::path path = fuzz::scratch_dir() / "mail" / "mail_config.json";
    fuzz::write_file(path, content);
    fuzz::clear_credentials();

    AlarmEmailNotifier::Options options;
    // The factory gets the notifier's settings. Each text setting goes through text_of, so a value
    // of another JSON type reaches MailSender as JSON text. The port is passed as raw JSON, or
    // null when it is missing.
    options.sender_factory = [](const Json& settings) -> AlarmEmailNotifier::SendFunction {
        auto sender = std::make_shared<MailSender>(
            text_of(settings, "server"), settings.value("port", Json()), text_of(settings, "type"),
            text_of(settings, "account"), text_of(settings, "password"), text_of(settings, "from_addr"),
            text_of(settings, "sender_name"));
        const std::string from = text_of(settings, "from_addr");
        // The returned function holds the MailSender by shared pointer, so the sender outlives the
        // factory call.
        return [sender, from](const std::vector<std::string>& to, const std::string& subject, const std::string& body) {
            // Sending refuses addresses that could change the commands or headers.
            if (!safe_address(from) || !std::all_of(to.begin(), to.end(), safe_address))
                return false;
            check_message(sender->build_message(to, subject, body));
            return true;
        };
    };
    AlarmEmailNotifier notifier(path, options);

    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    // Levels 0 to 4 alternate. Odd levels give strAlmMainsFailure with level % 2 == 1, and even
    // levels give strAlmOnBypass with 0. For example, level 3 gives strAlmMainsFailure, 1, time,
    // 3.
    for (int level = 0; level <= 4; ++level)
        notifier.add_alarm_record("UPS-1", level % 2 ? "strAlmMainsFailure" : "strAlmOnBypass", level % 2, time, level);
    notifier.check_and_send();
    // After check_and_send, no receiver may keep more than MAIL_QUEUE_LIMIT_PER_RECEIVER queued
    // lines.
    for (const auto& [address, lines] : notifier.queued_lines())
        check(lines.size() <= MAIL_QUEUE_LIMIT_PER_RECEIVER, "the mail queue of " + address + " grew past its limit");

    // Saved settings read back as they were, the password included.
    const Json before = notifier.get_mail_config();
    try {
        notifier.update_mail_config(before);
    } catch (const std::exception& e) {
        fuzz::fail(std::string("the mail settings read cannot be saved: ") + e.what());
    }
    check(fuzz::same_json(notifier.get_mail_config(), before), "the mail settings changed on a save");
}

// Loads the server config over the server defaults and builds TrustedHosts from trusted_hosts.
// Loopback must be allowed whatever the list holds, and each plain IPv4 entry must allow itself.
void check_trusted_hosts(const std::string& content)
{
    const fs::path path = fuzz::scratch_dir() / "server" / "server_config.json";
    fuzz::write_file(path, content);
    const Json config = load_settings(path, TCPSocketServer::default_server_config());
    // A missing member falls back to an empty array. A present member of any type is passed on as
    // it is, which is why a non-array is only turned away after the loopback check.
    const Json entries = config.value("trusted_hosts", Json::array());
    const TrustedHosts trusted(entries);
    // Both addresses lie in the loopback block, in host byte order, so more of that block than its
    // first address must be allowed.
    check(trusted.allows(PeerAddress{0x7F000001, 1}) && trusted.allows(PeerAddress{0x7F123456, 2}),
          "loopback is not trusted");
    if (!entries.is_array())
        return;
    for (const auto& entry : entries) {
        // Non-string entries are skipped. Strings that inet_pton rejects, such as names or ranges,
        // are not checked.
        if (!entry.is_string())
            continue;
        // A plain address names exactly itself.
        in_addr parsed{};
        if (::inet_pton(AF_INET, entry.get<std::string>().c_str(), &parsed) == 1)
            check(trusted.allows(PeerAddress{ntohl(parsed.s_addr), 1}), "trusted host " + entry.get<std::string>() + " refused");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    // Calling world() here creates the files, drivers and manager before the first input.
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // content is everything after the selector byte. An empty input returns above, so size - 1
    // cannot wrap.
    const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The low two bits pick the target, and the rest become flags for case 1. For example, byte
    // 0x0D gives 13 % 4 == 1, so check_shutdown runs with flags 3.
    switch (data[0] % 4) {
    case 0: check_generic(content); break;
    case 1: check_shutdown(content, data[0] / 4u); break;
    case 2: check_mail(content); break;
    default: check_trusted_hosts(content); break;
    }
    return 0;
}
