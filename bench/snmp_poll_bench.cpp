// SNMP poll cost: one driver poll (v2c, v3 authNoPriv, v3 authPriv) against a
// private snmpd on loopback, compared with Debian's snmpget doing the same GET
// in the same run; plus the cost of decoding an answer.
//
// Usage: snmp_poll_bench [ROUNDS]   (needs snmpd and snmpget installed)

#include <chrono>
#include "build_paths.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data/device_data.h"
#include "drivers/snmp_driver.h"
#include "drivers/snmp_session.h"
#include "utils/json_util.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessivar::Json;

namespace {

// Reads the whole file into one string. The agent start-up loop below calls it over and over until
// the log file holds the version banner.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binds a loopback UDP socket to port 0 so the kernel picks a free port, then reads that number
// back with getsockname. The socket is closed before returning, so snmpd can bind the same port.
int free_udp_port()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Forks a child that runs argv[0] with execv. execv does no PATH search, so the first element must
// be an absolute path. Returns the child's pid to the parent. If exec fails, the child exits with
// status 127.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& output)
{
    // Flushing before fork stops buffered report text from being written twice, once by each
    // process.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // stdout truncates the file and stderr then opens it for appending, so both streams land
        // in the one file without stderr emptying it again.
        std::freopen(output.c_str(), "w", stdout);
        std::freopen(output.c_str(), "a", stderr);
        // execv wants a null-terminated array of char pointers. The strings in argv stay alive
        // because the child either replaces its image or calls _exit.
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Elapsed wall-clock time as fractional milliseconds, taken from the monotonic clock.
double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    // ROUNDS comes from the first argument; it is 50 when no argument is given.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    const fs::path peers = fs::path(TESSIVAR_SOURCE_DIR) / "tests" / "peers" / "snmp";
    // The folder name carries the process id, so two runs at once get separate folders. The folder
    // is removed at the end.
    const fs::path dir = fs::temp_directory_path() / ("snmp-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "persist");
    fs::copy_file(peers / "ups-pass.py", dir / "ups-pass.py");
    fs::copy_file(peers / "ups.values", dir / "ups.values");
    // Every "@DIR@" in the template is replaced by the folder path. Each search starts again from
    // the beginning of the string, and 5 is the length of the placeholder.
    std::string conf = read_file(peers / "snmpd.conf.in");
    for (auto at = conf.find("@DIR@"); at != std::string::npos; at = conf.find("@DIR@"))
        conf.replace(at, 5, dir.string());
    std::ofstream(dir / "snmpd.conf") << conf;

    // The agent gets the free port on the command line. The drivers and snmpget below use the same
    // number.
    const int port = free_udp_port();
    // -f keeps snmpd in the foreground, so the pid returned is the agent itself and can be killed
    // at the end. -Lo sends its log to stdout, which spawn redirects into snmpd.log. -C reads only
    // the given configuration file.
    const pid_t agent = spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", (dir / "snmpd.conf").string(), "-p",
                               (dir / "snmpd.pid").string(), "-I", "-smux", "udp:127.0.0.1:" + std::to_string(port)},
                              dir / "snmpd.log");
    // Waits at most 200 × 50 ms = 10 s for the version banner to appear in the log. If it never
    // appears, the run carries on anyway.
    for (int i = 0; i < 200 && read_file(dir / "snmpd.log").find("NET-SNMP version") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Library start-up is timed on its own, so it is not folded into the first driver poll.
    const auto init_start = Clock::now();
    tessivar::snmp::initialise_library();
    std::printf("library initialisation: %.2f ms\n", milliseconds_since(init_start));

    // Two objects answered by the agent itself, so the figures measure the
    // manager, not the pass script.
    const Json protocol = {{"uptime", {{"oid", "1.3.6.1.2.1.1.3.0"}}}, {"boots", {{"oid", "1.3.6.1.6.3.10.2.1.2.0"}}}};
    // Each case pairs a driver configuration with the snmpget security options that make the same
    // GET, so the two columns compare like with like.
    struct Case {
        const char* name;
        Json config;
        std::vector<std::string> snmpget_args;
    };
    // Peer address in the form snmpget expects; the driver takes host and port as separate
    // configuration keys instead.
    const std::string peer = "udp:127.0.0.1:" + std::to_string(port);
    const std::vector<Case> cases = {
        {"v2c", {{"version", "V2c"}, {"community", "public"}}, {"-v2c", "-c", "public"}},
        {"v3 SHA-256 authNoPriv",
         {{"version", "V3"}, {"username", "sha256"}, {"auth_proto", "SHA-256"}, {"auth_key", "authpass-sha256"}},
         {"-v3", "-l", "authNoPriv", "-u", "sha256", "-a", "SHA-256", "-A", "authpass-sha256"}},
        {"v3 SHA-512 + AES-256",
         {{"version", "V3"}, {"username", "sha512-aes256"}, {"auth_proto", "SHA-512"}, {"auth_key", "authpass-sha512"},
          {"priv_proto", "AES-256"}, {"priv_key", "privpass-aes256"}},
         {"-v3", "-l", "authPriv", "-u", "sha512-aes256", "-a", "SHA-512", "-A", "authpass-sha512", "-x", "AES-256-C",
          "-X", "privpass-aes256"}},
    };
    std::printf("%-24s %14s %16s %8s\n", "poll", "driver ms/poll", "snmpget ms/poll", "ratio");
    for (const auto& c : cases) {
        Json config = c.config;
        config["host"] = "127.0.0.1";
        config["port"] = port;
        tessivar::DeviceData data;
        // The driver is built outside the timed loop, so its construction is not counted. The same
        // driver serves every round of the case.
        tessivar::SNMPDriver driver(config, protocol, data);
        int failures = 0;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i)
            failures += driver.sync_data() ? 0 : 1;
        // Mean milliseconds per poll. Failed polls stay in the total and are reported beside the
        // figure.
        const double ours = milliseconds_since(start) / rounds;

        // snmpget runs a fifth as often as the driver, and at least once. For example, 50 rounds
        // give 10 runs and 3 rounds give 1. Each run includes starting the process.
        const int tool_rounds = std::max(1, rounds / 5);
        std::vector<std::string> args = {"/usr/bin/snmpget", "-On", "-Cf"};
        args.insert(args.end(), c.snmpget_args.begin(), c.snmpget_args.end());
        // The two OIDs named in the driver's protocol table, so both tools fetch the same objects.
        args.insert(args.end(), {peer, "1.3.6.1.2.1.1.3.0", "1.3.6.1.6.3.10.2.1.2.0"});
        const auto tool_start = Clock::now();
        // Each snmpget run is waited for before the next one starts, so the runs are sequential
        // like the driver polls.
        for (int i = 0; i < tool_rounds; ++i) {
            const pid_t tool = spawn(args, dir / "snmpget.out");
            int status = 0;
            ::waitpid(tool, &status, 0);
        }
        const double theirs = milliseconds_since(tool_start) / tool_rounds;
        // A ratio above 1 means the driver poll took longer than snmpget. The last driver error is
        // printed only when at least one poll failed.
        std::printf("%-24s %14.2f %16.2f %8.2f%s%s\n", c.name, ours, theirs, ours / theirs,
                    failures ? "  some polls failed: " : "", failures ? driver.last_error().c_str() : "");
    }

