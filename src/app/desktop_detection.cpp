#include "app/desktop_detection.h"

#include <algorithm>
#include <cctype>

#include "utils/ascii_text.h"

namespace tessivar {

bool has_gui(const GuiProbes& probes)
{
    if (probes.is_macos)
        return true;
    if (probes.path_exists("/etc/vmware/version"))
        return false;
    if (probes.is_windows) {
        if (const auto desktop = probes.windows_desktop_window())
            return *desktop;
        return probes.trial_window();
    }
    if (const auto display = probes.getenv("DISPLAY")) {
        const bool blank = std::all_of(display->begin(), display->end(),
                                       [](unsigned char c) { return std::isspace(c); });
        if (!blank)
            return true;
    }
    for (const char* dir : {"/usr/share/xsessions", "/usr/share/gnome", "/usr/share/xfce4", "/usr/share/mate",
                            "/usr/share/ukui"}) {
        if (probes.path_exists(dir))
            return true;
    }
    if (const auto list = probes.process_list()) {
        const std::string lower = to_lower(*list);
        for (const char* name : {"xorg", "wayland", "gnome-shell", "plasma"}) {
            if (lower.find(name) != std::string::npos)
                return true;
        }
    }
    return false;
}

} // namespace tessivar
