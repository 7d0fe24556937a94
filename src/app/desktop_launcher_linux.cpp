#include "app/desktop_launcher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <dlfcn.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "build_paths.h"
#include "gui/desktop.h"
#include "utils/posix_handles.h"

namespace tessivar {

namespace {

std::filesystem::path program_dir()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Beside the program in a build folder; under the library folder when installed,
// found from the program's own folder first so that a relocated copy (a package
// unpacked elsewhere) loads its own module.
std::vector<std::filesystem::path> module_candidates()
{
    const auto dir = program_dir();
    return {dir / "tessivar_desktop.so", (dir / TESSIVAR_BIN_TO_LIBDIR / "tessivar_desktop.so").lexically_normal(),
            std::filesystem::path(TESSIVAR_INSTALL_LIBDIR) / "tessivar_desktop.so"};
}

std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

bool desktop_display_reachable(std::string& why_not)
{
    const std::string platform = env_text("QT_QPA_PLATFORM");
    if (!platform.empty() && platform.rfind("xcb", 0) != 0)
        return true;
    const std::string display = env_text("DISPLAY");
    if (display.find_first_not_of(" \t") == std::string::npos) {
        why_not = "DISPLAY is not set";
        return false;
    }
    // Qt's X11 platform ends the process when it cannot connect; try first with
    // the same library, loaded for this check only.
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) {
        why_not = "libxcb.so.1 cannot be loaded";
        return false;
    }
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    const auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool reachable = false;
    if (connect && has_error && disconnect) {
        void* connection = connect(display.c_str(), nullptr);
        reachable = connection && has_error(connection) == 0;
        if (connection)
            disconnect(connection);
    }
    dlclose(xcb);
    if (!reachable)
        why_not = "cannot connect to display " + display;
    return reachable;
}

std::unique_ptr<DesktopLauncher> DesktopLauncher::prepare(std::string& why_not)
{
    if (!desktop_display_reachable(why_not))
        return nullptr;
    std::string errors;
    for (const auto& candidate : module_candidates()) {
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec))
            continue;
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            errors = dlerror();
            continue;
        }
        void* entry = dlsym(module, gui::DESKTOP_ENTRY_SYMBOL);
        if (entry)
            return std::unique_ptr<DesktopLauncher>(new DesktopLauncher(module, entry));
        errors = candidate.string() + " has no desktop entry";
        dlclose(module);
    }
    why_not = errors.empty() ? "the desktop module (tessivar_desktop.so) is not installed" : errors;
    return nullptr;
}

DesktopLauncher::DesktopLauncher(void* module, void* entry) : module_(module), entry_(entry) {}

// The module stays mapped: Qt registers clean-ups that run at process exit.
DesktopLauncher::~DesktopLauncher() = default;

std::optional<int> DesktopLauncher::run(int argc, char** argv, DeviceManager& device_manager, DataMonitor& data_monitor)
{
    // SIGINT is blocked in every thread; a signalfd lets the event loop see it.
    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    sigaddset(&exit_signals, SIGINT);
    const FileDescriptor exit_request(signalfd(-1, &exit_signals, SFD_CLOEXEC | SFD_NONBLOCK));

    gui::DesktopStart start;
    start.argc = argc;
    start.argv = argv;
    start.device_manager = &device_manager;
    start.data_monitor = &data_monitor;
    start.exit_request_fd = exit_request.get();
    const auto entry = reinterpret_cast<gui::DesktopEntry>(entry_);
    const int status = entry(&start);
    if (status == gui::DESKTOP_START_ERROR)
        return std::nullopt;
    return status;
}

} // namespace tessivar
