#pragma once

// Adds, edits and deletes the configured UPS devices: the device list beside a
// form whose connection rows follow the driver type, the Modbus mode and the SNMP
// version. Complete entries go to the device manager, which stores and rebuilds
// them; the data monitor drops the alarms of edited and deleted devices.

#include <functional>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include "utils/json_util.h"

class QComboBox;
class QFormLayout;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace tessivar {
class DataMonitor;
class DeviceManager;
} // namespace tessivar

namespace tessivar::gui {

// The device names of the machine's USB serial ports, in enumeration order.
QStringList usb_serial_ports();
// Replaces the port enumeration (tests); an empty function restores it.
void set_serial_port_source(std::function<QStringList()> source);

// The table's summary of an entry's connection.
QString device_config_summary(const Json& entry);

class DeviceManagementDialog : public QDialog {
    Q_OBJECT

public:
    DeviceManagementDialog(DeviceManager& device_manager, DataMonitor& data_monitor, QWidget* parent = nullptr);

    // True once a save or a delete was tried: the main window's pages reload.
    bool need_refresh_devices() const { return is_device_updated_; }

    // The entry the form describes now (the members the dialog writes).
    Json build_entry() const;

    void add_device();
    void edit_selected_device();
    void delete_selected_device();
    void refresh_list();
    void save_device();
    // Polls the device the form describes once, off the GUI thread; saves nothing.
    void test_device();

private:
    void build_layout();
    void on_row_selected();
    void load_device_to_edit(const Json& entry);
    void clear_edit_fields();
    void on_driver_type_changed(const QString& driver_type);
    void fill_protocol_list(const QString& driver_type);
    void build_driver_rows(const QString& driver_type);
    void build_snmp_version_rows(const QString& version);
    void build_modbus_mode_rows(const QString& mode);
    void remove_rows_from(int first_row);
    QString row_label(const char* key) const;
    std::optional<QString> first_missing_field() const;
    std::optional<Json> selected_entry() const;

    DeviceManager& device_manager_;
    DataMonitor& data_monitor_;
    Json devices_ = Json::array();
    std::optional<Json> current_device_;
    bool is_device_updated_ = false;

    QTableWidget* device_table_ = nullptr;
    QLineEdit* name_edit_ = nullptr;
    QComboBox* driver_combo_ = nullptr;
    QComboBox* protocol_combo_ = nullptr;
    QFormLayout* config_form_ = nullptr;
    QPushButton* test_button_ = nullptr;

    // The connection rows; only those of the current type, mode and version exist.
    QPointer<QSpinBox> vendor_id_;
    QPointer<QSpinBox> product_id_;
    QPointer<QLineEdit> host_;
    QPointer<QSpinBox> port_;
    QPointer<QComboBox> snmp_version_;
    QPointer<QLineEdit> community_;
    QPointer<QLineEdit> username_;
    QPointer<QComboBox> auth_proto_;
    QPointer<QLineEdit> auth_key_;
    QPointer<QComboBox> priv_proto_;
    QPointer<QLineEdit> priv_key_;
    QPointer<QComboBox> modbus_mode_;
    QPointer<QComboBox> serial_port_;
    QPointer<QComboBox> baud_rate_;
    QPointer<QSpinBox> device_address_;
};

} // namespace tessivar::gui
