/*
 * Gives the benchmarks the process-level scaffolding they share. enter_private_network and
 * isolate_home cut the process and the children it starts afterwards off from the real network and
 * the real home. sample_process and own_cpu_seconds read resource figures of a child or of this
 * process, and percentile reduces timing samples. The other functions build the device lists, UPS
 * values, shutdown settings and monitor options that a bench hands to the program or to a
 * DataMonitor. The isolation calls change process-wide state (namespace, environment, credential
 * store), so they run first, before threads or children exist.
 */
#include "support/bench_support.h"
#include "file_path_manager.h"
#include "build_paths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "monitor_vocabulary.h"
#include "utils/credential_store.h"
#include "utils/time_text.h"

namespace tessivar::bench {

bool enter_private_network()
{
    // When unshare fails nothing has changed, so returning false lets the caller carry on in the
    // shared namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "note: no private network namespace (%s); servers stay on 127.0.0.1 only\n",
                     std::strerror(errno));
        return false;
    }
    // A new network namespace starts with loopback down, so it is raised here through a throwaway
    // datagram socket: read the flags, add IFF_UP and IFF_RUNNING, and write them back.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // Copying at most IFNAMSIZ-1 bytes into the zero-initialised request keeps the name
    // terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0)
        ::close(fd);
    // The namespace cannot be left again, so this failure throws instead of returning false.
    // Otherwise the process would be left with no usable network at all.
    if (!up)
        throw std::runtime_error("cannot bring loopback up in the private network namespace");
    return true;
}

std::unique_ptr<TempDir> isolate_home(const std::string& prefix)
{
    // HOME is changed before the paths are reset and the credential store is replaced, and the
    // credentials file lives inside the temporary folder.
    auto home = std::make_unique<TempDir>(prefix);
    ::setenv("HOME", home->path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); // never reach a real keyring
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    paths::use_standard_locations();
    set_credential_store(make_file_credential_store(home->path() / "credentials.json"));
    return home;
}

ProcessSample sample_process(pid_t pid)
{
    // Each figure stays zero when its source is missing, for example after the process has exited:
    // the streams read nothing and the fd iteration sets ec.
    ProcessSample sample;
    sample.wall = monotonic_seconds();
    const std::string base = "/proc/" + std::to_string(pid);
    {
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);) {
            // For a line such as "VmRSS:   1234 kB", stol skips the spaces and stops at " kB",
            // giving 1234.
            if (line.starts_with("VmRSS:"))
                sample.rss_kib = std::stol(line.substr(6));
            else if (line.starts_with("Threads:"))
                sample.threads = std::stoi(line.substr(8));
        }
    }
    {
        std::ifstream stat(base + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name in parentheses may itself contain spaces or ')', so parsing starts
        // after the last ')'. Skipping ") " makes f[0] the state, which puts utime in f[11] and
        // stime in f[12].
        const auto close = text.rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(text.substr(close + 2));
            std::vector<std::string> f;
            for (std::string field; fields >> field;)
                f.push_back(field);
            // After the name: state is field 3; utime and stime are fields 14 and 15.
            if (f.size() > 12) {
                // The counters are in clock ticks. For example, 250 + 50 ticks at 100 ticks per
                // second gives 3.0 seconds.
                const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
                sample.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
            }
        }
    }
    // With the error_code overloads, an unreadable or vanished fd directory ends the count instead
    // of throwing. There is one entry per open descriptor.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++sample.open_fds;
    return sample;
}

double percentile(std::vector<double>& values, double fraction)
{
    if (values.empty())
        return 0;
    // Interpolates linearly between neighbouring ranks. For {1,2,3,4} at 0.5: rank 1.5, low 1,
    // high 2, result 2 + (3-2)*0.5 = 2.5. The min keeps high in range when the rank is the last
    // index.
    std::sort(values.begin(), values.end());
    const double rank = fraction * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(rank));
    const auto high = std::min(values.size() - 1, low + 1);
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

