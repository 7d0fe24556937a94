// The standard UPS network protocol (RFC 9271) served to clients no one here
// wrote: NUT's upsc and upsmon (a secondary with its own configuration folder,
// whose shutdown command only leaves a marker file) and the python3-nut client,
// over loopback, against the UPS simulator. Plus the line grammar, the name
// rule and a table of bad input.

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "server/ups_protocol_line.h"
#include "server/ups_protocol_server.h"
#include "support/child_process.h"
#include "support/recording_runner.h"
#include "support/sealed_monitor_options.h"
#include "support/tcp_client.h"
#include "support/test_env.h"
#include "support/ups_simulator_process.h"
#include "utils/process_runner.h"

using namespace tessivar;
using namespace tessivar::test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

// Absolute paths are used as given; the tests that need these tools skip themselves when the file
// is not there.
const char* const kUpsc = "/usr/bin/upsc";
const char* const kUpsmon = "/lib/nut/upsmon"; // /usr/sbin/upsmon is a wrapper that reads /etc/nut
// No blanks: upsmon and python3-nut send the password unquoted.
const char* const kSecondaryPassword = "s3cret-pass";
// Password of the "admin" user, the primary in start_server. The bad-input table repeats both
// passwords literally in its lines, so changing either constant means changing those cases too.
const char* const kPrimaryPassword = "pr1mary";

// --- the line grammar and the name rule --------------------------------------------

TEST(UpsProtocolLine, SplitsWordsQuotesAndEscapes)
{
    // An empty words vector means a valid line with no words, while nullopt means the whole line
    // must be rejected.
    struct Case {
        const char* line;
        std::optional<std::vector<std::string>> words;
    };
    using W = std::vector<std::string>;
    // The cases show the rules: runs of blanks separate words and are dropped at the ends; double
    // quotes group blanks into one word and may start or stop inside a word ("ab\"c d\"e" gives
    // "abc de"); a backslash escapes a quote or a backslash; an empty quoted word is kept. An
    // unclosed quote, a trailing backslash, a control byte (escaped or not), the high-byte case
    // and seventeen words all reject the line. The last case's non-ASCII word is returned byte for
    // byte.
    const Case cases[] = {
        {"LIST UPS", W{"LIST", "UPS"}},
        {"  GET   VAR  ups  battery.charge ", W{"GET", "VAR", "ups", "battery.charge"}},
        {"PASSWORD \"two words\"", W{"PASSWORD", "two words"}},
        {R"(PASSWORD "a \"quoted\" \\ word")", W{"PASSWORD", R"(a "quoted" \ word)"}},
        {R"(SET VAR ups x "")", W{"SET", "VAR", "ups", "x", ""}},
        {"USERNAME ab\"c d\"e", W{"USERNAME", "abc de"}},
        {"", W{}},
        {"PASSWORD \"unclosed", std::nullopt},
        {"PASSWORD end\\", std::nullopt},
        {"GET VAR ups\x01x", std::nullopt},
        {"PASSWORD \"a\\\x01\"", std::nullopt}, // escaped or not, no control character
        {"GET \xff\xfe", std::nullopt},
        {"a b c d e f g h i j k l m n o p q", std::nullopt}, // more words than any request
        {"UPSDESC \xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4", W{"UPSDESC", "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4"}},
    };
    // The line itself is streamed as the failure message, so a failing case names its input.
    for (const auto& c : cases)
        EXPECT_EQ(split_request_line(c.line), c.words) << c.line;
    // quote_word wraps the text in double quotes and puts a backslash before each quote and each
    // backslash.
    EXPECT_EQ(quote_word(R"(say "hi" \o/)"), R"("say \"hi\" \\o/")");
    // Splitting a line that holds a quoted word gives back the original text, which is the round
    // trip that quoted replies depend on.
    EXPECT_EQ(split_request_line("X " + quote_word(R"(say "hi" \o/)")), (W{"X", R"(say "hi" \o/)"}));
}

// Names keep letters, digits, '-', '.' and '_'. Any run of other characters becomes one underscore
// and is trimmed at the ends, so "  rack #2 / left " gives "rack_2_left". The result is cut to 32
// characters, and a name with nothing usable left becomes "ups".
TEST(UpsProtocolLine, NamesAreSafeAndUnique)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Office", "Office"},
        {"Server room", "Server_room"},
        {"  rack #2 / left ", "rack_2_left"},
        {"办公室", "ups"},
        {"UPS 办公室 A", "UPS_A"},
        {"ups-1.main_b", "ups-1.main_b"},
        {"a-very-long-name-that-goes-on-and-on-and-on", "a-very-long-name-that-goes-on-an"},
        {"", "ups"},
    };
    // The device name is streamed as the failure message.
    for (const auto& [device_name, ups_name] : cases)
        EXPECT_EQ(ups_name_from_device_name(device_name), ups_name) << device_name;
    // Clashes are found without regard to case and get "-2", "-3" in list order: "office" clashes
    // with "Office" and becomes "office-2", and "Office!" reduces to "Office" and becomes
    // "Office-3". Both non-ASCII names reduce to "ups", giving "ups" and "ups-2". The literal
    // "ups-2" then clashes with that generated name and becomes "ups-2-2", so names already handed
    // out count as taken.
    EXPECT_EQ(unique_ups_names({"Office", "office", "Office!", "办公室", "机房", "ups-2"}),
              (std::vector<std::string>{"Office", "office-2", "Office-3", "ups", "ups-2", "ups-2-2"}));
}

