// The ESXi shutdown against a real vSphere API: the govmomi simulator behind our
// Go harness (tests/peers/vsphere/harness), on a loopback port, over TLS with a
// certificate from a throw-away CA made here with openssl.

#include <algorithm>
#include "build_paths.h"
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/esxi/esxi_shutdown_manager.h"
#include "support/child_process.h"
#include "support/test_env.h"

using namespace tessivar;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Records = std::vector<std::string>;

namespace {

// --- certificates -------------------------------------------------------------

void run_openssl(const fs::path& dir, std::vector<std::string> args)
{
    // Putting "openssl" in front lets callers pass only the subcommand and its options. The child
    // is given dir as its first option, and later calls name files like "ca.crt" without a
    // directory, so they depend on running in dir.
    args.insert(args.begin(), "openssl");
    test::ChildProcess openssl(args, {dir, {}});
    // Each openssl step gets at most 30 s.
    const auto status = openssl.wait(30s);
    if (status)
        openssl.wait_for_reader();
    // A status other than 0 throws with the child's output attached, so a failed certificate step
    // stops the setup before any test uses half-made files.
    if (status != 0)
        throw std::runtime_error("openssl failed: " + openssl.output());
}

// A CA that signs the peer's certificate, an unrelated CA, and a certificate
// the trusted CA issued for another name. EC keys: made in milliseconds.
class Pki {
public:
    Pki()
    {
        make_ca("ca");
        make_ca("other-ca");
        make_server("server", "DNS:localhost,IP:127.0.0.1");
        make_server("misnamed", "DNS:esxi.invalid");
    }
    // Each accessor returns a path inside dir_. The files exist once the constructor has returned.
    fs::path ca() const { return dir_ / "ca.crt"; }
    fs::path other_ca() const { return dir_ / "other-ca.crt"; }
    fs::path cert(const std::string& name) const { return dir_ / (name + ".crt"); }
    fs::path key(const std::string& name) const { return dir_ / (name + ".key"); }

private:
    // Makes a self-signed certificate with a prime256v1 key and no passphrase (-nodes), valid for
    // 30 days. It is marked as a critical CA that may sign certificates and CRLs.
    void make_ca(const std::string& name)
    {
        run_openssl(dir_.path(), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-days", "30", "-keyout", name + ".key", "-out", name + ".crt", "-subj",
                                  "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign,cRLSign"});
    }
    void make_server(const std::string& name, const std::string& alt_names)
    {
        // The extension file is written beside the other files and passed to "x509 -extfile". It
        // gives the certificate its subjectAltName, marks it as no CA and limits it to serverAuth.
        test::write_text(dir_ / (name + ".ext"), "subjectAltName=" + alt_names
                                                     + "\nbasicConstraints=CA:FALSE\n"
                                                       "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                                       "extendedKeyUsage=serverAuth\n");
        // Makes the server key and a signing request in the same directory.
        run_openssl(dir_.path(), {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
        // -CAcreateserial creates the serial file at the first signing; the second server
        // certificate then uses the same file.
        run_openssl(dir_.path(), {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                                  "-CAcreateserial", "-days", "30", "-extfile", name + ".ext", "-out", name + ".crt"});
    }

    // Members are initialised before the constructor body runs, so dir_ already exists when
    // make_ca writes into it.
    test::TempDir dir_{"esxi-pki"};
};

const Pki& pki()
{
    // A function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe. Every test in the process shares the same certificates, so the openssl steps
    // run only once.
    static const Pki instance;
    return instance;
}

// --- the vSphere peer ---------------------------------------------------------

// The harness with user root / password secret; flags choose its machines and
// behaviours (see its main.go).
class VspherePeer {
public:
    explicit VspherePeer(std::vector<std::string> flags, const std::string& cert_name = "server")
    {
        // Port 0 lets the system choose a free port, which is then read back from the READY line.
        // The user and password match esxi_settings, so a log-in succeeds unless a test changes
        // them.
        std::vector<std::string> argv{TESSIVAR_VSPHERE_PEER, "-listen", "127.0.0.1:0", "-cert",
                                      pki().cert(cert_name).string(), "-key", pki().key(cert_name).string(),
                                      "-user", "root", "-pass", "secret"};
        // Test flags come after the fixed ones.
        argv.insert(argv.end(), flags.begin(), flags.end());
        process_ = std::make_unique<test::ChildProcess>(
            argv, test::ChildProcess::Options{{}, {{"TMPDIR", tmp_.path().string()}}});
        // Waits up to 20 s for the harness to announce itself. If it never does, the exception
        // carries its output.
        const auto ready = process_->wait_for_line("READY https://127.0.0.1:", 20s);
        if (!ready)
            throw std::runtime_error("vSphere peer did not start: " + process_->output());
        std::smatch match;
        if (!std::regex_search(*ready, match, std::regex(R"(127\.0\.0\.1:(\d+)/sdk)")))
            throw std::runtime_error("no port in " + *ready);
        port_ = std::stoi(match[1].str());
    }

    ~VspherePeer()
    {
        // SIGTERM is sent first, then the destructor waits up to 5 s for the peer to exit.
        process_->signal(SIGTERM);
        process_->wait(5s);
    }

    int port() const { return port_; }

    // Power operations the peer carried out or refused, without object ids:
    // "ShutdownGuest vm=A result=ok".
    std::vector<std::string> power_events() const
    {
        // A line counts as a power event if it starts with "EVENT " but not with "EVENT Call ".
        // The 6-character prefix is cut off and every " ref=..." token is removed. For example,
        // "EVENT ShutdownGuest vm=A ref=vm-42 result=ok" becomes "ShutdownGuest vm=A result=ok",
        // so expectations do not depend on object ids.
        std::vector<std::string> events;
        for (const auto& line : settled_output()) {
            if (line.rfind("EVENT ", 0) == 0 && line.rfind("EVENT Call ", 0) != 0)
                events.push_back(std::regex_replace(line.substr(6), std::regex(" ref=\\S+"), ""));
        }
        return events;
    }

    // Every SOAP call received, in order.
    std::vector<std::string> calls() const
    {
        // 11 is the length of "EVENT Call ", so only the operation name is kept. rfind(prefix, 0)
        // == 0 is a prefix test.
        std::vector<std::string> names;
        for (const auto& line : settled_output()) {
            if (line.rfind("EVENT Call ", 0) == 0)
                names.push_back(line.substr(11));
        }
        return names;
    }

private:
    // The peer's output up to now. Output is read on a side thread and calls are
    // reported from one in the peer, so a call of our own that nothing else
    // makes, sent now, marks the end of everything that came before.
    std::vector<std::string> settled_output() const
    {
        const std::string marker_line = "EVENT Call TestMarker";
        // Every read posts a new marker, and markers_sent_ counts all of them. On the second read
        // the output must hold two marker lines; the one left from the first read cannot end the
        // wait early.
        post_marker();
        ++markers_sent_;
        // The wait lasts up to 500 × 10 ms, about 5 s, before giving up.
        for (int tries = 0; tries < 500; ++tries) {
            auto lines = process_->lines();
            if (std::count(lines.begin(), lines.end(), marker_line) >= markers_sent_) {
                // Every marker line is removed, including those from earlier reads, so callers
                // never see the test's own calls.
                std::erase(lines, marker_line);
                return lines;
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the peer did not report the marker call");
    }

    // The peer answers an unknown call with a fault; only its report counts.
    void post_marker() const
    {
        // Builds a SOAP request for an operation named TestMarker on the ServiceInstance object.
        // The peer rejects it with a fault, but it reports the call first, which is what this
        // relies on.
        const std::string body = vsphere::make_request("TestMarker", {"ServiceInstance", "ServiceInstance"}, "");
        const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/sdk";
        const std::string ca = pki().ca().string();
        // The handle is freed by curl_easy_cleanup on every path, including the throw below.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // Trusting the test CA lets libcurl's default peer and hostname checks pass against the
        // "server" certificate.
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        // Returning size * count tells libcurl the whole body was taken, so the fault reply is
        // discarded without causing a write error. The unary + turns the captureless lambda into a
        // plain function pointer, which the variadic curl_easy_setopt needs.
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
            return size * count;
        });
        // Without CURLOPT_FAILONERROR, an HTTP error status for the fault still gives CURLE_OK.
        // Only transport or TLS failures throw here.
        if (curl_easy_perform(curl.get()) != CURLE_OK)
            throw std::runtime_error("cannot reach the vSphere peer");
    }

    // Members are destroyed in reverse order, so process_ goes before tmp_, the directory the peer
    // was given as TMPDIR.
    test::TempDir tmp_{"vsim"};
    std::unique_ptr<test::ChildProcess> process_;
    int port_ = 0;
    // This is mutable because settled_output is const but must count the markers it sends.
    mutable long markers_sent_ = 0;
};

// A port that takes connections into its queue but never answers: a hung host.
// Also tells whether anybody connected.
class SilentListener {
public:
    SilentListener()
    {
        // SOCK_CLOEXEC keeps this descriptor out of child processes started later in the same
        // test.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The socket is bound to loopback port 0, then getsockname reads back the port that was
        // assigned. Any failing step throws, but a socket that was opened is not closed on that
        // path.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    // Copying is deleted so that two objects never close the same descriptor.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    bool was_connected() const
    {
        // poll with a zero timeout returns at once. A listening socket is readable while a
        // connection waits in its queue, and since none is ever accepted, one connection keeps it
        // readable.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// --- running the shutdown -----------------------------------------------------

Json esxi_settings()
{
    // These base settings give external mode with an empty order list, graceful guest shutdown and
    // 10 s limits. The credentials match those VspherePeer starts with.
    return Json::parse(R"({
        "enabled": true, "host": "127.0.0.1", "username": "root", "password": "secret",
        "run_mode": "external", "agent_vm_name": "", "close_way": "shutdown",
        "vm_shutdown_order": [], "graceful_timeout": 10, "force_timeout": 10
    })");
}

ESXiOptions options_for(int port)
{
    ESXiOptions options;
    // The trusted test CA, plus a 50 ms poll_wait, keeps waiting loops short. request_timeout
    // bounds each request at 10 s.
    options.ca_file = pki().ca();
    options.port = port;
    options.poll_wait = 50ms;
    options.request_timeout = 10s;
    return options;
}

// Runs the procedure with its own log file; the records as "LEVEL message".
Records run_shutdown(Json settings, ESXiOptions options)
{
    // Each run gets a new directory and log file, so only this run's records are read back.
    test::TempDir dir("esxi-log");
    const auto path = dir / "ups_shutdown.log";
    options.log = std::make_shared<ShutdownLog>(path);
    // The manager is a temporary; the log is read only after execute_shutdown has returned.
    ESXiShutdownManager(std::move(settings), std::move(options)).execute_shutdown();

    // A record is a timestamp with milliseconds, then the level in brackets, then the message.
    // "<timestamp> [WARNING] Graceful shutdown timeout" becomes "WARNING Graceful shutdown
    // timeout". Lines of any other shape are kept as "malformed: ..." so that comparisons fail
    // visibly instead of dropping them.
    static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(INFO|WARNING|ERROR)\] (.*)$)");
    std::istringstream in(test::read_text(path));
    Records records;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        records.push_back(std::regex_match(line, match, record) ? match[1].str() + " " + match[2].str()
                                                                  : "malformed: " + line);
    }
    return records;
}

// How often "Waiting VM shutdown: ..." repeats depends on timing; one of each run is kept.
Records collapse_waits(const Records& records)
{
    Records result;
    for (const auto& r : records) {
        // A record is dropped only if it is a waiting line equal to the record kept just before
        // it. For example, W, W, W, X, W becomes W, X, W.
        if (result.empty() || result.back() != r || r.rfind("INFO Waiting VM shutdown: ", 0) != 0)
            result.push_back(r);
    }
    return result;
}

} // namespace

// --- choosing the machines (no host needed) ---------------------------------------

TEST(ShutdownTargets, OrderListRunModeAndPowerStateChooseTheMachines)
{
    // B is used by two machines (vm-2 and vm-6). D is off, E is suspended, and F has an empty
    // power state; none of these three should be chosen.
    const std::vector<VirtualMachine> all = {
        {{"VirtualMachine", "vm-1"}, "A", "poweredOn"},  {{"VirtualMachine", "vm-2"}, "B", "poweredOn"},
        {{"VirtualMachine", "vm-3"}, "C", "poweredOn"},  {{"VirtualMachine", "vm-4"}, "D", "poweredOff"},
        {{"VirtualMachine", "vm-5"}, "E", "suspended"},  {{"VirtualMachine", "vm-6"}, "B", "poweredOn"},
        {{"VirtualMachine", "vm-7"}, "F", ""}, // its power state could not be read
    };
    const struct {
        const char* settings; // laid over external mode with an empty order list
        std::vector<std::string> expected_ids;
    } cases[] = {
        {R"({})", {"vm-1", "vm-2", "vm-3", "vm-6"}},
        {R"({"vm_shutdown_order": ["C", "A"]})", {"vm-3", "vm-1"}},
        {R"({"vm_shutdown_order": ["B"]})", {"vm-6"}},              // the last machine of a shared name
        {R"({"vm_shutdown_order": ["A", "C", "A"]})", {"vm-1", "vm-3", "vm-1"}}, // named twice, taken twice
        {R"({"vm_shutdown_order": ["X", "C"]})", {"vm-3"}},         // unknown names are skipped
        {R"({"vm_shutdown_order": ["X", 7]})", {"vm-1", "vm-2", "vm-3", "vm-6"}}, // none found: all
        {R"({"vm_shutdown_order": ["D", "E"]})", {}},               // found but not running: nothing
        {R"({"run_mode": "vm", "agent_vm_name": "A"})", {"vm-2", "vm-3", "vm-6"}},
        {R"({"run_mode": "vm", "agent_vm_name": "B", "vm_shutdown_order": ["B", "C"]})", {"vm-3"}},
        {R"({"run_mode": "external", "agent_vm_name": "A", "vm_shutdown_order": ["A"]})", {"vm-1"}},
        {R"({"vm_shutdown_order": ["F", "C"]})", {"vm-3"}},         // an unreadable state is no target
        // Anything but the text "vm" is the external mode; an agent name that is
        // no text names no machine.
        {R"({"run_mode": 1, "agent_vm_name": "A"})", {"vm-1", "vm-2", "vm-3", "vm-6"}},
        {R"({"run_mode": ["vm"], "agent_vm_name": 5})", {"vm-1", "vm-2", "vm-3", "vm-6"}},
        {R"({"run_mode": "vm", "agent_vm_name": 5})", {"vm-1", "vm-2", "vm-3", "vm-6"}},
        {R"({"run_mode": "vm", "agent_vm_name": null, "vm_shutdown_order": ["B"]})", {"vm-6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // Each case's keys replace the top-level keys of this base. Keys a case does not name keep
        // their base value.
        Json settings = Json::parse(R"({"run_mode": "external", "agent_vm_name": "", "vm_shutdown_order": []})");
        const Json overrides = Json::parse(c.settings);
        for (const auto& [key, value] : overrides.items())
            settings[key] = value;
        std::vector<std::string> ids;
        // The ids are collected in the order select_shutdown_targets returns them, so the checks
        // cover both choice and order.
        for (const auto& machine : select_shutdown_targets(all, settings))
            ids.push_back(machine.ref.value);
        EXPECT_EQ(ids, c.expected_ids);
    }
}

TEST(ShutdownTargets, MissingOrMistypedSettingsAreErrors)
{
    const std::vector<VirtualMachine> all = {{{"VirtualMachine", "vm-1"}, "A", "poweredOn"}};
    // In each of these, a key is absent or holds a text where a list is expected.
    for (const char* settings : {
             R"({"run_mode": "external"})",
             R"({"run_mode": "external", "vm_shutdown_order": "A"})",
             R"({"vm_shutdown_order": []})",
             R"({"run_mode": "vm", "vm_shutdown_order": []})",
         }) {
        EXPECT_ANY_THROW(select_shutdown_targets(all, Json::parse(settings))) << settings;
    }
}

TEST(ShutdownTargets, NameListsAreQuotedAndCannotBreakTheLine)
{
    // The helper builds machines that differ only in name, so only the quoting of names is
    // checked.
    const auto names = [](std::vector<std::string> list) {
        std::vector<VirtualMachine> machines;
        for (auto& name : list)
            machines.push_back({{"VirtualMachine", "vm"}, std::move(name), "poweredOn"});
        return format_name_list(machines);
    };
    EXPECT_EQ(names({}), "[]");
    // Plain names, spaces and non-ASCII text are put in single quotes unchanged.
    EXPECT_EQ(names({"A", "web 01", "数据库"}), "['A', 'web 01', '数据库']");
    // A name with a single quote but no double quote is put in double quotes. A name with both
    // keeps single quotes and escapes the single quote.
    EXPECT_EQ(names({"O'Brien", "say \"hi\" it's"}), R"(["O'Brien", 'say "hi" it\'s'])");
    // Newline, backslash and other control characters are written as escapes, so a name can never
    // break a log line.
    EXPECT_EQ(names({"two\nlines", "back\\slash", "bell\a"}), R"(['two\nlines', 'back\\slash', 'bell\x07'])");
}

// --- the procedure against the peer -----------------------------------------------

TEST(EsxiShutdown, OrderListTakesTheNamedMachinesDownInThatOrder)
{
    VspherePeer peer({"-vms", "A,B,C"});
    Json settings = esxi_settings();
    // Only C and A are named, and C comes first, so the guest shutdowns must follow this list and
    // not the host's order.
    settings["vm_shutdown_order"] = {"C", "A"};
    // "Shutdown ESXi host" is expected twice here and in every full record list below.
    EXPECT_EQ(run_shutdown(settings, options_for(peer.port())), (Records{
                                                                     "INFO Connecting ESXi",
                                                                     "INFO Connected to ESXi",
                                                                     "INFO Target VM list: ['C', 'A']",
                                                                     "INFO Graceful shutdown start",
                                                                     "INFO Shutdown VM: C",
                                                                     "INFO Shutdown VM: A",
                                                                     "INFO All VM graceful shutdown completed",
                                                                     "INFO Shutdown ESXi host",
                                                                     "INFO Shutdown ESXi host",
                                                                     "INFO Disconnected ESXi",
                                                                 }));
    // B is left to the host shutdown.
    EXPECT_EQ(peer.power_events(), (std::vector<std::string>{
                                       "ShutdownGuest vm=C result=ok",
                                       "ShutdownGuest vm=A result=ok",
                                       "ShutdownHost host=localhost.localdomain force=true result=ok",
                                   }));
    const auto calls = peer.calls();
    // The size check comes before the slices below, which would read past the end of a shorter
    // vector.
    ASSERT_GE(calls.size(), 4u) << testing::PrintToString(calls);
    // Only the first two and the last two calls are fixed; the property reads in between may vary.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              (std::vector<std::string>{"RetrieveServiceContent", "Login"}));
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"ShutdownHost_Task", "Logout"}));
}

