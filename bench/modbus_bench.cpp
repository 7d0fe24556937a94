// Modbus figures, measured in one run:
//  1. read requests per pass for the shipped tables, against one request per variable;
//  2. one poll cycle over N simulated Modbus TCP devices on loopback (the UPS simulator
//     serving N ports, one three-phase unit each), polled by N drivers on the device
//     manager's pool of five workers: wall time of the cycle against the 3 s interval,
//     and CPU per device-poll on our side and in the simulator;
//  3. the device manager itself: time from start until all N devices are online.
//
// usage: modbus_bench [DEVICES] [CYCLES]     (defaults 200 and 5)

#include <algorithm>
#include "build_paths.h"
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data/device_data.h"
#include "device_manager.h"
#include "drivers/modbus_driver.h"
#include "utils/json_util.h"
#include "utils/thread_pool.h"
#include "utils/time_text.h"

using namespace tessivar;

namespace {

// The shipped config directory. The Modbus tables are read from here, and it is handed to the
// device manager as its config directory.
const std::filesystem::path kConfigDir = std::filesystem::path(TESSIVAR_SOURCE_DIR) / "config";
// One table name serves three roles: the simulator's unit model, the table the drivers poll with,
// and each device's protocol in the manager run. Both sides therefore use the same register map.
const char* const kThree = "Reference UPS 3-3 20kVA";

// Returns the "config" object of the proto_list entry whose name matches, rereading the file on
// each call. It throws when no entry matches, so a renamed table stops the run rather than polling
// with nothing.
Json table_named(const std::string& name)
{
    const Json file = read_json_file(kConfigDir / "protocol_modbus.json");
    for (const auto& entry : file["proto_list"]) {
        if (entry["name"] == name)
            return entry["config"];
    }
    throw std::runtime_error("no table " + name);
}

double cpu_seconds_self()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Adds user and system time for the whole process, every thread included, so pool workers and
    // the drain thread count. The microsecond parts are summed before dividing, so 0.6 s + 0.7 s
    // gives 1.3 s.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of another process, read from /proc/<pid>/stat, in seconds. It returns 0 when the file
// cannot be opened.
double cpu_seconds_of(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f)
        return 0;
    char buffer[2048];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = 0;
    // Parsing starts after the last ')' because the command name in parentheses may itself contain
    // spaces or parentheses. p + 2 skips ") " to reach the state field.
    const char* p = std::strrchr(buffer, ')');
    unsigned long utime = 0, stime = 0;
    // fields after the command: state(3) ... utime(14) stime(15)
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    // utime and stime are counted in clock ticks. For example, 250 ticks at 100 ticks per second
    // is 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The simulator as a child process; its LISTEN lines give the ports.
class SimulatorChild {
public:
    // Forks the simulator with pipes on its stdin and stdout. It collects one port per LISTEN line
    // until READY and requires one port per station.
    explicit SimulatorChild(int stations)
    {
        int out[2];
        int in[2];
        // in carries writes to the child's stdin; out carries its stdout back to this process.
        if (pipe(out) != 0 || pipe(in) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // In the child, stdin comes from in and stdout goes to out. The pipe ends the child
            // does not use are closed before exec.
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string program = std::string(TESSIVAR_BINARY_DIR) + "/tools/ups_simulator/tessivar-ups-simulator";
            const std::string protocols = (kConfigDir / "protocol_modbus.json").string();
            const std::string count = std::to_string(stations);
            const std::string unit = std::string("1=") + kThree;
            execl(program.c_str(), program.c_str(), "--protocols", protocols.c_str(), "--tcp", "127.0.0.1:0",
                  "--tcp-count", count.c_str(), "--unit", unit.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit avoids running the copied parent's exit handlers
            // and stdio flushes.
            _exit(127);
        }
        // Without closing this copy of out[1], fgets below would never see end of file if the
        // child died before printing READY.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        FILE* lines = fdopen(out[0], "r");
        char line[256];
        // Ends at READY or at end of file. A child that failed to start leaves ports short of
        // stations.
        while (std::fgets(line, sizeof line, lines)) {
            int port = 0;
            if (std::sscanf(line, "LISTEN tcp 127.0.0.1:%d", &port) == 1)
                ports.push_back(port);
            if (std::strncmp(line, "READY", 5) == 0)
                break;
        }
        // Keep draining its output so EVENT lines never block it.
        drain_ = std::thread([lines] {
            // Discards every later line. This thread closes the stream once the child's stdout
            // ends.
            char sink[256];
            while (std::fgets(sink, sizeof sink, lines)) {
            }
            std::fclose(lines);
        });
        if (static_cast<int>(ports.size()) != stations)
            throw std::runtime_error("the simulator did not start (is it built?)");
    }

    // SIGKILL followed by waitpid reaps the child. Its exit closes the write end of its stdout, so
    // the drain thread's fgets returns and join can finish.
    ~SimulatorChild()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(stdin_);
        drain_.join();
    }

    // Ports are stored in the order of the LISTEN lines, one per station.
    pid_t pid() const { return pid_; }
    std::vector<int> ports;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread drain_;
};

Json tcp_config(int port)
{
    // devId 1 matches the "1=" unit the simulator is started with.
    return {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}, {"devId", 1}};
}

