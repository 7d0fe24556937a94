// Idle headless baseline: memory and processor use of the headless core doing
// its ordinary work (polling, monitoring, listening) with nothing happening,
// measured from /proc over a window, four ways in one run:
//   1. the core in a process of its own (device manager, data monitor, TCP service
//      on temporary files) with 0 devices;
//   2. the same with N devices on a trivial in-process driver (the "modbus"
//      factory replaced), so only the core's own cost shows;
//   3. the real program, tessivar --no-gui, with 0 devices;
//   4. the real program with N Modbus TCP devices, each a unit of the UPS
//      simulator (the honest figure: real polls over loopback);
//   5. the real program in desktop mode with 10 simulator units, its window
//      shown, on a private Xvfb (offscreen when Xvfb is not installed).
//
// usage: idle_bench [--seconds N] [--devices N]      (defaults 60 and 50)

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "server/tcp_socket_server.h"
#include "support/bench_support.h"
#include "support/scripted_driver.h"
#include "utils/time_text.h"

using namespace tessivar;
using namespace tessivar::bench;

namespace {

std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The core in this process until SIGTERM: what the parent measures in runs 1 and 2.
int run_core_child(int devices, const std::filesystem::path& dir)
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    test::ScopedScriptedDriver scripted("modbus");
    const auto devices_list = write_scripted_fleet(scripted, devices, quiet_ups_values(1017), dir);

    MonitorRecorders recorders;
    DeviceManager manager(devices_list, DeviceManager::Options{{}, config_dir()});
    manager.start();
    DataMonitor monitor(manager, safe_monitor_options(dir, recorders));
    monitor.start();
    TCPSocketServer::Options server_options;
    server_options.server_config_path = dir / "config" / "server_config.json";
    TCPSocketServer server(manager, monitor, "127.0.0.1", 0, server_options);
    server.start();
    std::cout << "READY" << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    manager.stop();
    monitor.stop();
    return 0;
}

struct Window {
    ProcessSample start;
    ProcessSample end;
    ProcessSample peer_start; // the simulator, when there is one
    ProcessSample peer_end;
};

Window measure(pid_t pid, pid_t peer, double settle_seconds, double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(settle_seconds));
    Window window;
    window.start = sample_process(pid);
    if (peer > 0)
        window.peer_start = sample_process(peer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    window.end = sample_process(pid);
    if (peer > 0)
        window.peer_end = sample_process(peer);
    return window;
}

void print_row(const std::string& what, const Window& w, bool with_peer)
{
    const double span = w.end.wall - w.start.wall;
    const double cpu = w.end.cpu_seconds - w.start.cpu_seconds;
    std::printf("%-44s RSS %7.1f -> %7.1f MiB (%+6.2f)  CPU %6.2f s = %5.2f %%  threads %3d\n", what.c_str(),
                w.start.rss_kib / 1024.0, w.end.rss_kib / 1024.0, (w.end.rss_kib - w.start.rss_kib) / 1024.0, cpu,
                100.0 * cpu / span, w.end.threads);
    if (with_peer) {
        const double peer_cpu = w.peer_end.cpu_seconds - w.peer_start.cpu_seconds;
        std::printf("%-44s CPU %6.2f s = %5.2f %% (the peer answering the polls)\n", "   the UPS simulator", peer_cpu,
                    100.0 * peer_cpu / span);
    }
    std::fflush(stdout);
}

Window core_in_process(const std::filesystem::path& self, int devices, double seconds)
{
    TempDir dir("idle-core");
    ChildProcess child({self.string(), "--core-child", std::to_string(devices), dir.path().string()});
    if (!child.wait_for_line("READY", std::chrono::seconds(30)))
        throw std::runtime_error("the core did not start: " + child.output());
    const Window window = measure(child.pid(), -1, 5, seconds);
    child.signal(SIGTERM);
    child.wait(std::chrono::seconds(10));
    return window;
}

// A private X server for the desktop run; empty when Xvfb is not installed.
struct VirtualDisplay {
    std::unique_ptr<ChildProcess> server;
    std::string display;