TEST(EsxiShutdown, VmModeSuspendsEveryMachineButTheAgent)
{
    VspherePeer peer({"-vms", "A,B,C"});
    Json settings = esxi_settings();
    settings["run_mode"] = "vm";
    settings["agent_vm_name"] = "B";
    // With close_way "suspend", each target gets SuspendVM instead of ShutdownGuest.
    settings["close_way"] = "suspend";
    EXPECT_EQ(run_shutdown(settings, options_for(peer.port())), (Records{
                                                                     "INFO Connecting ESXi",
                                                                     "INFO Connected to ESXi",
                                                                     "INFO Target VM list: ['A', 'C']",
                                                                     "INFO Graceful shutdown start",
                                                                     "INFO Shutdown VM: A",
                                                                     "INFO Shutdown VM: C",
                                                                     "INFO All VM graceful shutdown completed",
                                                                     "INFO Shutdown ESXi host",
                                                                     "INFO Shutdown ESXi host",
                                                                     "INFO Disconnected ESXi",
                                                                 }));
    // The agent machine B gets no event, but the host is still shut down with force=true.
    EXPECT_EQ(peer.power_events(), (std::vector<std::string>{
                                       "SuspendVM vm=A from=poweredOn result=ok",
                                       "SuspendVM vm=C from=poweredOn result=ok",
                                       "ShutdownHost host=localhost.localdomain force=true result=ok",
                                   }));
}

