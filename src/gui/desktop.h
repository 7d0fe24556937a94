#pragma once

namespace tessivar::gui {

// Whether this build carries a desktop user interface.
bool desktop_available();

} // namespace tessivar::gui
