// The desktop module's one entry, found by the program with dlsym.

#include "gui/desktop.h"

extern "C" __attribute__((visibility("default"))) int tessivar_desktop_run(const tessivar::gui::DesktopStart* start)
{
    return tessivar::gui::run_desktop(*start);
}
