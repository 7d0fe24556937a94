#include "script/autosave/app_auto_saver.h"

#include "script/autosave/macos_app_auto_saver.h"

namespace tessivar {

std::unique_ptr<AppAutoSaver> make_platform_app_auto_saver()
{
    return std::make_unique<MacosAppAutoSaver>(std::make_shared<SystemCommandRunner>());
}

} // namespace tessivar