TEST(EsxiShutdown, AMachineWithoutToolsIsPoweredOffAfterTheGracefulLimit)
{
    // B has no guest tools, so its graceful shutdown fails and it stays on until it is powered
    // off.
    VspherePeer peer({"-vms", "A,B,C", "-notools", "B"});
    Json settings = esxi_settings();
    // With a 0.3 s limit, the test runs in well under a second.
    settings["graceful_timeout"] = 0.3;
    // The raw records are kept here because the count of waiting lines below needs the lines
    // before they are collapsed.
    const Records records = run_shutdown(settings, options_for(peer.port()));
    EXPECT_EQ(collapse_waits(records), (Records{
                                             "INFO Connecting ESXi",
                                             "INFO Connected to ESXi",
                                             "INFO Target VM list: ['A', 'B', 'C']",
                                             "INFO Graceful shutdown start",
                                             "INFO Shutdown VM: A",
                                             "INFO Shutdown VM: B",
                                             "WARNING VM tools not available: B",
                                             "INFO Shutdown VM: C",
                                             "INFO Waiting VM shutdown: ['B']",
                                             "WARNING Graceful shutdown timeout",
                                             "WARNING Force power off remaining VM",
                                             "WARNING Force power off VM: B",
                                             "INFO All VM forced shutdown completed",
                                             "INFO Shutdown ESXi host",
                                             "INFO Shutdown ESXi host",
                                             "INFO Disconnected ESXi",
                                         }));
    // 0.3 s of 50 ms waits: the poll waits between two looks instead of spinning.
    EXPECT_LE(std::count(records.begin(), records.end(), "INFO Waiting VM shutdown: ['B']"), 8);
    // B is powered off only after all three graceful requests have been sent.
    EXPECT_EQ(peer.power_events(), (std::vector<std::string>{
                                       "ShutdownGuest vm=A result=ok",
                                       "ShutdownGuest vm=B result=ToolsUnavailable",
                                       "ShutdownGuest vm=C result=ok",
                                       "PowerOffVM vm=B from=poweredOn result=ok",
                                       "ShutdownHost host=localhost.localdomain force=true result=ok",
                                   }));
}

