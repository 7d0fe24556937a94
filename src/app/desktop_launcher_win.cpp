#include "app/desktop_launcher.h"

namespace tessivar {

// The Windows program is built without the Qt desktop (Qt for Windows is not
// part of its build): a desktop request runs headless and says why.
namespace {
constexpr const char* no_desktop = "this Windows build has no desktop module";
}

bool desktop_display_reachable(std::string& why_not)
{
    why_not = no_desktop;
    return false;
}

std::unique_ptr<DesktopLauncher> DesktopLauncher::prepare(std::string& why_not)
{
    why_not = no_desktop;
    return nullptr;
}

DesktopLauncher::DesktopLauncher(void* module, void* entry) : module_(module), entry_(entry) {}

DesktopLauncher::~DesktopLauncher() = default;

std::optional<int> DesktopLauncher::run(int, char**, DeviceManager&, DataMonitor&)
{
    return std::nullopt;
}

} // namespace tessivar
