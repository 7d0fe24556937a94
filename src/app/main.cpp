// Entry point: data locations, command line, run mode, start and stop of the core.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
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
#include "app/exit_signal.h"
#include "server/service_port.h"

using namespace tessivar;

namespace {

constexpr bool kDesktopBuilt = false;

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
        LanguageManager::instance();
        open_shutdown_log();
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

        // Desktop detection runs only without --no-gui; desktop mode also needs
        // the desktop layer, which this build does not carry yet.
        const bool headless = options.no_gui || !has_gui() || !kDesktopBuilt;

        if (options.socket || headless) {
            const int port = options.port.value_or(0) != 0 ? static_cast<int>(*options.port) : SOCKET_DEFAULT_PORT;
            server = std::make_unique<TCPSocketServer>(*device_manager, *data_monitor, "0.0.0.0", port);
            server->start();
        }

        if (headless) {
            std::cout << "Tessivar is running in no-GUI mode..." << std::endl;
            wait_for_exit_request();
        }
    } catch (const std::exception& e) {
        // The fixed line stays on standard output where scripts look for it; the
        // reason goes to standard error.
        std::cout << "An error occurred!" << std::endl;
        std::cerr << "tessivar: " << e.what() << std::endl;
        status = 1;
    }

    // Stop sequence: the device manager, then the data monitor; a failure ends it.
    // The TCP service is not stopped: its threads end with the process.
    try {
        if (device_manager)
            device_manager->stop();
        if (data_monitor)
            data_monitor->stop();
    } catch (...) {
        report_once("stop", current_exception_text());
    }
    end_process(status);
}
