#pragma once

// What the benchmarks and the soak run share: a private home and network for
// everything they start, figures of a process from /proc, the UPS simulator and
// the program as child processes, and a data monitor whose every way out of the
// process (shutdown commands, terminals, ESXi, applications) is a recorder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "data_monitor.h"
#include "support/child_process.h"
#include "support/recording_runner.h"
#include "support/scripted_driver.h"
#include "support/test_env.h"
#include "support/ups_simulator_process.h"
#include "utils/json_util.h"

namespace tessivar::bench {

using test::ChildProcess;
using test::TempDir;

// Call first in main, before any thread exists. Moves the process (and so every
// child it starts) into a network namespace of its own with only loopback up, so
// a server that binds every interface (the program binds 0.0.0.0) is reachable
// from here and nowhere else. False (with a note on stderr) when the system
// refuses; the benches then still talk to 127.0.0.1 only.
bool enter_private_network();

// A throw-away HOME for this process and its children (the user-data folder and
// the credential fallback file land there, never in a real home), no D-Bus
// session, no display. The folder lives as long as the returned object.
std::unique_ptr<TempDir> isolate_home(const std::string& prefix);

// Figures of one process, from /proc/<pid>/status and /proc/<pid>/stat.
struct ProcessSample {
    double wall = 0;          // monotonic seconds when taken
    long rss_kib = 0;         // VmRSS
    double cpu_seconds = 0;   // user + system
    int threads = 0;
    int open_fds = 0;
};
ProcessSample sample_process(pid_t pid);

// Percentiles of a set of durations (seconds); the input is sorted in place.
double percentile(std::vector<double>& values, double fraction);

std::filesystem::path config_dir();          // the source tree's config/
std::filesystem::path program_path();        // build/tessivar

inline const char* const kSingleUps = "Reference UPS 1-1 3kVA";

// The UPS simulator as a child process, reading the shipped protocol file; the
// extra arguments follow --protocols (--tcp, --unit, --tcp-count, --load...).
using Simulator = test::UpsSimulatorProcess;

// A device list entry for a Modbus TCP unit of the simulator.
Json modbus_tcp_device(const std::string& device_id, const std::string& name, int port, int unit,
                       const std::string& protocol = kSingleUps);

// A steady single-phase UPS on mains at 40 % load, every alarm code from 1001
// to last_alarm_code clear: the values a scripted unit serves in the benches.
Json quiet_ups_values(int last_alarm_code);

// devices scripted Modbus TCP units, "UPS 0".. (hosts ups0..), each serving
// values; the list is written to dir/config/devices_list.json, which is returned.
std::filesystem::path write_scripted_fleet(test::ScopedScriptedDriver& scripted, int devices, const Json& values,
                                           const std::filesystem::path& dir);

// Shutdown settings under which no countdown can run out during a bench: waits of
// 100,000 minutes, and a charge limit no battery reaches. Written for the real
// program, whose command runner is the system's.
Json unreachable_shutdown_settings();

// Every way out of the process that the monitor has, recorded instead of taken.
struct MonitorRecorders {
    std::shared_ptr<test::RecordingRunner> commands = std::make_shared<test::RecordingRunner>();
    std::mutex mutex;
    std::vector<std::string> broadcasts;
    int esxi_calls = 0;

    std::size_t broadcast_count()
    {
        std::lock_guard lock(mutex);
        return broadcasts.size();
    }
};

// Data monitor options with its files in dir and every action recorded; the
// system is "Other", so even the shutdown plan names no command.
DataMonitor::Options safe_monitor_options(const std::filesystem::path& dir, MonitorRecorders& recorders);

// Seconds of CPU of this process (getrusage).
double own_cpu_seconds();

} // namespace tessivar::bench