// The reader cuts a byte stream into request lines and stops for good at a line longer than its
// limit.
TEST(UpsProtocolLine, OverLongLineEndsTheStream)
{
    UpsLineReader reader;
    // Both CRLF and a bare LF end a line, and the CR is not part of the returned text.
    reader.append("VER\r\nNETVER\n");
    EXPECT_EQ(reader.next().line, "VER");
    EXPECT_EQ(reader.next().line, "NETVER");
    // With no terminator left in the buffer the reader reports incomplete, never an empty line.
    EXPECT_EQ(reader.next().status, UpsLineReader::Status::incomplete);
    // One byte over MAX_LINE_BYTES with no newline yet is enough for too_long; the reader does not
    // wait for the line to end.
    reader.append(std::string(UpsLineReader::MAX_LINE_BYTES + 1, 'A'));
    EXPECT_EQ(reader.next().status, UpsLineReader::Status::too_long);
    reader.append("\nVER\n");
    // Once too_long, the reader stays there: the newline and VER that follow are never returned.
    EXPECT_EQ(reader.next().status, UpsLineReader::Status::too_long) << "nothing behind the long line is read";
}

// Each member is checked on its own; a bad member falls back to its default and adds one entry to
// problems, and the other members are still read.
TEST(UpsProtocolSettings, MembersFallBackOneByOne)
{
    std::vector<std::string> problems;
    const auto settings = UpsProtocolSettings::from_json(
        Json{{"enabled", "yes"},
             {"listen", Json::array({"0.0.0.0", "localhost"})},
             {"port", 70000},
             {"secondaries_wait_seconds", 2.5},
             {"users", Json::array({Json{{"name", "nas"}}, Json{{"name", "ops"}, {"role", "primary"}},
                                    Json{{"name", "x"}, {"role", "admin"}}, Json{{"role", "secondary"}}})}},
        &problems);
    // The string "yes" is not taken; this is the default, which the defaults check below shows is
    // true.
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(settings.listen, (std::vector<std::string>{"0.0.0.0", "127.0.0.1"}));
    EXPECT_EQ(settings.port, 3493);
    EXPECT_EQ(settings.secondaries_wait, 2500ms);
    ASSERT_EQ(settings.users.size(), 2u);
    // A user given without a role becomes a secondary.
    EXPECT_EQ(settings.users[0].role, UpsProtocolSettings::Role::secondary);
    EXPECT_EQ(settings.users[1].role, UpsProtocolSettings::Role::primary);
    EXPECT_EQ(problems.size(), 4u); // enabled, port and two users
    // defaults() is itself JSON, so it passes through the same parser as a user's file.
    const auto defaults = UpsProtocolSettings::from_json(UpsProtocolSettings::defaults());
    EXPECT_TRUE(defaults.enabled);
    EXPECT_EQ(defaults.listen, std::vector<std::string>{"127.0.0.1"}) << "loopback only unless asked";
    EXPECT_EQ(defaults.secondaries_wait, 15s);
}

// --- against the simulator ----------------------------------------------------------------

// The tool's output; standard error too unless only_output (NUT's tools say
// notes such as "Init SSL without certificate database" there).
ProcessResult run_tool(const std::vector<std::string>& argv, bool only_output = false)
{
    // keep_output collects what the tool printed into the result's output.
    ProcessOptions options;
    options.keep_output = true;
    options.standard_output_only = only_output;
    // A hung tool fails its test after 20 seconds instead of blocking the run.
    options.timeout = 20s;
    return run_process(argv, options);
}

// What the server writes to the shutdown log, with the time of each line.
struct MemoryLog {
    // Mutable so that the const when() can lock it; server threads write while the test thread
    // reads.
    mutable std::mutex mutex;
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> lines;

