#pragma once

// Whether this session has a desktop to show windows on (desktop mode) or not
// (headless). Decided by the program at start, never by the core.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessivar {

// What desktop detection looks at; every probe can be replaced in tests.
struct GuiProbes {
    bool is_macos = false;
    bool is_windows = false;
    std::function<bool(const std::filesystem::path&)> path_exists;
    std::function<std::optional<std::string>(const char*)> getenv;
    // Desktop window handle != 0; nullopt when user32 cannot be called.
    std::function<std::optional<bool>()> windows_desktop_window;
    // Opens and closes a trial top-level window; true on success.
    std::function<bool()> trial_window;
    // Output of "ps ax"; nullopt when it cannot be run.
    std::function<std::optional<std::string>()> process_list;

    static GuiProbes system();
};

bool has_gui(const GuiProbes& probes = GuiProbes::system());

} // namespace tessivar
