/*
 * Hands accepted settings-dialog values to the core object that owns them. Each public function
 * goes through store, which runs the update and turns a thrown std::exception into a critical
 * message box. The bool result is true only when the update ran to the end.
 */
#include "gui/dialog/settings_results.h"

#include <functional>

#include "alarm_mail_notifier.h"
#include "data_monitor.h"
#include "gui/dialog/dialog_support.h"

namespace tessivar::gui {

namespace {

// Any std::exception escaping update is caught here and shown under the parent with its what()
// text. Other exception types pass through uncaught.
bool store(QWidget* parent, const std::function<void()>& update)
{
    try {
        update();
        return true;
    } catch (const std::exception& error) {
        message_presenter().critical(parent, qtr("strOperationFailed"),
                                     qtr("strOperationFailed") + QStringLiteral(": ") + to_qstring(error.what()));
        return false;
    }
}

} // namespace

bool store_shutdown_settings(QWidget* parent, DataMonitor& data_monitor, const Json& dialog_result)
{
    return store(parent, [&] { data_monitor.update_config(dialog_result); });
}

bool store_esxi_settings(QWidget* parent, DataMonitor& data_monitor, const Json& esxi)
{
    return store(parent, [&] {
        // Only the esxi member is swapped. Every other top-level member is written back exactly as
        // it was just read.
        Json config = data_monitor.get_config();
        config["esxi"] = esxi;
        data_monitor.update_config(config);
    });
}

bool store_mail_settings(QWidget* parent, AlarmEmailNotifier& notifier, const Json& dialog_values)
{
    return store(parent, [&] {
        // Starting from the stored mail settings keeps members the dialog does not send. Each sent
        // member replaces the stored value whole, with no deeper merge.
        Json config = notifier.get_mail_config();
        for (const auto& [member, value] : dialog_values.items())
            config[member] = value;
        notifier.update_mail_config(config);
    });
}

} // namespace tessivar::gui
