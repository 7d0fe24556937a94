/*
 * Picks the running operating system at compile time and maps it, together with the close way, to
 * a preparation step, a command line and whether that command gets the fixed PATH environment.
 */
#include "script/system_shutdown.h"

namespace tessivar {

OperatingSystem current_operating_system()
{
#if defined(_WIN32)
    return OperatingSystem::Windows;
#elif defined(__APPLE__)
    return OperatingSystem::MacOS;
#elif defined(__linux__)
    return OperatingSystem::Linux;
#else
    return OperatingSystem::Other;
#endif
}

bool is_shutdown_close_way(const Json& close_way)
{
    // Only a JSON number equal to 1 counts, so 1 and 1.0 both qualify, while the string "1" or
    // true do not.
    return close_way.is_number() && close_way.get<double>() == 1.0;
}

ShutdownPlan shutdown_plan(OperatingSystem system, bool shutdown)
{
    using Preparation = ShutdownPlan::Preparation;
    switch (system) {
    case OperatingSystem::Windows:
        if (shutdown)
            return {Preparation::CloseApplications, {"shutdown", "-s", "-f", "-t", "0"}, false};
        return {Preparation::SleepPreparation, {"shutdown", "-h", "-f"}, false};
    case OperatingSystem::Linux:
        if (shutdown)
            return {Preparation::Wait, {"shutdown", "-h", "now"}, true};
        return {Preparation::SleepPreparation, {"systemctl", "suspend"}, true};
    case OperatingSystem::MacOS: {
        // macOS is shut down for either close way.
        std::vector<std::string> command{"osascript", "-e", "tell app \"System Events\" to shut down"};
        // The same command runs either way; only shutdown also closes applications first.
        return {shutdown ? Preparation::CloseApplications : Preparation::None, command, false};
    }
    case OperatingSystem::Other:
        break;
    }
    // Other gets an empty plan: no preparation and no command.
    return {};
}

} // namespace tessivar