    // The level is ignored. Each line is stamped with system_clock on arrival, the same clock
    // OrderRunner uses, so the two sets of times can be compared.
    void write(LogLevel, std::string_view text)
    {
        std::lock_guard lock(mutex);
        lines.emplace_back(std::chrono::system_clock::now(), std::string(text));
    }
    // Lines are kept in arrival order, so this returns the time of the earliest line containing
    // part, or nullopt if none does; tests use its truthiness to mean "was logged".
    std::optional<std::chrono::system_clock::time_point> when(const std::string& part) const
    {
        std::lock_guard lock(mutex);
        for (const auto& [time, text] : lines) {
            if (text.find(part) != std::string::npos)
                return time;
        }
        return std::nullopt;
    }
};

// Records when the first command of the local sequence came, and whether the
// secondary's marker was there by then; runs nothing.
class OrderRunner final : public CommandRunner {
public:
    explicit OrderRunner(std::filesystem::path marker) : marker_(std::move(marker)) {}

    // Nothing is executed; the result describes a process that started and exited with code 0.
    ProcessResult run(const std::vector<std::string>&, const ProcessOptions&) override
    {
        note();
        ProcessResult result;
        result.started = true;
        result.exit_code = 0;
        return result;
    }
    // A started background command is recorded the same way as a waited-for one.
    bool start(const std::vector<std::string>&) override
    {
        note();
        return true;
    }
    // The value is copied out under the lock because the monitor's threads may call run or start
    // at the same time.
    std::optional<std::pair<std::chrono::system_clock::time_point, bool>> first_call() const
    {
        std::lock_guard lock(mutex_);
        return first_;
    }

private:
    // Only the first call is kept. Whether the marker exists is checked at that moment, which is
    // the whole order check of the upsmon test.
    void note()
    {
        std::lock_guard lock(mutex_);
        if (!first_)
            first_ = std::make_pair(std::chrono::system_clock::now(), std::filesystem::exists(marker_));
    }

    const std::filesystem::path marker_;
    mutable std::mutex mutex_;
    std::optional<std::pair<std::chrono::system_clock::time_point, bool>> first_;
};

// Each test gets a simulator, three configured devices and a running DeviceManager; the protocol
// server is started separately by start_server.
class UpsProtocol : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(ups_simulator_program()))
            GTEST_SKIP() << "the simulator is not built (TESSIVAR_BUILD_TOOLS=OFF)";
        // Port 0 lets the simulator choose a free port, which is read back through sim->port().
        sim = std::make_unique<UpsSimulatorProcess>(std::vector<std::string>{"--tcp", "127.0.0.1:0"});
        // The unit number goes into the entry's config as devId; the first two devices share the
        // simulator's port and differ only by it.
        const auto entry = [](const char* id, const char* name, const char* protocol, int port, int unit) {
            return Json{{"device_id", id},
                        {"driver_type", "modbus"},
                        {"protocol", protocol},
                        {"name", name},
                        {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}, {"devId", unit}}}};
        };
        std::filesystem::create_directories(dir / "config");
        // The third unit answers on no port: it never comes online.
        write_json_file(dir / "config" / "devices_list.json",
                        Json::array({entry("0", "Office", "Reference UPS 1-1 3kVA", sim->port(), 1),
                                     entry("1", "Server room", "Reference UPS 3-3 20kVA", sim->port(), 2),
                                     entry("2", "机房 (#)", "Reference UPS 1-1 3kVA", free_tcp_port(), 1)}));
        // The trusted-host list is empty; the table test marks its sessions trusted by hand
        // instead.
        write_json_file(dir / "config" / "server_config.json", Json{{"trusted_hosts", Json::array()}});
        manager = std::make_unique<DeviceManager>(dir / "config" / "devices_list.json",
                                                  DeviceManager::Options{{}, source_config_dir()});
        manager->start();
        // Only devices 0 and 1 are awaited. Device 2 stays offline, and its name reduces to "ups",
        // which the tests use for the stale case.
        ASSERT_TRUE(eventually([&] { return manager->get_is_online("0") && manager->get_is_online("1"); }))
            << "the simulated units did not come online";
    }

    // Each part is stopped only if it was created, since SetUp may skip or fail before creating
    // all of them.
    void TearDown() override
    {
        if (manager)
            manager->stop();
        if (monitor)
            monitor->stop();
        if (server)
            server->stop();
    }

    // Port 0 makes the server bind a free port; the default wait matches the 15 s that defaults()
    // gives.
    void start_server(std::chrono::milliseconds secondaries_wait = 15s)
    {
        UpsProtocolServer::Options options;
        options.server_config_path = dir / "config" / "server_config.json";
        options.variable_map_path = source_config_dir() / "ups_protocol_variables.json";
        UpsProtocolSettings settings;
        settings.port = 0;
        settings.secondaries_wait = secondaries_wait;
        // "nopass" is a configured user for whom password_of returns no password, which the login
        // cases rely on.
        settings.users = {{"monuser", UpsProtocolSettings::Role::secondary},
                          {"admin", UpsProtocolSettings::Role::primary},
                          {"nopass", UpsProtocolSettings::Role::secondary}};
        options.settings = settings;
        options.password_of = [](const std::string& user) -> std::optional<std::string> {
            if (user == "monuser")
                return kSecondaryPassword;
            if (user == "admin")
                return kPrimaryPassword;
            return std::nullopt;
        };
        // Without a monitor (tests of the server alone) the countdown counts as run out.
        options.countdown_expired = [this] {
            if (!monitor)
                return true;
            const auto remaining = monitor->get_remaining_seconds();
            return remaining && *remaining == 0;
        };
        options.shutdown_log = [this](LogLevel level, std::string_view text) { log.write(level, text); };
        server = std::make_unique<UpsProtocolServer>(*manager, options);
        server->start();
        // Exactly one port, since the settings keep the default loopback-only listen list.
        ASSERT_EQ(server->ports().size(), 1u);
        port = server->ports()[0];
    }

    // Builds the ups@host:port form the command-line tools take.
    std::string at(const std::string& ups) const { return ups + "@127.0.0.1:" + std::to_string(port); }

    // Sends one request and reads one reply line, so for LIST replies only the BEGIN line is
    // returned. A closed connection yields "<closed>", which fails the comparison without
    // throwing.
    std::string ask(TcpClient& client, const std::string& line)
    {
        client.send_raw(line + "\n");
        return client.read_line().value_or("<closed>");
    }

    // Members are destroyed in reverse order, so the server and the monitor, which hold the
    // manager, go before it, and the temporary folder goes last.
    TempDir dir{"ups-protocol"};
    std::unique_ptr<UpsSimulatorProcess> sim;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<DataMonitor> monitor;
    std::unique_ptr<UpsProtocolServer> server;
    MemoryLog log;
    int port = 0;
};