TEST(EsxiShutdown, GuestsThatTakeTheirTimeAreWaitedForWithoutForce)
{
    // Each guest takes 400 ms to go down, well inside the 10 s graceful limit, so the run should
    // end without force.
    VspherePeer peer({"-vms", "A,B", "-guest-delay", "400ms"});
    const Records records = collapse_waits(run_shutdown(esxi_settings(), options_for(peer.port())));
    const Records head = {
        "INFO Connecting ESXi", "INFO Connected to ESXi", "INFO Target VM list: ['A', 'B']",
        "INFO Graceful shutdown start", "INFO Shutdown VM: A", "INFO Shutdown VM: B",
        "INFO Waiting VM shutdown: ['A', 'B']",
    };
    const Records tail = {
        "INFO All VM graceful shutdown completed",
        "INFO Shutdown ESXi host",
        "INFO Shutdown ESXi host",
        "INFO Disconnected ESXi",
    };
    // This check must pass before the iterator arithmetic below, which needs head and tail to fit
    // inside records.
    ASSERT_GE(records.size(), head.size() + tail.size()) << testing::PrintToString(records);
    EXPECT_EQ(Records(records.begin(), records.begin() + head.size()), head);
    EXPECT_EQ(Records(records.end() - tail.size(), records.end()), tail);
    // In between only waits (one guest may go down before the other).
    for (auto it = records.begin() + head.size(); it != records.end() - tail.size(); ++it)
        EXPECT_THAT(*it, testing::StartsWith("INFO Waiting VM shutdown: ['"));
    // No machine may be forced off while guests are still within their graceful limit.
    for (const auto& event : peer.power_events())
        EXPECT_THAT(event, testing::Not(testing::StartsWith("PowerOffVM")));
}

