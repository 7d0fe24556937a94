// The TCP command service against NUT's upsd, side by side in one run, on
// loopback inside a private network namespace.
//
// Ours: the real program (tessivar --no-gui -p PORT, a throw-away HOME) with one
// Modbus TCP device, a unit of the UPS simulator, so "get_data" returns values
// the driver really read. A read is one "get_data" request for 10 variables.
//
// NUT: upsd (Debian's nut-server) with the dummy-ups driver serving a similar
// UPS from a .dev file, both started here in a private folder with their own
// configuration on a free port. A read is the same 10 variables as 10 "GET VAR"
// lines written at once (upsd answers them in order), and, as a second figure,
// as 10 "GET VAR" round trips one after the other.
//
// Each case runs for a fixed time over 1 connection and over N concurrent
// connections; printed: reads per second, p50/p99 latency of a read, and the
// server's CPU per read, then the ratios ours : NUT.
//
// usage: tcp_service_bench [--seconds N] [--connections N]     (defaults 5 and 32)

#include <atomic>
#include <barrier>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/bench_support.h"
#include "support/nut_peer.h"
#include "utils/json_util.h"
#include "utils/time_text.h"

using namespace tessivar;
using namespace tessivar::bench;

namespace {

// Position i here and in kNutVariables name the same quantity, such as output.load_percentage and
// ups.load, so both servers read the same ten values.
const std::vector<std::string> kOurVariables = {"input.voltage",          "input.frequency", "output.voltage",
                                                "output.frequency",       "output.current",  "output.load_percentage",
                                                "battery.voltage",        "battery.capacity", "battery.remaining_time",
                                                "battery.temperature"};
// Each name is a line of kNutDeviceFile, so each GET VAR for it has a value to return.
const std::vector<std::string> kNutVariables = {"input.voltage",   "input.frequency", "output.voltage",
                                                "output.frequency", "output.current",  "ups.load",
                                                "battery.voltage", "battery.charge",  "battery.runtime",
                                                "ups.temperature"};

// NUT's UPS: values as the simulator's single-phase unit shows them at 40 % load.
const char* const kNutDeviceFile = "device.mfr: Bench\n"
                                   "device.model: Reference 1-1 3kVA\n"
                                   "ups.status: OL\n"
                                   "input.voltage: 230.4\n"
                                   "input.frequency: 50.01\n"
                                   "output.voltage: 230.0\n"
                                   "output.frequency: 50.0\n"
                                   "output.current: 5.2\n"
                                   "ups.load: 40\n"
                                   "battery.voltage: 81.6\n"
                                   "battery.charge: 100\n"
                                   "battery.runtime: 1980\n"
                                   "ups.temperature: 29.0\n";

using Connection = LineConnection;

// One read of the 10 variables; throws when the answer is not the expected one.
using ReadFunction = void (*)(Connection&);

void our_get_data(Connection& c)
{
    // The static request is built once, on the first call, and then shared by every call and
    // thread. C++ makes that first initialisation thread-safe. The trailing newline ends the
    // request line.
    static const std::string request =
        to_line_json(Json{{"command", "get_data"}, {"name", "UPS"}, {"param", kOurVariables}}) + "\n";
    c.send(request);
    const std::string line = c.read_line();
    // The match needs the exact spacing of the server's reply, with one space after the colon.
    if (line.find("\"status\": \"success\"") == std::string::npos)
        throw std::runtime_error("unexpected reply: " + line);
}

void nut_pipelined(Connection& c)
{
    // An immediately called lambda joins the ten "GET VAR" lines into one string, once.
    static const std::string request = [] {
        std::string text;
        for (const auto& var : kNutVariables)
            text += "GET VAR bench " + var + "\n";
        return text;
    }();
    // All ten lines go out in one send. The ten read_line calls then take the answers in request
    // order. Only the "VAR bench " prefix is checked, not which variable answered.
    c.send(request);
    for (std::size_t i = 0; i < kNutVariables.size(); ++i) {
        const std::string line = c.read_line();
        if (!line.starts_with("VAR bench "))
            throw std::runtime_error("unexpected NUT reply: " + line);
    }
}

void nut_one_by_one(Connection& c)
{
    // This makes ten send/receive round trips per read, so each read waits for ten network replies
    // one after the other.
    for (const auto& var : kNutVariables) {
        c.send("GET VAR bench " + var + "\n");
        const std::string line = c.read_line();
        if (!line.starts_with("VAR bench "))
            throw std::runtime_error("unexpected NUT reply: " + line);
    }
}

// Figures for one case: throughput over the wall time, latency percentiles in milliseconds, and
// server CPU time per read in microseconds.
struct CaseResult {
    double reads_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double server_cpu_us_per_read = 0;
    std::size_t reads = 0;
};

CaseResult run_case(int port, pid_t server, ReadFunction read, int connections, double seconds)
{
    // Connections are opened and used once before timing, so connect and first-request costs stay
    // out of the figures. A wrong reply throws here, before any thread starts.
    std::vector<std::unique_ptr<Connection>> links;
    for (int i = 0; i < connections; ++i)
        links.push_back(std::make_unique<Connection>(port));
    for (auto& link : links)
        read(*link); // warm each connection

    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // The barrier counts the main thread as one extra participant, so no thread starts reading
    // before the main thread has taken cpu0 and t0.
    std::barrier start(connections + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            auto& mine = latencies[static_cast<std::size_t>(i)];
            // Reserving ahead keeps vector growth out of the timed loop for up to 200,000 reads
            // per connection.
            mine.reserve(200000);
            start.arrive_and_wait();
            try {
                // A relaxed load is enough for a stop flag; join() below orders each thread's
                // latency writes before they are read.
                while (!stop.load(std::memory_order_relaxed)) {
                    const double t0 = monotonic_seconds();
                    read(*links[static_cast<std::size_t>(i)]);
                    mine.push_back(monotonic_seconds() - t0);
                }
            } catch (const std::exception& e) {
                // failures++ returns the old count, so only the first failure is printed; the
                // failing thread leaves its loop.
                if (failures++ == 0)
                    std::fprintf(stderr, "read failed: %s\n", e.what());
            }
        });
    }
    // Server CPU is sampled before and after the run, and only the difference counts.
    const ProcessSample cpu0 = sample_process(server);
    const double t0 = monotonic_seconds();
    start.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads)
        thread.join();
    // Wall time runs from the barrier release until every thread has joined, including each
    // thread's last read that was already under way.
    const double wall = monotonic_seconds() - t0;
    const ProcessSample cpu1 = sample_process(server);
    if (failures > 0)
        throw std::runtime_error(std::to_string(failures.load()) + " connections failed");

    std::vector<double> all;
    for (const auto& mine : latencies)
        all.insert(all.end(), mine.begin(), mine.end());
    CaseResult result;
    result.reads = all.size();
    // Example: 40,000 reads over 5.02 s give about 7,968 reads per second.
    result.reads_per_second = static_cast<double>(all.size()) / wall;
    // Latencies are recorded in seconds and scaled to milliseconds.
    result.p50_ms = percentile(all, 0.50) * 1e3;
    result.p99_ms = percentile(all, 0.99) * 1e3;
    // Example: 2.0 s of server CPU over 40,000 reads gives 1e6 × 2.0 / 40,000 = 50 µs per read.
    result.server_cpu_us_per_read = 1e6 * (cpu1.cpu_seconds - cpu0.cpu_seconds) / static_cast<double>(all.size());
    return result;
}

