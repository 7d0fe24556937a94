// Mains failure to countdown: how long after a UPS loses mains the shutdown
// countdown starts. The device manager and the data monitor run in this process
// (the monitor's shutdown commands, terminal notes and ESXi step recorded, never
// taken) against a unit of the UPS simulator over Modbus TCP on loopback.
//
// Each trial waits a random 0-3 s (so the failure falls anywhere in the poll and
// pass cycles), tells the simulator "mains fail", and times:
//   poll      - until the device manager holds "1004" = 1 (the next poll),
//   countdown - until DataMonitor::get_shutdown_info() shows the countdown,
// then "mains restore" and the time until the countdown is cancelled.
// The design bound is one poll interval (3 s, plus the 1 s scan) and one monitor
// pass (3 s pause plus the pass): about 6-7 s.
//
// usage: mains_latency_bench [--trials N]     (default 20)

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data_monitor.h"
#include "device_manager.h"
#include "support/bench_support.h"
#include "utils/time_text.h"

using namespace tessivar;
using namespace tessivar::bench;

namespace {

constexpr double kDesignBoundSeconds = 7.0;

template <typename Condition>
double wait_for(Condition condition, double since, double timeout = 30)
{
    for (;;) {
        const double now = monotonic_seconds();
        if (condition())
            return now - since;
        if (now - since > timeout)
            throw std::runtime_error("nothing happened within " + std::to_string(timeout) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool mains_failed(const DeviceManager& manager)
{
    const auto value = manager.get_data("0", "1004");
    return value && json_truthy(*value);
}

struct Figures {
    std::vector<double> poll, countdown, monitor, cancel;
};

void print_summary(const char* what, std::vector<double> values, bool against_bound)
{
    const double median = percentile(values, 0.5);
    const double worst = values.back();
    std::printf("%-34s median %5.2f s  max %5.2f s", what, median, worst);
    if (against_bound)
        std::printf("  (bound %.0f s: median %.0f %%, max %.0f %% of it)", kDesignBoundSeconds,
                    100 * median / kDesignBoundSeconds, 100 * worst / kDesignBoundSeconds);
    std::printf("\n");
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    int trials = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trials" && i + 1 < argc) {
            trials = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: mains_latency_bench [--trials N]\n");
            return 2;
        }
    }
    try {
        enter_private_network();
        const auto home = isolate_home("latency-bench");
        TempDir dir("latency");
        Simulator simulator({"--tcp", "127.0.0.1:0", "--unit", std::string("1=") + kSingleUps, "--load", "20"});
        std::filesystem::create_directories(dir / "config");
        write_json_file(dir / "config" / "devices_list.json",
                        Json::array({modbus_tcp_device("0", "UPS", simulator.ports()[0], 1)}));
        // No countdown may run out: the waits are far beyond the run.
        write_json_file(dir / "config" / "shutdown_config.json", unreachable_shutdown_settings());

        MonitorRecorders recorders;
        DeviceManager manager(dir / "config" / "devices_list.json", DeviceManager::Options{{}, config_dir()});
        manager.start();
        DataMonitor monitor(manager, safe_monitor_options(dir.path(), recorders));
        monitor.start();
        wait_for([&] { return manager.get_is_online("0") && manager.get_data("0", "1004").has_value(); },
                 monotonic_seconds());

        std::ifstream loadavg("/proc/loadavg");
        std::string load1, load5;
        loadavg >> load1 >> load5;
        std::printf("== mains failure -> countdown, %d trials; load average %s %s on %u cores\n", trials,
                    load1.c_str(), load5.c_str(), std::thread::hardware_concurrency());
        std::printf("trial   poll   countdown   (monitor part)   restore -> cancelled\n");

        std::mt19937 random(std::random_device{}());
        std::uniform_real_distribution<double> phase(0.0, 3.0);
        Figures figures;
        for (int trial = 1; trial <= trials; ++trial) {
            std::this_thread::sleep_for(std::chrono::duration<double>(phase(random)));
            const double t0 = monotonic_seconds();
            simulator.command("mains fail 1");
            double poll = -1;
            const double countdown = wait_for(
                [&] {
                    if (poll < 0 && mains_failed(manager))
                        poll = monotonic_seconds() - t0;
                    return monitor.get_shutdown_info().has_value();
                },
                t0);
            if (poll < 0)
                poll = countdown;

            std::this_thread::sleep_for(std::chrono::duration<double>(phase(random)));
            const double t1 = monotonic_seconds();
            simulator.command("mains restore 1");
            const double cancel = wait_for(
                [&] { return !monitor.get_shutdown_info() && monitor.get_all_alarms_sorted_by_time().empty(); }, t1);

            figures.poll.push_back(poll);
            figures.countdown.push_back(countdown);
            figures.monitor.push_back(countdown - poll);
            figures.cancel.push_back(cancel);
            std::printf("%5d  %5.2f   %5.2f       (%5.2f)          %5.2f\n", trial, poll, countdown, countdown - poll,
                        cancel);
            std::fflush(stdout);
        }
        monitor.stop();
        manager.stop();

        std::printf("\n");
        print_summary("mains failure -> countdown", figures.countdown, true);
        print_summary("  of which: until polled", figures.poll, false);
        print_summary("  of which: polled -> countdown", figures.monitor, false);
        print_summary("mains restored -> cancelled", figures.cancel, true);
        const std::size_t notes = recorders.broadcast_count();
        std::printf("terminal notes recorded: %zu for %d countdowns; shutdown commands recorded: %zu\n", notes, trials,
                    recorders.commands->calls().size());
        const auto records = monitor.get_alarm_history_count();
        std::printf("history records: %lld (expected %d: 1003 and 1004 raised and cleared per trial)\n",
                    static_cast<long long>(records), 4 * trials);
        if (notes != static_cast<std::size_t>(trials) || records != 4 * trials)
            return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mains_latency_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
