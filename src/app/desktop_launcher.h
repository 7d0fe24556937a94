#pragma once

// Brings in the desktop only in desktop mode. The Qt desktop lives in a module
// (tessivar_desktop.so) that the program loads here, after the mode is decided:
// a headless run never maps a Qt library, and the module finds the core objects
// in the program itself, which exports them.

#include <memory>
#include <optional>
#include <string>

namespace tessivar {

class DataMonitor;
class DeviceManager;

class DesktopLauncher {
public:
    // Checks that the desktop can open its display and loads the module. An
    // empty result with why_not set: the run goes on headless.
    static std::unique_ptr<DesktopLauncher> prepare(std::string& why_not);

    ~DesktopLauncher();
    DesktopLauncher(const DesktopLauncher&) = delete;
    DesktopLauncher& operator=(const DesktopLauncher&) = delete;

    // Runs the desktop until its event loop ends (the tray's exit entry, or
    // SIGINT, which must be blocked in every thread). Returns the exit status,
    // or nullopt when the desktop failed to start with an error.
    std::optional<int> run(int argc, char** argv, DeviceManager& device_manager, DataMonitor& data_monitor);

private:
    DesktopLauncher(void* module, void* entry);

    void* module_;
    void* entry_;
};

// Whether the Qt platform that the desktop will use can reach its display; why
// not, when it cannot. A platform other than X11 chosen by QT_QPA_PLATFORM is
// trusted; for X11 a connection to DISPLAY is tried (and closed).
bool desktop_display_reachable(std::string& why_not);

} // namespace tessivar
