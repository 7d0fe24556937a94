#pragma once

// The desktop's entry point, as the program sees it. This header names no Qt
// type: the program includes it without mapping Qt, and reaches run_desktop
// through the desktop module that it loads only in desktop mode.

namespace tessivar {
class DataMonitor;
class DeviceManager;
} // namespace tessivar

namespace tessivar::gui {

struct DesktopStart {
    int argc = 0;
    char** argv = nullptr;
    DeviceManager* device_manager = nullptr;
    DataMonitor* data_monitor = nullptr;
    // Becomes readable when the program is asked to end (Ctrl+C); -1 for none.
    // The event loop then returns 0 and the caller runs its stop sequence.
    int exit_request_fd = -1;
};

// run_desktop's answer when start-up failed with an error (a form that cannot
// be loaded, ...): the caller reports "An error occurred!" and ends with 1.
inline constexpr int DESKTOP_START_ERROR = -1;

// Sets the High-DPI attributes, builds MyApp and runs its event loop; returns
// the loop's status, 1 when the icon font cannot be loaded (after printing
// why), or DESKTOP_START_ERROR.
int run_desktop(const DesktopStart& start);

// The symbol the desktop module exports, with C linkage so that dlsym finds it.
inline constexpr const char* DESKTOP_ENTRY_SYMBOL = "tessivar_desktop_run";
using DesktopEntry = int (*)(const DesktopStart*);

} // namespace tessivar::gui