std::filesystem::path config_dir()
{
    // Both paths are fixed at build time by the macros.
    return std::filesystem::path(TESSIVAR_SOURCE_DIR) / "config";
}

std::filesystem::path program_path()
{
    return std::filesystem::path(TESSIVAR_BINARY_DIR) / "tessivar";
}

Json modbus_tcp_device(const std::string& device_id, const std::string& name, int port, int unit,
                       const std::string& protocol)
{
    // The host is always loopback, and unit becomes the Modbus devId.
    return Json{{"device_id", device_id},
                {"driver_type", "modbus"},
                {"protocol", protocol},
                {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}, {"devId", unit}}},
                {"name", name}};
}

Json quiet_ups_values(int last_alarm_code)
{
    Json values = {{"input.voltage", 230.1},  {"input.frequency", 50.0},  {"output.voltage", 230.0},
                   {"output.frequency", 50.0}, {"output.current", 5.2},   {"output.load_percentage", 40},
                   {"battery.voltage", 81.6},  {"battery.capacity", 100}, {"battery.remaining_time", 1980},
                   {"battery.temperature", 29.0}, {"ups.work_mode", 2},   {"supply.source", 1}};
    // Adds one cleared key per code from 1001 to last_alarm_code. A value below 1001 adds none.
    for (int code = 1001; code <= last_alarm_code; ++code)
        values[std::to_string(code)] = 0;
    return values;
}

std::filesystem::path write_scripted_fleet(test::ScopedScriptedDriver& scripted, int devices, const Json& values,
                                           const std::filesystem::path& dir)
{
    Json list = Json::array();
    // Device i is tied through its host to the scripted state "ups<i>", which is filled with the
    // same values, and its device_id is i as text.
    for (int i = 0; i < devices; ++i) {
        const std::string host = "ups" + std::to_string(i);
        auto state = scripted.state(host);
        for (const auto& [key, value] : values.items())
            state->set_value(key, value);
        list.push_back({{"device_id", std::to_string(i)},
                        {"driver_type", "modbus"},
                        {"protocol", kSingleUps},
                        {"config", {{"mode", "TCP"}, {"host", host}, {"port", 502}}},
                        {"name", "UPS " + std::to_string(i)}});
    }
    std::filesystem::create_directories(dir / "config");
    const auto path = dir / "config" / "devices_list.json";
    write_json_file(path, list);
    return path;
}

Json unreachable_shutdown_settings()
{
    // Only these keys override the defaults; every other default setting stays.
    Json settings = default_shutdown_config();
    settings["mains_dis_wait_time"] = 100000;
    settings["battery_low_wait_time"] = 100000;
    settings["close_soc"] = -1;
    settings["close_way"] = 0;
    settings["run_program"] = Json::array({""});
    return settings;
}

DataMonitor::Options safe_monitor_options(const std::filesystem::path& dir, MonitorRecorders& recorders)
{
    // All three files sit under dir, so the bench's temporary folder holds them.
    DataMonitor::Options options;
    options.config_path = dir / "config" / "shutdown_config.json";
    options.history_path = dir / "data" / "alarm_history.db";
    options.mail_config_path = dir / "config" / "mail_config.json";
    options.command_runner = recorders.commands;
    // The callbacks capture recorders by reference, so it must outlive the monitor. They take the
    // same mutex as broadcast_count, so a bench can read while the monitor calls back.
    options.broadcast = [&recorders](const std::string& message) {
        std::lock_guard lock(recorders.mutex);
        recorders.broadcasts.push_back(message);
    };
    options.esxi_shutdown = [&recorders](const Json&) {
        std::lock_guard lock(recorders.mutex);
        ++recorders.esxi_calls;
    };
    // The factory hands back an empty pointer.
    options.app_auto_saver = [] { return std::unique_ptr<AppAutoSaver>(); };
    options.operating_system = OperatingSystem::Other;
    return options;
}

double own_cpu_seconds()
{
    // Seconds and microseconds are summed separately. For example, user 1 s 600000 µs plus system
    // 0 s 500000 µs gives 1 + 1.1 = 2.1 seconds.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace tessivar::bench
