// The desktop probes of Windows.

#include "app/desktop_detection.h"

#include <cstdlib>

#include <windows.h>

namespace tessivar {

GuiProbes GuiProbes::system()
{
    GuiProbes probes;
    probes.is_windows = true;
    probes.path_exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
    };
    probes.getenv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
    probes.windows_desktop_window = []() -> std::optional<bool> { return GetDesktopWindow() != nullptr; };
    probes.trial_window = [] { return false; };
    probes.process_list = []() -> std::optional<std::string> { return std::nullopt; };
    return probes;
}

} // namespace tessivar