TEST_F(UpsProtocol, UpscListsTheUnitsAndTheirStandardVariables)
{
    if (!std::filesystem::exists(kUpsc))
        GTEST_SKIP() << "nut-client is not installed";
    ASSERT_NO_FATAL_FAILURE(start_server());

    // -l prints one name per line; only standard output is kept so the text can be compared
    // exactly.
    const auto list = run_tool({kUpsc, "-l", "127.0.0.1:" + std::to_string(port)}, true);
    ASSERT_TRUE(list.succeeded()) << list.output;
    // The offline third device is still listed under its derived name.
    EXPECT_EQ(list.output, "Office\nServer_room\nups\n");

    const auto office = run_tool({kUpsc, at("Office")});
    ASSERT_TRUE(office.succeeded()) << office.output;
    for (const char* line : {"device.type: ups\n", "ups.model: Reference UPS 1-1 3kVA\n", "ups.status: OL\n"})
        EXPECT_THAT(office.output, HasSubstr(line));
    for (const char* name : {"battery.charge: ", "battery.runtime: ", "battery.voltage: ", "input.voltage: ",
                             "input.frequency: ", "output.voltage: ", "ups.load: "})
        EXPECT_THAT(office.output, HasSubstr(std::string("\n") + name));
    // battery.runtime is the unit's minutes in seconds.
    const auto minutes = manager->get_data("0", "battery.remaining_time");
    ASSERT_TRUE(minutes && minutes->is_number_integer());
    const auto runtime = run_tool({kUpsc, at("Office"), "battery.runtime"}, true);
    const long long seconds = std::stoll(runtime.output);
    // The second alternative still holds when the reading changes between the two queries, as long
    // as the reply is a whole number of minutes.
    EXPECT_TRUE(seconds == minutes->get<long long>() * 60 || seconds % 60 == 0) << runtime.output;

    const auto three_phase = run_tool({kUpsc, at("Server_room")});
    EXPECT_THAT(three_phase.output, HasSubstr("\ninput.L1-N.voltage: "));
    EXPECT_THAT(three_phase.output, HasSubstr("\noutput.L3.current: "));

    const auto unknown_variable = run_tool({kUpsc, at("Office"), "ups.nothing"});
    EXPECT_EQ(unknown_variable.exit_code, 1);
    EXPECT_THAT(unknown_variable.output, HasSubstr("Variable not supported by UPS"));
    const auto unknown_ups = run_tool({kUpsc, at("Kitchen")});
    EXPECT_EQ(unknown_ups.exit_code, 1);
    EXPECT_THAT(unknown_ups.output, HasSubstr("Unknown UPS"));
    // The device that never came online answers with stale data rather than as unknown.
    const auto offline = run_tool({kUpsc, at("ups")});
    EXPECT_EQ(offline.exit_code, 1);
    EXPECT_THAT(offline.output, HasSubstr("Data stale"));

    // The status follows the mains and the battery alarms.
    sim->command("mains fail 1");
    // eventually repeats the query until the status follows the simulator's change.
    EXPECT_TRUE(eventually([&] { return run_tool({kUpsc, at("Office"), "ups.status"}, true).output == "OB\n"; }));
    sim->command("battery low 1");
    EXPECT_TRUE(eventually([&] { return run_tool({kUpsc, at("Office"), "ups.status"}, true).output == "OB LB\n"; }));
    // Only the unit given in the simulator commands changed; Server room, on the same port, still
    // reports mains.
    EXPECT_EQ(run_tool({kUpsc, at("Server_room"), "ups.status"}, true).output, "OL\n") << "the other unit kept its mains";
}

