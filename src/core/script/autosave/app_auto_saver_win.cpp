#include "script/autosave/app_auto_saver.h"

#include "script/autosave/windows_app_auto_saver.h"

namespace tessivar {

std::unique_ptr<AppAutoSaver> make_platform_app_auto_saver()
{
    return std::make_unique<WindowsAppAutoSaver>(make_windows_desktop());
}

} // namespace tessivar