    VirtualDisplay()
    {
        if (!std::filesystem::exists("/usr/bin/Xvfb"))
            return;
        const int number = 150 + static_cast<int>(::getpid() % 100);
        const std::string name = ":" + std::to_string(number);
        server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
        for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::filesystem::exists(socket))
            display = name;
    }
};

Window real_program(int devices, double seconds, Window* out_peer_window, bool desktop = false)
{
    TempDir home("idle-home");
    const auto config = home.path() / ".local" / "share" / "Tessivar" / "config";
    std::filesystem::create_directories(config);
    std::unique_ptr<Simulator> simulator;
    Json list = Json::array();
    if (devices > 0) {
        simulator = std::make_unique<Simulator>(std::vector<std::string>{
            "--tcp", "127.0.0.1:0", "--tcp-count", std::to_string(devices), "--unit", std::string("1=") + kSingleUps});
        for (int i = 0; i < devices; ++i)
            list.push_back(modbus_tcp_device(std::to_string(i), "UPS " + std::to_string(i), simulator->ports()[i], 1));
    }
    write_json_file(config / "devices_list.json", list);
    write_json_file(config / "shutdown_config.json", unreachable_shutdown_settings());

    ChildProcess::Options options;
    options.extra_env["HOME"] = home.path().string();
    std::vector<std::string> argv{program_path().string(), "--no-gui", "-p", std::to_string(test::free_tcp_port())};
    std::unique_ptr<VirtualDisplay> display;
    if (desktop) {
        display = std::make_unique<VirtualDisplay>();
        options.extra_env["DISPLAY"] = display->display.empty() ? ":0" : display->display;
        options.extra_env["QT_QPA_PLATFORM"] = display->display.empty() ? "offscreen" : "xcb";
        argv[1] = "-s"; // the desktop with its TCP service, so that readiness shows
    }
    ChildProcess program(argv, options);
    if (!program.wait_for_line(desktop ? "TCP server started on" : "no-GUI mode", std::chrono::seconds(30)))
        throw std::runtime_error("the program did not start: " + program.output());
    if (desktop && program.output().find("no-GUI mode") != std::string::npos)
        throw std::runtime_error("the desktop did not open: " + program.output());
    // Settle: every device connected and polled before the window opens.
    const Window window = measure(program.pid(), simulator ? simulator->pid() : -1, 10, seconds);
    program.signal(SIGINT);
    program.wait(std::chrono::seconds(10));
    if (out_peer_window)
        *out_peer_window = window;
    return window;
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && std::strcmp(argv[1], "--core-child") == 0)
        return run_core_child(std::stoi(argv[2]), argv[3]);

    double seconds = 60;
    int devices = 50;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else if (arg == "--devices" && i + 1 < argc) {
            devices = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: idle_bench [--seconds N] [--devices N]\n");
            return 2;
        }
    }
    try {
        enter_private_network();
        const auto home = isolate_home("idle-bench");
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        std::printf("== idle headless process over %.0f s (after 5-10 s to settle); load average %s, %u cores\n",
                    seconds, load_average().c_str(), std::thread::hardware_concurrency());
        std::fflush(stdout);

        print_row("core in-process, 0 devices", core_in_process(self, 0, seconds), false);
        print_row("core in-process, " + std::to_string(devices) + " devices (trivial driver)",
                  core_in_process(self, devices, seconds), false);
        print_row("tessivar --no-gui, 0 devices", real_program(0, seconds, nullptr), false);
        Window with_peer;
        real_program(devices, seconds, &with_peer);
        print_row("tessivar --no-gui, " + std::to_string(devices) + " simulator units (Modbus TCP)", with_peer, true);
        Window desktop;
        real_program(10, seconds, &desktop, true);
        print_row(std::string("tessivar desktop (") + (std::filesystem::exists("/usr/bin/Xvfb") ? "Xvfb" : "offscreen")
                      + "), 10 simulator units, window shown",
                  desktop, true);
        std::printf("load average at the end %s\n", load_average().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idle_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
