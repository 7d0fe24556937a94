// Entry point: data locations, command line, run mode, start and stop of the core.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data_monitor.h"
#include "device_manager.h"
#include "file_path_manager.h"
#include "lang/language_manager.h"
#include "script/esxi/shutdown_log.h"
#include "server/tcp_socket_server.h"
#include "utils/report_once.h"
#include "app/command_line.h"
#include "app/desktop_detection.h"
#include "app/desktop_launcher.h"
#include "app/exit_signal.h"
#include "server/service_port.h"

using namespace tessivar;

namespace {

// Runs one step of the stop sequence on a helper thread and waits at most limit
// for it: a stuck poll or pass must not keep the program from ending. Rethrows
// the step's failure; false when the step is still running at the limit (it
// then ends with the process).
bool finish_within(std::chrono::seconds limit, std::function<void()> step)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([step = std::move(step), done] {
        try {
            step();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (finished.wait_for(limit) == std::future_status::timeout)
        return false;
    finished.get();
    return true;
}

struct StopTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void stop_step(const char* name, std::chrono::seconds limit, std::function<void()> step)
{
    if (!finish_within(limit, std::move(step)))
        throw StopTimeout(std::string(name) + " did not stop within " + std::to_string(limit.count()) + " s");
}

[[noreturn]] void end_process(int status)
{
    // Background threads (TCP connections, pool workers of a stuck device) end
    // with the process, whatever they are doing.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

int main(int argc, char* argv[])
{
    // Early phase: failures here end the program at once, before anything starts.
    try {
        paths::project_root();
        paths::user_data_dir();
        paths::use_standard_locations();
        LanguageManager::instance();
        open_shutdown_log(paths::shutdown_log_file());
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }

    install_exit_handler();

    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "tessivar";
    const auto parsed = parse_command_line(program, std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.outcome == CommandLineResult::Outcome::Help) {
        std::cout << parsed.output;
        return 0;
    }
    if (parsed.outcome == CommandLineResult::Outcome::Error) {
        std::cerr << parsed.output;
        return 2;
    }
    const CommandLine& options = parsed.options;

    std::unique_ptr<DeviceManager> device_manager;
    std::unique_ptr<DataMonitor> data_monitor;
    std::unique_ptr<TCPSocketServer> server;
    int status = 0;
    try {
        device_manager = std::make_unique<DeviceManager>();
        device_manager->start();
        data_monitor = std::make_unique<DataMonitor>(*device_manager);
        data_monitor->start();

        // Desktop detection runs only without --no-gui. A desktop that cannot
        // open its display (desktop packages on a server reached without one)
        // says why once and the run goes on headless, still protecting.
        bool headless = options.no_gui || !has_gui();
        std::unique_ptr<DesktopLauncher> desktop;
        if (!headless) {
            std::string why_not;
            desktop = DesktopLauncher::prepare(why_not);
            if (!desktop) {
                std::cout << "The desktop cannot start (" << why_not << "); running without it." << std::endl;
                headless = true;
            }
        }

        if (options.socket || headless) {
            const long long wanted = options.port.value_or(0) != 0 ? *options.port : SOCKET_DEFAULT_PORT;
            // Out of range stays out of range (the server refuses it) instead
            // of wrapping round into some other, valid port.
            const int port = wanted >= 0 && wanted <= 65535 ? static_cast<int>(wanted) : -1;
            server = std::make_unique<TCPSocketServer>(*device_manager, *data_monitor, "0.0.0.0", port);
            server->start();
        }

        if (headless) {
            std::cout << "Tessivar is running in no-GUI mode..." << std::endl;
            wait_for_exit_request();
        } else {
            const auto desktop_status = desktop->run(argc, argv, *device_manager, *data_monitor);
            if (!desktop_status)
                throw std::runtime_error("the desktop failed to start");
            status = *desktop_status;
        }
    } catch (const std::exception& e) {
        // The fixed line stays on standard output where scripts look for it; the
        // reason goes to standard error.
        std::cout << "An error occurred!" << std::endl;
        std::cerr << "tessivar: " << e.what() << std::endl;
        status = 1;
    }

    // Stop sequence, the same for Ctrl+C and the tray's exit entry: the device
    // manager, then the data monitor, then the TCP service, each bounded in time
    // so that a stuck poll cannot keep the program from ending; a failure ends it.
    // Stopping the workers before the process ends keeps a history write or a
    // settings save from being cut off, and static destructors from racing them.
    try {
        if (device_manager)
            stop_step("the device manager", std::chrono::seconds(15), [&] { device_manager->stop(); });
        if (data_monitor)
            stop_step("the data monitor", std::chrono::seconds(15), [&] { data_monitor->stop(); });
        if (server)
            stop_step("the TCP service", std::chrono::seconds(5), [&] { server->stop(); });
    } catch (const StopTimeout& e) {
        std::cerr << e.what() << "; ending anyway" << std::endl;
    } catch (...) {
        report_once("stop", current_exception_text());
    }
    end_process(status);
}