// For each shipped table, counts the variables with a truthy rFunc and compares that count with
// the grouped read requests from gen_modbus_task_list. For example, 30 variables in 3 requests
// prints a ratio of 10.0 : 1.
void grouping_figures()
{
    std::printf("== read requests per pass (shipped tables)\n");
    const Json file = read_json_file(kConfigDir / "protocol_modbus.json");
    for (const auto& entry : file["proto_list"]) {
        const Json& table = entry["config"];
        std::size_t variables = 0;
        for (const auto& [id, var] : table.items()) {
            if (var.is_object() && var.contains("rFunc") && json_truthy(var["rFunc"]))
                ++variables;
        }
        const std::size_t requests = gen_modbus_task_list(table).size();
        std::printf("%-26s %3zu variables -> %zu requests per pass (ratio %.1f : 1 against one request per variable)\n",
                    entry["name"].get<std::string>().c_str(), variables, requests,
                    static_cast<double>(variables) / static_cast<double>(requests));
    }
}

// Connects one ModbusDriver per simulator port directly, without the device manager. It then runs
// cycles + 1 rounds, each submitting every driver's sync_data to a pool of MAX_WORKERS threads.
void cycle_figures(int devices, int cycles)
{
    std::printf("\n== one poll cycle over %d simulated Modbus TCP devices on loopback (%zu workers)\n", devices,
                MAX_WORKERS);
    SimulatorChild sim(devices);
    const Json table = table_named(kThree);
    // Each driver is built on its store from this vector. Declaring it before drivers means it is
    // destroyed after them.
    std::vector<std::unique_ptr<DeviceData>> stores;
    std::vector<std::unique_ptr<ModbusDriver>> drivers;
    for (int port : sim.ports) {
        stores.push_back(std::make_unique<DeviceData>());
        drivers.push_back(std::make_unique<ModbusDriver>(tcp_config(port), table, *stores.back()));
        if (!drivers.back()->connect())
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ThreadPool pool(MAX_WORKERS, "BenchWorker");
    std::vector<double> walls;
    double our_cpu = 0;
    double sim_cpu = 0;
    int failures = 0;
    for (int cycle = 0; cycle <= cycles; ++cycle) { // cycle 0 warms up
        // Counts one per device, so wait returns only after every submitted poll has finished,
        // whether it succeeded or failed.
        std::latch done(devices);
        std::atomic<int> failed{0};
        const double cpu0 = cpu_seconds_self();
        const double sim0 = cpu_seconds_of(sim.pid());
        const double t0 = monotonic_seconds();
        for (auto& driver : drivers) {
            // The driver pointer is copied into the task. done and failed are captured by
            // reference and stay alive until done.wait() returns.
            pool.submit([&, d = driver.get()] {
                if (!d->sync_data())
                    ++failed;
                done.count_down();
            });
        }
        done.wait();
        const double wall = monotonic_seconds() - t0;
        // The warm-up round's wall time, CPU and failures are all discarded.
        if (cycle == 0)
            continue;
        walls.push_back(wall);
        our_cpu += cpu_seconds_self() - cpu0;
        sim_cpu += cpu_seconds_of(sim.pid()) - sim0;
        failures += failed;
    }
    std::sort(walls.begin(), walls.end());
    // Takes the upper median: index 2 for both 5 and 4 sorted walls. This needs cycles of at least
    // 1, since walls is otherwise empty.
    const double median = walls[walls.size() / 2];
    // Counts only the measured cycles, matching the CPU totals, which also leave out the warm-up
    // round.
    const double polls = static_cast<double>(devices) * cycles;
    std::printf("full cycle wall time: median %.1f ms, worst %.1f ms = %.1f %% of the 3 s interval (%d failed polls)\n",
                median * 1e3, walls.back() * 1e3, 100.0 * median / POLL_INTERVAL_S, failures);
    std::printf("CPU per device-poll (3 requests): driver %.0f us, simulator %.0f us\n", 1e6 * our_cpu / polls,
                1e6 * sim_cpu / polls);
    pool.shutdown();
}

// Writes a devices list pointing at a fresh simulator's ports. It then times DeviceManager::start
// until every id reports online, checking every 20 ms and giving up after 60 s.
void manager_figures(int devices)
{
    std::printf("\n== device manager: %d devices from start to all online\n", devices);
    SimulatorChild sim(devices);
    const auto dir = std::filesystem::temp_directory_path() / ("modbus-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    Json list = Json::array();
    for (std::size_t i = 0; i < sim.ports.size(); ++i) {
        list.push_back({{"device_id", std::to_string(i)}, {"driver_type", "modbus"}, {"protocol", kThree},
                        {"config", tcp_config(sim.ports[i])}, {"name", "UPS " + std::to_string(i)}});
    }
    write_json_file(dir / "devices_list.json", list);
    {
        DeviceManager manager(dir / "devices_list.json", DeviceManager::Options{{}, kConfigDir});
        const double cpu0 = cpu_seconds_self();
        const double t0 = monotonic_seconds();
        manager.start();
        int online = 0;
        // online keeps the count from the last check, so on timeout the line reports how many
        // devices made it.
        while (monotonic_seconds() - t0 < 60) {
            online = 0;
            for (const auto& id : manager.get_device_ids())
                online += manager.get_is_online(id) ? 1 : 0;
            if (online == devices)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("%d of %d online after %.2f s (connects in the first scan, first poll in the next: the schedule's"
                    " 1 s scan dominates); CPU %.2f s\n",
                    online, devices, monotonic_seconds() - t0, cpu_seconds_self() - cpu0);
        manager.stop();
    }
    std::filesystem::remove_all(dir);
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    // Positional arguments: the device count, then the number of measured cycles.
    const int devices = argc > 1 ? std::stoi(argv[1]) : 200;
    const int cycles = argc > 2 ? std::stoi(argv[2]) : 5;
    // The three parts run in order, each starting its own simulator. Any exception from them ends
    // the run with status 1.
    try {
        grouping_figures();
        cycle_figures(devices, cycles);
        manager_figures(devices);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modbus_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
