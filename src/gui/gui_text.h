#pragma once

// Texts the desktop shows: every one goes through the language table.

#include <QString>

#include <string_view>

#include "lang/language_manager.h"

namespace tessivar::gui {

// The key's text in the current language, as a QString.
inline QString qtr(std::string_view key)
{
    return QString::fromStdString(tessivar::tr(key));
}

} // namespace tessivar::gui