TEST_F(UpsProtocol, PythonNutClientReadsTheSameValues)
{
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/PyNUT.py"))
        GTEST_SKIP() << "python3-nut is not installed";
    ASSERT_NO_FATAL_FAILURE(start_server());
    // The script prints the sorted UPS names, Server room's status and model, then the server's
    // version text, one per line.
    const std::string script = R"(
import sys, warnings
warnings.simplefilter("ignore")
import PyNUT
c = PyNUT.PyNUTClient(host="127.0.0.1", port=int(sys.argv[1]), login="monuser", password=sys.argv[2])
print(sorted(k.decode() for k in c.GetUPSList()))
v = c.GetUPSVars("Server_room")
print(v[b"ups.status"].decode(), v[b"device.model"].decode())
print(c.ver().decode().strip())
)";
    test::write_text(dir / "client.py", script);
    // The port and the password are passed as arguments so the script needs no editing.
    const auto result = run_tool({kSystemPython, (dir / "client.py").string(), std::to_string(port), kSecondaryPassword});
    ASSERT_TRUE(result.succeeded()) << result.output;
    EXPECT_EQ(result.output,
              "['Office', 'Server_room', 'ups']\nOL Reference UPS 3-3 20kVA\nTessivar UPS protocol server\n");
}

// Each line on a fresh session, unless the case says what came before.
TEST_F(UpsProtocol, BadInputGetsTheProtocolsErrors)
{
    // Requests go straight to handle_line, without a socket.
    ASSERT_NO_FATAL_FAILURE(start_server());
    struct Case {
        std::vector<std::string> before;
        const char* line;
        const char* reply;
    };
    // Command words and UPS names are matched without regard to case, and the reply uses the
    // canonical name ("office" answers as Office). "PASSWORD " with no word counts as no password,
    // while the quoted empty word is a password that is wrong. MASTER is granted like PRIMARY. A
    // variable without ranges gets an empty LIST RANGE. An unknown UPS is reported before the
    // read-only check.
    const Case cases[] = {
        {{}, "FROB", "ERR UNKNOWN-COMMAND\n"},
        {{}, "", "ERR UNKNOWN-COMMAND\n"},
        {{}, "VER extra", "ERR INVALID-ARGUMENT\n"},
        {{}, "LIST", "ERR INVALID-ARGUMENT\n"},
        {{}, "LIST NOTHING Office", "ERR INVALID-ARGUMENT\n"},
        {{}, "LIST VAR", "ERR INVALID-ARGUMENT\n"},
        {{}, "LIST VAR Kitchen", "ERR UNKNOWN-UPS\n"},
        {{}, "LIST VAR ups", "ERR DATA-STALE\n"},
        {{}, "LIST ENUM Office ups.nothing", "ERR VAR-NOT-SUPPORTED\n"},
        {{}, "LIST RANGE Office ups.status", "BEGIN LIST RANGE Office ups.status\nEND LIST RANGE Office ups.status\n"},
        {{}, "LIST RW Office", "BEGIN LIST RW Office\nEND LIST RW Office\n"},
        {{}, "GET VAR Office", "ERR INVALID-ARGUMENT\n"},
        {{}, "GET VAR office ups.status", "VAR Office ups.status \"OL\"\n"},
        {{}, "get var Office device.type", "VAR Office device.type \"ups\"\n"},
        {{}, "GET TYPE Office battery.charge", "TYPE Office battery.charge NUMBER\n"},
        {{}, "GET DESC Office ups.load", "DESC Office ups.load \"Load on UPS (percent of full)\"\n"},
        {{}, "GET UPSDESC ups", "UPSDESC ups \"机房 (#)\"\n"},
        {{}, "GET NUMLOGINS Office", "NUMLOGINS Office 0\n"},
        {{}, "GET CMDDESC Office beeper.on", "ERR CMD-NOT-SUPPORTED\n"},
        {{}, "GET VAR \"unclosed", "ERR INVALID-ARGUMENT\n"},
        {{}, "SET VAR Office ups.delay.shutdown 20", "ERR READONLY\n"},
        {{}, "SET VAR Kitchen x 1", "ERR UNKNOWN-UPS\n"},
        {{}, "INSTCMD Office shutdown.return", "ERR CMD-NOT-SUPPORTED\n"},
        {{}, "STARTTLS", "ERR FEATURE-NOT-CONFIGURED\n"},
        {{}, "LOGIN Office", "ERR USERNAME-REQUIRED\n"},
        {{"USERNAME monuser"}, "LOGIN Office", "ERR PASSWORD-REQUIRED\n"},
        {{"USERNAME monuser"}, "USERNAME other", "ERR ALREADY-SET-USERNAME\n"},
        {{"PASSWORD a"}, "PASSWORD b", "ERR ALREADY-SET-PASSWORD\n"},
        {{"USERNAME monuser", "PASSWORD wrong"}, "LOGIN Office", "ERR ACCESS-DENIED\n"},
        {{"USERNAME nobody", "PASSWORD x"}, "LOGIN Office", "ERR ACCESS-DENIED\n"},
        {{"USERNAME nopass", "PASSWORD "}, "LOGIN Office", "ERR PASSWORD-REQUIRED\n"},
        {{"USERNAME nopass", "PASSWORD \"\""}, "LOGIN Office", "ERR ACCESS-DENIED\n"},
        {{"USERNAME monuser", "PASSWORD s3cret-pass"}, "LOGIN Kitchen", "ERR UNKNOWN-UPS\n"},
        {{"USERNAME monuser", "PASSWORD s3cret-pass", "LOGIN Office"}, "LOGIN Office", "ERR ALREADY-LOGGED-IN\n"},
        {{"USERNAME monuser", "PASSWORD s3cret-pass", "LOGIN Office"}, "PRIMARY Office", "ERR ACCESS-DENIED\n"},
        {{"USERNAME monuser", "PASSWORD s3cret-pass", "LOGIN Office"}, "FSD Office", "ERR ACCESS-DENIED\n"},
        {{"USERNAME admin", "PASSWORD pr1mary"}, "MASTER Office", "OK MASTER-GRANTED\n"},
        {{"USERNAME admin", "PASSWORD pr1mary"}, "FSD Office", "ERR ACCESS-DENIED\n"}, // PRIMARY first
        {{}, "LOGOUT", "OK Goodbye\n"},
    };
    // A fresh Session for every case keeps its state from reaching the next one. Replies to the
    // "before" lines are ignored, and end_session drops any login the case made, so logins are not
    // left counted.
    for (const auto& c : cases) {
        UpsProtocolServer::Session session;
        session.trusted = true;
        for (const auto& line : c.before)
            server->handle_line(session, line);
        EXPECT_EQ(server->handle_line(session, c.line), c.reply) << c.line;
        server->end_session(session);
    }

    // A remote FSD: only a granted primary on a trusted peer, and it shows in the status.
    UpsProtocolServer::Session outsider;
    outsider.trusted = false;
    for (const char* line : {"USERNAME admin", "PASSWORD pr1mary", "PRIMARY Office"})
        server->handle_line(outsider, line);
    EXPECT_EQ(server->handle_line(outsider, "FSD Office"), "ERR ACCESS-DENIED\n");
    UpsProtocolServer::Session primary;
    primary.trusted = true;
    for (const char* line : {"USERNAME admin", "PASSWORD pr1mary", "PRIMARY Office"})
        server->handle_line(primary, line);
    EXPECT_EQ(server->handle_line(primary, "FSD Office"), "OK FSD-SET\n");
    // FSD is put before the usual status, and only on the UPS it was set for.
    EXPECT_EQ(server->handle_line(primary, "GET VAR Office ups.status"), "VAR Office ups.status \"FSD OL\"\n");
    EXPECT_EQ(server->handle_line(primary, "GET VAR Server_room ups.status"), "VAR Server_room ups.status \"OL\"\n");
    // The FSD request is written to the shutdown log together with the user's name.
    EXPECT_TRUE(log.when("FSD set on Office by the primary user admin"));
    server->end_session(outsider);
    server->end_session(primary);
}

