#pragma once

// The local shutdown policy: how the computer goes down, the waits after mains
// failure and low battery, the charge that forces a shutdown, the warning
// pop-up and the program run first. Accepting hands the values back; the main
// window stores them (store_shutdown_settings).

#include <QDialog>

#include "utils/json_util.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace tessivar {
class DataMonitor;
}

namespace tessivar::gui {

class MyShutdownSettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit MyShutdownSettingsDialog(DataMonitor& data_monitor, QWidget* parent = nullptr);

    Json get_shutdown_config() const;

    void select_program_file();
    void on_alarm_enabled_changed(bool enabled);

private:
    QComboBox* close_way_ = nullptr;
    QSpinBox* mains_wait_ = nullptr;
    QSpinBox* battery_low_wait_ = nullptr;
    QSpinBox* close_soc_ = nullptr;
    QCheckBox* alarm_enabled_ = nullptr;
    QSpinBox* alarm_interval_ = nullptr;
    QLineEdit* run_program_ = nullptr;
    QSpinBox* program_timeout_ = nullptr;
};

} // namespace tessivar::gui