TEST(EsxiShutdown, WithEveryMachineOffOnlyTheHostIsShutDown)
{
    // Both machines start powered off, so the target list is empty and the host goes down at once.
    VspherePeer peer({"-vms", "A,B", "-off", "A,B"});
    EXPECT_EQ(run_shutdown(esxi_settings(), options_for(peer.port())), (Records{
                                                                           "INFO Connecting ESXi",
                                                                           "INFO Connected to ESXi",
                                                                           "INFO Target VM list: []",
                                                                           "INFO Graceful shutdown start",
                                                                           "INFO All VM graceful shutdown completed",
                                                                           "INFO Shutdown ESXi host",
                                                                           "INFO Shutdown ESXi host",
                                                                           "INFO Disconnected ESXi",
                                                                       }));
    EXPECT_EQ(peer.power_events(),
              (std::vector<std::string>{"ShutdownHost host=localhost.localdomain force=true result=ok"}));
}

TEST(EsxiShutdown, RefusedPowerOffAndHostShutdownAreLoggedAsErrors)
{
    // A has no tools and its power-off is refused; the host shutdown is also refused. This drives
    // each error path once.
    VspherePeer peer({"-vms", "A,B", "-notools", "A", "-refuse-poweroff", "A", "-refuse-host-shutdown"});
    Json settings = esxi_settings();
    // A graceful limit of 0 means the timeout comes straight away, so no waiting lines are
    // expected. Force gets 0.2 s.
    settings["graceful_timeout"] = 0;
    settings["force_timeout"] = 0.2;
    EXPECT_EQ(run_shutdown(settings, options_for(peer.port())),
              (Records{
                  "INFO Connecting ESXi",
                  "INFO Connected to ESXi",
                  "INFO Target VM list: ['A', 'B']",
                  "INFO Graceful shutdown start",
                  "INFO Shutdown VM: A",
                  "WARNING VM tools not available: A",
                  "INFO Shutdown VM: B",
                  "WARNING Graceful shutdown timeout",
                  "WARNING Force power off remaining VM",
                  "WARNING Force power off VM: A",
                  "ERROR Force power off failed A: Power off refused by the test",
                  "ERROR Force shutdown timeout",
                  "INFO Shutdown ESXi host",
                  "INFO Shutdown ESXi host",
                  "ERROR Host shutdown failed: Host shutdown refused by the test",
                  "INFO Disconnected ESXi",
              }));
}