TEST_F(UpsProtocol, ConnectionsKeepTheirStateAndLimits)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    {
        TcpClient client("127.0.0.1", port);
        EXPECT_EQ(ask(client, "USERNAME monuser"), "OK\n");
        EXPECT_EQ(ask(client, "PASSWORD s3cret-pass"), "OK\n");
        EXPECT_EQ(ask(client, "LOGIN Office"), "OK\n");
        TcpClient reader("127.0.0.1", port);
        // A second connection sees the first one's login in NUMLOGINS and in LIST CLIENT, by
        // address.
        EXPECT_EQ(ask(reader, "GET NUMLOGINS Office"), "NUMLOGINS Office 1\n");
        reader.send_raw("LIST CLIENT Office\n");
        EXPECT_EQ(reader.read_line(), "BEGIN LIST CLIENT Office\n");
        EXPECT_EQ(reader.read_line(), "CLIENT Office 127.0.0.1\n");
        EXPECT_EQ(reader.read_line(), "END LIST CLIENT Office\n");
        EXPECT_EQ(server->logged_in_secondaries(), 1u);
        EXPECT_EQ(ask(client, "LOGOUT"), "OK Goodbye\n");
        // LOGOUT answers and then the server closes the connection.
        EXPECT_TRUE(client.closed_by_server());
        // eventually is used because the count drops only once the server has finished with the
        // connection.
        EXPECT_TRUE(eventually([&] { return server->logged_in_secondaries() == 0; }));
    }
    {
        // A dropped connection counts as logged out.
        TcpClient client("127.0.0.1", port);
        ask(client, "USERNAME monuser");
        ask(client, "PASSWORD s3cret-pass");
        // Leaving the block destroys the client, which closes the connection without a LOGOUT.
        ASSERT_EQ(ask(client, "LOGIN Office"), "OK\n");
    }
    EXPECT_TRUE(eventually([&] { return server->logged_in_secondaries() == 0; }));
    {
        // Nothing behind an over-long line is served.
        TcpClient client("127.0.0.1", port);
        // 5000 bytes is over the reader's limit: the server answers once with an error, closes,
        // and never answers the VER behind it.
        client.send_raw(std::string(5000, 'A') + "\nVER\n");
        EXPECT_EQ(client.read_line(), "ERR INVALID-ARGUMENT\n");
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        // Many connections at once: each is answered, the loopback bound holds.
        std::vector<std::unique_ptr<TcpClient>> clients;
        // All 40 connections are open before the first request, so each is served while the others
        // are still connected.
        for (int i = 0; i < 40; ++i)
            clients.push_back(std::make_unique<TcpClient>("127.0.0.1", port));
        for (auto& client : clients)
            EXPECT_EQ(ask(*client, "NETVER"), "1.3\n");
    }
}

