// Cost of the Prometheus metrics endpoint with many devices, in this process:
// the device manager and data monitor on scripted devices (every value of a quiet
// UPS, no network), the endpoint on a loopback port, scraped over HTTP.
//
// Printed, for 1 device (the baseline, measured in the same run) and for 50:
//   page   - CPU of building one page (collect + render) on the calling thread;
//   scrape - server CPU per HTTP scrape: the process's CPU over many scrapes
//            less the scraping thread's own;
//   RSS    - what starting the endpoint and serving the scrapes added.
// Goals: one scrape with 50 devices under 5 ms of server CPU; under 0.5 MiB RSS.
//
// usage: metrics_bench [--scrapes N]      (default 300)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "data_monitor.h"
#include "device_manager.h"
#include "server/metrics_endpoint.h"
#include "support/bench_support.h"
#include "support/scripted_driver.h"
#include "utils/file_descriptor.h"

using namespace tessivar;
using namespace tessivar::bench;

namespace {

double thread_cpu_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One GET /metrics; true when a whole 200 answer came back.
bool scrape(int port)
{
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    const char request[] = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::send(fd.get(), request, sizeof request - 1, MSG_NOSIGNAL) < 0)
        return false;
    std::string answer;
    char buffer[16384];
    for (;;) {
        const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto length_at = answer.find("Content-Length: ");
    const auto body_at = answer.find("\r\n\r\n");
    return answer.starts_with("HTTP/1.1 200 ") && length_at != std::string::npos && body_at != std::string::npos
        && answer.size() - body_at - 4 == std::stoul(answer.substr(length_at + 16));
}

struct Result {
    double page_ms = 0;
    double scrape_ms = 0;
    double wall_ms = 0;
    std::size_t page_bytes = 0;
    long rss_added_kib = 0;
};

Result measure(int devices, int scrapes, const std::filesystem::path& dir)
{
    test::ScopedScriptedDriver scripted("modbus");
    const auto devices_list = write_scripted_fleet(scripted, devices, quiet_ups_values(1040), dir);

    MonitorRecorders recorders;
    DeviceManager manager(devices_list, DeviceManager::Options{{}, config_dir()});
    manager.start();
    DataMonitor monitor(manager, safe_monitor_options(dir, recorders));
    monitor.start();
    // Every device polled once.
    for (int i = 0; i < 100; ++i) {
        bool all = true;
        for (const auto& id : manager.get_device_ids())
            all = all && !manager.get_data_keys(id).empty();
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    Result result;
    // The page alone, on this thread.
    const auto page = [&] { return render_metrics(collect_metrics(manager, monitor)); };
    result.page_bytes = page().size();
    const double page_start = thread_cpu_seconds();
    for (int i = 0; i < scrapes; ++i)
        result.page_bytes = page().size();
    result.page_ms = (thread_cpu_seconds() - page_start) * 1000 / scrapes;

    // Over HTTP.
    const long rss_before = sample_process(::getpid()).rss_kib;
    MetricsSettings settings;
    settings.enabled = true;
    settings.port = 0;
    MetricsEndpoint endpoint(manager, monitor, settings);
    endpoint.start();
    scrape(endpoint.port()); // the workers' first use
    const double process_start = own_cpu_seconds();
    const double client_start = thread_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    for (int i = 0; i < scrapes; ++i) {
        if (!scrape(endpoint.port()))
            std::fprintf(stderr, "metrics_bench: a scrape came back short\n");
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double client = thread_cpu_seconds() - client_start;
    const double process = own_cpu_seconds() - process_start;
    result.scrape_ms = (process - client) * 1000 / scrapes;
    result.wall_ms = wall * 1000 / scrapes;
    result.rss_added_kib = sample_process(::getpid()).rss_kib - rss_before;

    endpoint.stop();
    manager.stop();
    monitor.stop();
    return result;
}

} // namespace

int main(int argc, char* argv[])
{
    int scrapes = 300;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--scrapes") == 0)
            scrapes = std::max(1, std::atoi(argv[i + 1]));
    }
    const auto home = isolate_home("metrics-bench");

    const Result one = measure(1, scrapes, home->path() / "one");
    const Result fifty = measure(50, scrapes, home->path() / "fifty");
    const auto row = [](const char* what, const Result& r) {
        std::printf("%-12s page %7.3f ms CPU (%6zu bytes)  scrape %7.3f ms server CPU, %7.3f ms wall  RSS added %+6ld KiB\n",
                    what, r.page_ms, r.page_bytes, r.scrape_ms, r.wall_ms, r.rss_added_kib);
    };
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("metrics endpoint, %d scrapes each (load average %.2f %.2f %.2f)\n", scrapes, load[0], load[1], load[2]);
    row("1 device", one);
    row("50 devices", fifty);
    std::printf("ratio 50/1: page %.1fx, scrape %.1fx\n", fifty.page_ms / std::max(one.page_ms, 1e-9),
                fifty.scrape_ms / std::max(one.scrape_ms, 1e-9));
    const bool cpu_ok = fifty.scrape_ms < 5.0;
    const bool rss_ok = fifty.rss_added_kib < 512;
    std::printf("goal: scrape with 50 devices under 5 ms server CPU: %s (%.3f ms = %.0f%% of the goal)\n",
                cpu_ok ? "met" : "MISSED", fifty.scrape_ms, fifty.scrape_ms / 5.0 * 100);
    std::printf("goal: endpoint adds under 0.5 MiB RSS: %s (%ld KiB = %.0f%% of the goal)\n", rss_ok ? "met" : "MISSED",
                fifty.rss_added_kib, fifty.rss_added_kib / 512.0 * 100);
    return cpu_ok && rss_ok ? 0 : 1;
}