TEST(EsxiShutdown, PagedPropertyResultsAreReadToTheEnd)
{
    // With "-page 2", the peer returns property results two at a time. Five machines need three
    // pages, so continuation calls must be made.
    VspherePeer peer({"-vms", "A,B,C,D,E", "-page", "2"});
    const Records records = run_shutdown(esxi_settings(), options_for(peer.port()));
    ASSERT_GE(records.size(), 3u);
    // Index 2 is the line right after the two connection records.
    EXPECT_EQ(records[2], "INFO Target VM list: ['A', 'B', 'C', 'D', 'E']");
    EXPECT_EQ(records.back(), "INFO Disconnected ESXi");
    EXPECT_EQ(peer.power_events(), (std::vector<std::string>{
                                       "ShutdownGuest vm=A result=ok",
                                       "ShutdownGuest vm=B result=ok",
                                       "ShutdownGuest vm=C result=ok",
                                       "ShutdownGuest vm=D result=ok",
                                       "ShutdownGuest vm=E result=ok",
                                       "ShutdownHost host=localhost.localdomain force=true result=ok",
                                   }));
    EXPECT_THAT(peer.calls(), testing::Contains("ContinueRetrievePropertiesEx"));
}

// Whatever stops the log-in, the run ends after "Connecting ESXi": nothing is
// taken down, nothing is logged out (there is no session), and it ends soon.
TEST(EsxiShutdown, FailuresBeforeTheLogInEndTheRun)
{
    // These server kinds cover a normal peer, a peer with a certificate for the wrong name, a port
    // with no server started on it, and a port that accepts connections but never answers.
    enum class Server { Peer, MisnamedPeer, Nothing, Silent };
    const struct {
        const char* name;
        Server server;
        std::function<void(Json&, ESXiOptions&)> adjust;
        std::vector<std::string> calls; // what the peer saw
        bool calls_known = true;
    } cases[] = {
        {"wrong password", Server::Peer, [](Json& s, ESXiOptions&) { s["password"] = "wrong"; },
         {"RetrieveServiceContent", "Login"}},
        {"no host setting", Server::Peer, [](Json& s, ESXiOptions&) { s.erase("host"); }, {}},
        {"no user name setting", Server::Peer, [](Json& s, ESXiOptions&) { s.erase("username"); },
         {"RetrieveServiceContent"}},
        {"host text that is no host name", Server::Peer,
         [](Json& s, ESXiOptions&) { s["host"] = "127.0.0.1/sdk?x=#"; }, {}},
        {"certificate from an unknown CA", Server::Peer,
         [](Json&, ESXiOptions& o) { o.ca_file = pki().other_ca(); }, {}},
        // (the test cannot ask this peer for its calls either)
        {"certificate for another name", Server::MisnamedPeer, [](Json&, ESXiOptions&) {}, {}, false},
        {"nothing listening", Server::Nothing, [](Json&, ESXiOptions&) {}, {}},
        {"host that never answers", Server::Silent,
         [](Json&, ESXiOptions& o) { o.request_timeout = 500ms; }, {}},
    };
    // Each case starts its own server, so calls from one case cannot show up in another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VspherePeer> peer;
        std::unique_ptr<SilentListener> silent;
        int port = 0;
        switch (c.server) {
        case Server::Peer: peer = std::make_unique<VspherePeer>(std::vector<std::string>{"-vms", "A"}); break;
        case Server::MisnamedPeer:
            peer = std::make_unique<VspherePeer>(std::vector<std::string>{"-vms", "A"}, "misnamed");
            break;
        // test::free_tcp_port supplies the port, and no server is started on it.
        case Server::Nothing: port = test::free_tcp_port(); break;
        case Server::Silent: silent = std::make_unique<SilentListener>(); break;
        }
        if (peer)
            port = peer->port();
        if (silent)
            port = silent->port();

        Json settings = esxi_settings();
        ESXiOptions options = options_for(port);
        // Each case changes its own copies of the settings and options.
        c.adjust(settings, options);
        const auto start = std::chrono::steady_clock::now();
        // Every failure before log-in must leave only "Connecting ESXi": no "Connected", no
        // targets and no "Disconnected".
        EXPECT_EQ(run_shutdown(settings, options), (Records{"INFO Connecting ESXi"}));
        // Not a speed target: a hung host must not hold the local shutdown (limit 0.5 s here).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // An empty expected call list means the run stopped before sending a request, or the TLS
        // check ended it before any request reached the peer.
        if (peer) {
            if (c.calls_known) {
                EXPECT_EQ(peer->calls(), c.calls);
                EXPECT_TRUE(peer->power_events().empty());
            }
        }
    }
}

