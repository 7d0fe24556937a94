#pragma once

// How each operating system is taken down at the end of the shutdown sequence:
// the preparation and the command for the "close_way" setting.

#include <string>
#include <vector>

#include "utils/json_util.h"

namespace tessivar {

enum class OperatingSystem { Windows, Linux, MacOS, Other };

OperatingSystem current_operating_system();

// The only environment the Linux commands get.
inline constexpr const char* LINUX_COMMAND_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct ShutdownPlan {
    enum class Preparation {
        None,
        SleepPreparation,   // empty the alarm table, pause and clear the devices, end the countdown, wait
        CloseApplications,  // the system's application auto-saver, then wait
        Wait,               // just the wait
    };
    Preparation preparation = Preparation::None;
    std::vector<std::string> command; // empty: nothing to run
    bool fixed_path_environment = false;
};

// "close_way" 1 is shutdown; 0 and every other value is sleep.
bool is_shutdown_close_way(const Json& close_way);

ShutdownPlan shutdown_plan(OperatingSystem system, bool shutdown);

} // namespace tessivar
