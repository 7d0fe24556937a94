#include "gui/desktop.h"

namespace tessivar::gui {

bool desktop_available()
{
    return false;
}

} // namespace tessivar::gui