// A setting the procedure needs is missing or of the wrong type: the run ends at
// the step that needs it, before any machine is touched, and still logs out.
TEST(EsxiShutdown, ABrokenSettingEndsTheRunButStillLogsOut)
{
    // Every case begins with these two records and ends with "INFO Disconnected ESXi"; middle
    // holds what comes between.
    const Records connected = {"INFO Connecting ESXi", "INFO Connected to ESXi"};
    const struct {
        const char* name;
        std::function<void(Json&)> adjust;
        Records middle;
    } cases[] = {
        {"no run_mode", [](Json& s) { s.erase("run_mode"); }, {}},
        {"order list that is a text", [](Json& s) { s["vm_shutdown_order"] = "A"; }, {}},
        {"vm mode without agent", [](Json& s) { s["run_mode"] = "vm"; s.erase("agent_vm_name"); }, {}},
        {"no graceful_timeout", [](Json& s) { s.erase("graceful_timeout"); }, {"INFO Target VM list: ['A']"}},
        {"graceful_timeout as text", [](Json& s) { s["graceful_timeout"] = "180"; },
         {"INFO Target VM list: ['A']"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case keeps each case's calls and events separate.
        VspherePeer peer({"-vms", "A"});
        Json settings = esxi_settings();
        c.adjust(settings);
        Records expected = connected;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.push_back("INFO Disconnected ESXi");
        EXPECT_EQ(run_shutdown(settings, options_for(peer.port())), expected);
        // No machine or host gets a power operation when a setting is broken.
        EXPECT_TRUE(peer.power_events().empty());
        const auto calls = peer.calls();
        // The emptiness check comes before back(), which would be undefined on an empty vector.
        ASSERT_FALSE(calls.empty());
        // The session ends with Logout even though the run was cut short.
        EXPECT_EQ(calls.back(), "Logout");
    }
}

TEST(EsxiShutdown, NothingHappensUnlessEnabled)
{
    // None of these settings holds "enabled": true: it is false, absent or 0, or the whole value
    // is empty, null or an array.
    for (const char* settings : {
             R"({"enabled": false, "host": "127.0.0.1", "username": "root", "password": "secret"})",
             R"({"host": "127.0.0.1", "username": "root", "password": "secret"})",
             R"({"enabled": 0, "host": "127.0.0.1"})",
             R"({})",
             R"(null)",
             R"([true])",
         }) {
        SCOPED_TRACE(settings);
        // The listener shows whether any connection was even attempted.
        SilentListener listener;
        // An empty record list means not even "Connecting ESXi" was written.
        EXPECT_TRUE(run_shutdown(Json::parse(settings), options_for(listener.port())).empty());
        EXPECT_FALSE(listener.was_connected());
    }
}
