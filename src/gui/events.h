#pragma once

// Custom event types shared by every desktop widget.

#include <QEvent>

namespace tessivar::gui {

// Posted to every widget and to the tray after a language change; a receiver
// that knows it re-reads its texts and accepts it. Registered once, on first use.
QEvent::Type language_event_type();

#define LANGUAGE_EVENT (::tessivar::gui::language_event_type())

} // namespace tessivar::gui