TEST_F(UpsProtocol, BusyPortIsSaidAndTheRestRuns)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    UpsProtocolServer::Options options;
    options.server_config_path = dir / "config" / "server_config.json";
    options.variable_map_path = source_config_dir() / "ups_protocol_variables.json";
    UpsProtocolSettings settings;
    // A second server on the port the first one already uses.
    settings.port = port; // taken by the first server
    options.settings = settings;
    UpsProtocolServer second(*manager, options);
    // A port that cannot be bound does not make start throw; the server simply ends up listening
    // on nothing.
    EXPECT_NO_THROW(second.start());
    EXPECT_TRUE(second.ports().empty());
    TcpClient client("127.0.0.1", port);
    EXPECT_EQ(ask(client, "NETVER"), "1.3\n") << "the first server still serves";
}

// upsmon as a secondary: the mains fails, the countdown runs out, FSD reaches
// upsmon, it runs its (marker) shutdown command and goes; only then does the
// local sequence reach the (recording) runner.
TEST_F(UpsProtocol, UpsmonSecondaryShutsDownBeforeTheLocalSequence)
{
    if (!std::filesystem::exists(kUpsmon))
        GTEST_SKIP() << "nut-client is not installed";
    // The 20 s wait leaves upsmon time to see FSD, run its command and log out.
    ASSERT_NO_FATAL_FAILURE(start_server(20s));

    const auto nut_dir = dir / "nut";
    std::filesystem::create_directories(nut_dir);
    const auto marker = dir / "secondary-shut-down";
    // upsmon watches Office as a secondary with fast polling and no final delay; its shutdown
    // command only creates the marker, and its power-down flag file is kept in the test folder.
    test::write_text(nut_dir / "upsmon.conf",
                     "MONITOR " + at("Office") + " 1 monuser \"" + kSecondaryPassword + "\" secondary\n"
                         + "MINSUPPLIES 1\n"
                         + "SHUTDOWNCMD \"/bin/touch " + marker.string() + "\"\n"
                         + "POLLFREQ 1\nPOLLFREQALERT 1\nFINALDELAY 0\nHOSTSYNC 5\nDEADTIME 15\n"
                         + "POWERDOWNFLAG " + (nut_dir / "killpower").string() + "\n"
                         + "RUN_AS_USER root\n");
    // The configuration is made readable and writable by its owner only.
    std::filesystem::permissions(nut_dir / "upsmon.conf", std::filesystem::perms::owner_read
                                                               | std::filesystem::perms::owner_write);
    ChildProcess::Options child_options;
    // These point upsmon's configuration, state and pid files at the test folder instead of the
    // system's.
    child_options.extra_env = {{"NUT_CONFPATH", nut_dir.string()},
                               {"NUT_STATEPATH", nut_dir.string()},
                               {"NUT_ALTPIDPATH", nut_dir.string()},
                               {"NUT_PIDPATH", nut_dir.string()}};
    child_options.grace = 2s;
    // -p: one process that runs the shutdown command itself and then exits, so
    // its connection ends after the marker is written. (With the default
    // privileged parent the child may go a moment before the parent's command
    // has run; a primary, NUT's own too, only sees the logout.)
    ChildProcess upsmon({kUpsmon, "-D", "-F", "-p"}, child_options);
    // upsmon must be logged in before the mains fails, or shut_down_secondaries would find nobody
    // to wait for.
    ASSERT_TRUE(eventually([&] { return server->logged_in_secondaries() == 1; }, 20s))
        << "upsmon did not log in:\n" << upsmon.output();

    Json settings = default_shutdown_config();
    // Zeroed so the shutdown path does not wait through the configured delay after the mains
    // fails.
    settings["mains_dis_wait_time"] = 0;
    write_json_file(dir / "config" / "shutdown_config.json", settings);
    auto runner = std::make_shared<OrderRunner>(marker);
    DataMonitor::Options options = test::sealed_monitor_options(dir / "config", dir / "data" / "alarm_history.db");
    options.command_runner = runner;
    options.operating_system = OperatingSystem::Linux;
    // The monitor's sleeps return at once, so its waits take no time.
    options.sleep = [](std::chrono::milliseconds) {};
    // Runs before the local sequence: the server raises FSD and waits for the secondaries to log
    // out, which is the ordering under test.
    options.before_shutdown_sequence = [this] { server->shut_down_secondaries(); };
    monitor = std::make_unique<DataMonitor>(*manager, options);
    monitor->start();

    sim->command("mains fail 1");
    ASSERT_TRUE(eventually([&] { return runner->first_call().has_value(); }, 40s))
        << "no shutdown command reached the runner\n" << upsmon.output();
    const auto [command_time, marker_before_command] = *runner->first_call();

    EXPECT_TRUE(std::filesystem::exists(marker)) << upsmon.output();
    EXPECT_TRUE(marker_before_command) << "the local sequence ran before the secondary had shut down";
    // Our side: FSD raised, then every secondary gone, then the local command.
    const auto raised = log.when("FSD set on every UPS; waiting");
    const auto gone = log.when("every secondary logged out");
    ASSERT_TRUE(raised && gone);
    EXPECT_LE(*raised, *gone);
    EXPECT_LE(*gone, command_time);
    // upsmon's side: it saw FSD and shut down.
    const std::string said = upsmon.output();
    // find gives npos for missing text, and npos is larger than any position, so a missing "on
    // battery" or "forced shutdown" fails the ordering checks even though only the last message is
    // asserted.
    const auto on_battery = said.find("on battery");
    const auto forced = said.find("forced shutdown in progress");
    const auto executing = said.find("Executing automatic power-fail shutdown");
    ASSERT_NE(executing, std::string::npos) << said;
    EXPECT_LT(on_battery, forced) << said;
    EXPECT_LT(forced, executing) << said;
}

