/*
 * Registers one application-wide custom event type, lazily, on the first call.
 */
#include "gui/events.h"

namespace tessivar::gui {

QEvent::Type language_event_type()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace tessivar::gui
