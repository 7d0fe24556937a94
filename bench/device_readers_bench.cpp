// How long the device manager's and the data monitor's read operations (the
// ones the desktop calls once a second) take while a unit that never answers is
// replaced again and again.
//
//   build/bench/device_readers_bench [replacements=1000] [pause between them, ms=5]
//
// The silent unit is a Modbus TCP listener on 127.0.0.1 that completes the
// handshake and never answers, so each poll of it waits out the full response
// time-out. Two reader threads call every read operation in a loop and time each
// call: first for a baseline with nothing changing, then while the unit is
// replaced. Prints percentiles of both and their ratio.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/bench_support.h"
#include "data_monitor.h"
#include "device_manager.h"
#include "utils/posix_handles.h"

namespace {

using namespace tessivar;
using clock_type = std::chrono::steady_clock;

// Listens on a free loopback port and never accepts: connecting succeeds (the
// kernel completes the handshake), every request goes unanswered.
struct SilentUnit {
    FileDescriptor socket;
    int port = 0;

    SilentUnit() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(socket.get(), 4096) != 0
            || ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("silent unit");
            std::exit(1);
        }
        port = ntohs(address.sin_port);
    }
};

struct Latencies {
    std::vector<double> ms;
    double p50 = 0, p99 = 0, worst = 0;
    void summarise()
    {
        std::sort(ms.begin(), ms.end());
        if (ms.empty())
            return;
        p50 = ms[ms.size() / 2];
        p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        worst = ms.back();
    }
};

// Runs the readers until `work` returns; every read call's duration in ms.
Latencies read_during(DeviceManager& manager, DataMonitor& monitor, const std::vector<std::string>& ids,
                      const std::function<void()>& work)
{
    std::atomic<bool> done{false};
    std::vector<std::vector<double>> per_thread(2);
    const auto reader = [&](std::vector<double>& out) {
        const auto timed = [&](const auto& call) {
            const auto start = clock_type::now();
            call();
            out.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        };
        while (!done) {
            for (const auto& id : ids) {
                timed([&] { (void)manager.get_data(id, "1004"); });
                timed([&] { (void)manager.get_data_multi(id, {"1000-1010", "input.voltage"}); });
                timed([&] { (void)manager.get_data_keys(id); });
                timed([&] { (void)manager.get_is_online(id); });
                timed([&] { (void)manager.get_device_name(id); });
                timed([&] { (void)manager.get_vid_config(id, "1004", "strNameKey"); });
            }
            timed([&] { (void)manager.get_devices(); });
            timed([&] { (void)manager.get_device_ids(); });
            timed([&] { (void)monitor.get_all_alarms_sorted_by_time(std::nullopt); });
            timed([&] { (void)monitor.get_remaining_seconds(); });
            timed([&] { (void)monitor.get_shutdown_info(); });
            timed([&] { (void)monitor.get_config(); });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::thread first(reader, std::ref(per_thread[0]));
    std::thread second(reader, std::ref(per_thread[1]));
    work();
    done = true;
    first.join();
    second.join();
    Latencies all;
    for (auto& part : per_thread)
        all.ms.insert(all.ms.end(), part.begin(), part.end());
    all.summarise();
    return all;
}

void print(const char* what, const Latencies& l)
{
    std::printf("%-34s %9zu calls  p50 %8.4f ms  p99 %8.4f ms  worst %9.3f ms\n", what, l.ms.size(), l.p50, l.p99,
                l.worst);
}

} // namespace

int main(int argc, char** argv)
{
    const int replacements = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int pause_ms = argc > 2 ? std::atoi(argv[2]) : 5;
    bench::enter_private_network();
    const auto home = bench::isolate_home("device-readers-bench");

    SilentUnit silent;
    SilentUnit other_silent; // stays in the list, silent throughout
    const std::filesystem::path list_path = home->path() / "devices_list.json";
    {
        Json list = Json::array({bench::modbus_tcp_device("0", "silent", silent.port, 1),
                                 bench::modbus_tcp_device("1", "also silent", other_silent.port, 1)});
        write_json_file(list_path, list);
    }
    DeviceManager manager(list_path, DeviceManager::Options{{}, bench::config_dir()});
    bench::MonitorRecorders recorders;
    DataMonitor monitor(manager, bench::safe_monitor_options(home->path(), recorders));
    manager.start();
    monitor.start();
    const std::vector<std::string> ids = {"0", "1"};

    // Baseline: both units silent, their polls waiting out time-outs, no change.
    const Latencies baseline = read_during(manager, monitor, ids, [] { std::this_thread::sleep_for(std::chrono::seconds(5)); });

    std::vector<double> update_ms;
    const Latencies during = read_during(manager, monitor, ids, [&] {
        for (int i = 0; i < replacements; ++i) {
            Json entry = *manager.get_device("0");
            entry["name"] = "silent " + std::to_string(i);
            const auto start = clock_type::now();
            if (!manager.update_device("0", entry)) {
                std::fprintf(stderr, "replacement %d refused\n", i);
                std::exit(1);
            }
            update_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    });
    monitor.stop();
    manager.stop();

    std::printf("device readers while a silent unit is replaced %d times (%d ms apart)\n", replacements, pause_ms);
    print("baseline (no replacement)", baseline);
    print("during replacements", during);
    std::printf("ratio during/baseline: p99 %.2f  worst %.2f\n", baseline.p99 > 0 ? during.p99 / baseline.p99 : 0.0,
                baseline.worst > 0 ? during.worst / baseline.worst : 0.0);
    std::sort(update_ms.begin(), update_ms.end());
    if (!update_ms.empty())
        std::printf("update_device itself: median %.3f ms  worst %.3f ms\n", update_ms[update_ms.size() / 2],
                    update_ms.back());
    return 0;
}