TEST_F(UpsProtocol, NoSecondaryNoWait)
{
    ASSERT_NO_FATAL_FAILURE(start_server(10s));
    const auto started = std::chrono::steady_clock::now();
    // With nobody logged in, the call must return at once instead of waiting the 10 s setting.
    const auto outcome = server->shut_down_secondaries();
    EXPECT_EQ(outcome.logged_in, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(log.when("no secondary logged in"));
    // A secondary that never leaves is waited for no longer than the setting.
    ASSERT_NO_FATAL_FAILURE(start_server(300ms));
    // A default Session, not marked trusted, can still log in as a secondary.
    UpsProtocolServer::Session session;
    server->handle_line(session, "USERNAME monuser");
    server->handle_line(session, "PASSWORD s3cret-pass");
    ASSERT_EQ(server->handle_line(session, "LOGIN Office"), "OK\n");
    const auto stuck = server->shut_down_secondaries();
    EXPECT_EQ(stuck.logged_in, 1u);
    // left counts the secondaries still logged in when the wait gave up.
    EXPECT_EQ(stuck.left, 1u);
    EXPECT_GE(stuck.waited, 300ms);
    EXPECT_TRUE(log.when("still logged in"));
    // FSD stays set after the wait has run out.
    EXPECT_EQ(server->handle_line(session, "GET VAR Office ups.status"), "VAR Office ups.status \"FSD OL\"\n");
    server->end_session(session);
}

} // namespace
