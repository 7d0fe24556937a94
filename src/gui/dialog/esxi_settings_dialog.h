#pragma once

// The "esxi" member of the shutdown settings: whether and how an ESXi host is
// taken down, the order of its virtual machines and the time limits. Accepting
// (after the required fields are checked) hands back the whole mapping; the
// main window puts it in place of the stored one (store_esxi_settings).

#include <QDialog>

#include "script/esxi/esxi_shutdown_manager.h"
#include "utils/json_util.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace tessivar {
class DataMonitor;
}

namespace tessivar::gui {

class EsxiShutdownSettingsDialog : public QDialog {
    Q_OBJECT

public:
    EsxiShutdownSettingsDialog(DataMonitor& data_monitor, QWidget* parent = nullptr);

    Json get_shutdown_config() const;

    void accept() override;
    void add_vm();
    void remove_vm();
    void move_vm_up();
    void move_vm_down();
    // Logs in with the values on the screen, off the GUI thread, and offers the
    // host's machine names for the shutdown order.
    void test_connection();

    // Where the connection test reaches the host (tests: a test CA and port).
    void set_connection_options(ESXiOptions options) { connection_options_ = std::move(options); }

private:
    void move_current(int step);

    QCheckBox* enabled_ = nullptr;
    QLineEdit* host_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QComboBox* run_mode_ = nullptr;
    QComboBox* close_way_ = nullptr;
    QLineEdit* agent_vm_name_ = nullptr;
    QListWidget* vm_order_ = nullptr;
    QSpinBox* graceful_timeout_ = nullptr;
    QSpinBox* force_timeout_ = nullptr;
    QPushButton* test_button_ = nullptr;
    ESXiOptions connection_options_;
};

} // namespace tessivar::gui
