#include "script/autosave/app_auto_saver.h"

namespace tessivar {

// A Linux desktop has no common way to ask applications to save; the shutdown
// command goes ahead without one.
std::unique_ptr<AppAutoSaver> make_platform_app_auto_saver()
{
    return nullptr;
}

} // namespace tessivar