void print_case(const std::string& what, const CaseResult& r)
{
    std::printf("%-46s %9.0f reads/s  p50 %7.3f ms  p99 %7.3f ms  server CPU %6.1f us/read  (%zu reads)\n",
                what.c_str(), r.reads_per_second, r.p50_ms, r.p99_ms, r.server_cpu_us_per_read, r.reads);
    // Flushing shows each line as soon as its case ends, even when stdout is a pipe.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    double seconds = 5;
    int connections = 32;
    // An unknown flag, or a flag with no value after it, prints the usage and exits with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else if (arg == "--connections" && i + 1 < argc) {
            connections = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: tcp_service_bench [--seconds N] [--connections N]\n");
            return 2;
        }
    }
    try {
        enter_private_network();
        const auto home = isolate_home("tcp-bench");
        // The check runs before the simulator or program starts, so a missing NUT stops the run
        // without side effects.
        if (!std::filesystem::exists("/lib/nut/upsd"))
            throw std::runtime_error("NUT is not installed (Debian package nut-server)");

        // Port 0 lets the system pick a free port; ports()[0] reports the one chosen.
        Simulator simulator({"--tcp", "127.0.0.1:0", "--unit", std::string("1=") + kSingleUps});
        const auto config = home->path() / ".local" / "share" / "Tessivar" / "config";
        std::filesystem::create_directories(config);
        // The device is named "UPS", the name every request below puts in its "name" field.
        write_json_file(config / "devices_list.json", Json::array({modbus_tcp_device("0", "UPS", simulator.ports()[0], 1)}));
        write_json_file(config / "shutdown_config.json", unreachable_shutdown_settings());
        const int our_port = test::free_tcp_port();
        ChildProcess program({program_path().string(), "--no-gui", "-p", std::to_string(our_port)});
        if (!program.wait_for_line("no-GUI mode", std::chrono::seconds(30)))
            throw std::runtime_error("the program did not start: " + program.output());
        // Ready when the device has been polled: the raw voltage is no longer "0".
        const bool polled = wait_until(
            [&] {
                Connection c(our_port);
                c.send(to_line_json(Json{{"command", "get_data_raw"}, {"name", "UPS"}, {"param", {"input.voltage"}}}) + "\n");
                // The probe succeeds once the raw reply no longer shows "0" for input.voltage; a
                // refused connection or other failure throws and is retried.
                return c.read_line().find("\"data\": [\"0\"]") == std::string::npos;
            },
            30);
        if (!polled)
            throw std::runtime_error("the device was never polled");
        {
            // One full reply is printed so the values can be checked by eye before timing.
            Connection c(our_port);
            c.send(to_line_json(Json{{"command", "get_data"}, {"name", "UPS"}, {"param", kOurVariables}}) + "\n");
            std::printf("our reply: %s\n", c.read_line().c_str());
        }

        TempDir nut_dir("nut-bench");
        NutServer nut(nut_dir.path(), kNutDeviceFile);
        {
            // One pipelined read checks that all ten NUT variables answer before any case is
            // timed.
            Connection c(nut.port());
            nut_pipelined(c);
        }

        // The first two fields of /proc/loadavg are the 1- and 5-minute load averages.
        std::ifstream loadavg("/proc/loadavg");
        std::string load1, load5;
        loadavg >> load1 >> load5;
        std::printf("== a read of 10 variables, %.0f s per case; load average %s %s on %u cores\n", seconds,
                    load1.c_str(), load5.c_str(), std::thread::hardware_concurrency());

        const std::string n = std::to_string(connections);
        // Cases run one after another, and each closes its connections when run_case returns, so
        // the two servers never share the machine during a measurement.
        const auto ours1 = run_case(our_port, program.pid(), our_get_data, 1, seconds);
        print_case("tessivar get_data, 1 connection", ours1);
        const auto nut1 = run_case(nut.port(), nut.upsd_pid(), nut_pipelined, 1, seconds);
        print_case("NUT 10 GET VAR in one write, 1 connection", nut1);
        const auto nut1_seq = run_case(nut.port(), nut.upsd_pid(), nut_one_by_one, 1, seconds);
        print_case("NUT 10 GET VAR round trips, 1 connection", nut1_seq);
        const auto oursN = run_case(our_port, program.pid(), our_get_data, connections, seconds);
        print_case("tessivar get_data, " + n + " connections", oursN);
        const auto nutN = run_case(nut.port(), nut.upsd_pid(), nut_pipelined, connections, seconds);
        print_case("NUT 10 GET VAR in one write, " + n + " connections", nutN);
        const auto nutN_seq = run_case(nut.port(), nut.upsd_pid(), nut_one_by_one, connections, seconds);
        print_case("NUT 10 GET VAR round trips, " + n + " connections", nutN_seq);

        // Each ratio is ours divided by NUT's. Example: 8,000 against 4,000 reads/s gives 2.00.
        // Throughput above 1 favours ours, while latency and CPU below 1 favour ours.
        std::printf("\nratios tessivar : NUT (10 GET VAR in one write)\n");
        std::printf("  1 connection:   throughput %.2f, p50 latency %.2f, p99 latency %.2f, server CPU per read %.2f\n",
                    ours1.reads_per_second / nut1.reads_per_second, ours1.p50_ms / nut1.p50_ms,
                    ours1.p99_ms / nut1.p99_ms, ours1.server_cpu_us_per_read / nut1.server_cpu_us_per_read);
        std::printf("  %d connections: throughput %.2f, p50 latency %.2f, p99 latency %.2f, server CPU per read %.2f\n",
                    connections, oursN.reads_per_second / nutN.reads_per_second, oursN.p50_ms / nutN.p50_ms,
                    oursN.p99_ms / nutN.p99_ms, oursN.server_cpu_us_per_read / nutN.server_cpu_us_per_read);
        std::printf("ratios tessivar : NUT (10 GET VAR round trips)\n");
        // Only throughput and median latency are compared against the round-trip cases.
        std::printf("  1 connection:   throughput %.2f, p50 latency %.2f\n",
                    ours1.reads_per_second / nut1_seq.reads_per_second, ours1.p50_ms / nut1_seq.p50_ms);
        std::printf("  %d connections: throughput %.2f, p50 latency %.2f\n", connections,
                    oursN.reads_per_second / nutN_seq.reads_per_second, oursN.p50_ms / nutN_seq.p50_ms);
        // After this, leaving the try block destroys nut before nut_dir, then program, simulator
        // and home, in reverse order of construction.
        program.signal(SIGINT);
        program.wait(std::chrono::seconds(10));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tcp_service_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
