#pragma once

// What the main window does with an accepted settings dialog: hands its values
// to the core object that owns the settings. A settings file that cannot be
// written is shown as an error instead of passing for saved.

#include "utils/json_util.h"

class QWidget;

namespace tessivar {
class AlarmEmailNotifier;
class DataMonitor;
} // namespace tessivar

namespace tessivar::gui {

// The shutdown settings dialog's mapping, laid over the stored settings.
bool store_shutdown_settings(QWidget* parent, DataMonitor& data_monitor, const Json& dialog_result);

// The ESXi dialog's mapping in place of the whole stored "esxi" member.
bool store_esxi_settings(QWidget* parent, DataMonitor& data_monitor, const Json& esxi);

// The mail dialog's values laid over the stored mail settings key by key.
bool store_mail_settings(QWidget* parent, AlarmEmailNotifier& notifier, const Json& dialog_values);

} // namespace tessivar::gui