    // A healthy v3 poll while v3 cards that stopped answering are being polled
    // beside it (each of those waits out its full time-out, about 6 s). The
    // healthy poll should take its usual time however many silent cards there are.
    {
        // cases[2] is the SHA-512 + AES-256 authPriv configuration.
        Json healthy = cases[2].config;
        healthy["host"] = "127.0.0.1";
        healthy["port"] = port;
        // Each sample builds a fresh driver but starts the clock after construction. A failed poll
        // yields -1.
        const auto healthy_poll_ms = [&] {
            tessivar::DeviceData data;
            tessivar::SNMPDriver driver(healthy, protocol, data);
            const auto start = Clock::now();
            const bool ok = driver.sync_data();
            return ok ? milliseconds_since(start) : -1.0;
        };
        std::printf("%-24s %14s %8s\n", "silent v3 cards beside", "healthy v3 ms", "ratio");
        double alone = 0;
        for (const int silent : {0, 1, 3, 5}) {
            std::vector<int> sockets;
            std::vector<std::thread> pollers;
            // A silent card is a bound UDP socket that nobody reads or answers. A poll sent to its
            // port therefore waits out the driver's time-out. The socket stays open until the row
            // is printed.
            for (int i = 0; i < silent; ++i) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t length = sizeof address;
                ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
                sockets.push_back(fd);
                Json config = healthy;
                config["port"] = ntohs(address.sin_port);
                // config is copied into the thread. protocol is captured by reference; it outlives
                // the thread because every poller is joined below.
                pollers.emplace_back([config, &protocol] {
                    tessivar::DeviceData data;
                    tessivar::SNMPDriver driver(config, protocol, data);
                    driver.sync_data();
                });
            }
            // Gives the silent polls time to send their requests and start waiting before the
            // healthy samples are taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the silent polls are waiting
            double total = 0;
            const int samples = 3;
            for (int i = 0; i < samples; ++i)
                total += healthy_poll_ms();
            const double ms = total / samples;
            // Zero silent cards comes first in the list, so alone is set before any ratio needs
            // it. The ratio prints 0 while alone is not positive.
            if (silent == 0)
                alone = ms;
            std::printf("%-24d %14.2f %8.2f\n", silent, ms, alone > 0 ? ms / alone : 0.0);
            // Joining waits for each silent poll to time out. Every row with silent cards
            // therefore takes about the full time-out.
            for (auto& poller : pollers)
                poller.join();
            for (const int fd : sockets)
                ::close(fd);
        }
    }

    // Decoding alone: a full single-phase UPS-MIB answer.
    const Json shipped = tessivar::read_json_file(fs::path(TESSIVAR_SOURCE_DIR) / "config" / "protocol_snmp.json");
    // The first protocol's config table in the shipped file. Each of its entries carries an "oid"
    // string.
    const Json& table = shipped["proto_list"][0]["config"];
    std::vector<tessivar::snmp::Varbind> answer;
    // A made-up answer with one varbind of value 3.0 per table entry, in the table's iteration
    // order.
    for (const auto& [vid, entry] : table.items())
        answer.push_back({entry["oid"].get<std::string>(), 3.0});
    const int decode_rounds = 20000;
    const auto decode_start = Clock::now();
    std::size_t stored = 0;
    // Summing the value counts keeps the decode result in use and gives the mean number of values
    // per decode.
    for (int i = 0; i < decode_rounds; ++i)
        stored += tessivar::decode_snmp_varbinds(answer, table).values.size();
    // Milliseconds × 1000 / rounds gives microseconds per decode.
    std::printf("decoding a %zu-binding answer: %.2f us (%zu values)\n", answer.size(),
                milliseconds_since(decode_start) * 1000 / decode_rounds, stored / decode_rounds);

    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    // The agent has been killed and reaped before its folder is removed.
    fs::remove_all(dir);
    return 0;
}
