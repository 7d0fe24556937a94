/*
 * Runs the device management dialog: a table of the device manager's entries sits beside a form
 * whose connection rows are rebuilt whenever the driver type, SNMP version or Modbus mode changes.
 * Selecting a row copies its entry into the form and remembers it in current_device_, so the next
 * save updates that device; with nothing remembered, save adds a new one. build_entry turns the
 * current widgets into a JSON entry, first_missing_field checks it for blanks, and test_device
 * polls the described device once on a worker thread. Updates and deletes also drop alarms through
 * the data monitor, and set_serial_port_source can replace the serial port enumeration.
 */
#include "gui/dialog/device_management_dialog.h"

#include <chrono>
#include <mutex>

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "data_monitor.h"
#include "device_manager.h"
#include "gui/dialog/dialog_support.h"

namespace tessivar::gui {

namespace {

// These texts are also the values build_entry stores and load_device_to_edit matches, so renaming
// an item changes what is saved and what old entries can select.
const QStringList kDriverTypes{"hid", "snmp", "modbus"};
const QStringList kSnmpVersions{"V1", "V2c", "V3"};
const QStringList kAuthProtocols{"No Auth", "MD5", "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
const QStringList kPrivProtocols{"No Priv", "DES", "3DES", "AES-128", "AES-192", "AES-256"};
const QStringList kModbusModes{"RTU", "TCP", "ASCII"};
const QStringList kBaudRates{"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};

// How many (key, value) lines the test result shows at most.
constexpr int kTestLinesShown = 40;

// Serializes replacing port_source with reading and calling it.
std::mutex port_source_mutex;
// When non-empty, its result replaces the QSerialPortInfo enumeration in usb_serial_ports.
std::function<QStringList()> port_source;

// A stored value as the form and the summary show it: texts as they are,
// numbers in decimal, an absent or null value as nothing.
QString value_text(const Json& mapping, const char* member)
{
    if (!mapping.is_object())
        return {};
    const auto it = mapping.find(member);
    if (it == mapping.end() || it->is_null())
        return {};
    return to_qstring(key_text(*it));
}

// RTU and ASCII use a serial line; every other mode, TCP here, is treated as a network connection
// with host and port rows.
bool is_serial_mode(const QString& mode)
{
    return mode == QLatin1String("RTU") || mode == QLatin1String("ASCII");
}

QSpinBox* make_spin_box(int minimum, int maximum, int value)
{
    auto* spin = new QSpinBox;
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    return spin;
}

QComboBox* make_combo(const QStringList& items, const QString& current)
{
    auto* combo = new QComboBox;
    combo->addItems(items);
    // indexOf returns -1 for an unknown text, and clamping to 0 falls back to the first item; for
    // example, make_combo(kBaudRates, "300") selects "1200".
    combo->setCurrentIndex(std::max(0, static_cast<int>(items.indexOf(current))));
    return combo;
}

// Chooses text when the list holds it; otherwise appends it first.
void choose_or_append(QComboBox& combo, const QString& text)
{
    int index = combo.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A stored value missing from the list, such as a port that is not plugged in now or an
    // unlisted baud rate, stays selectable so that saving again writes it back unchanged.
    if (index < 0) {
        combo.addItem(text);
        index = combo.count() - 1;
    }
    combo.setCurrentIndex(index);
}

// Chooses text only when the list holds it.
void choose_if_present(QComboBox& combo, const QString& text)
{
    const int index = combo.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // An unknown text leaves the current choice, which is the default that make_combo set.
    if (index >= 0)
        combo.setCurrentIndex(index);
}

// Carries the poll result from the worker to the GUI thread: whether the device answered, plus
// either its data lines or an error text.
struct TestOutcome {
    bool online = false;
    QString text;
};

} // namespace

// Returns the replacement source's list when one is set; otherwise it returns every enumerated
// port that reports a vendor identifier.
QStringList usb_serial_ports()
{
    {
        // The lock also covers the call itself, so the source cannot be swapped while it runs.
        std::lock_guard lock(port_source_mutex);
        if (port_source)
            return port_source();
    }
    // A port counts as a USB adapter when it reports a USB vendor number, which
    // is what the hardware identification text "USB VID:PID=…" is made of.
    QStringList ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (info.hasVendorIdentifier())
            ports << info.systemLocation();
    }
    return ports;
}

// Moving in an empty function restores enumeration, because usb_serial_ports only tests
// port_source for emptiness.
void set_serial_port_source(std::function<QStringList()> source)
{
    std::lock_guard lock(port_source_mutex);
    port_source = std::move(source);
}

// Builds the text for the table's last column from driver_type and config. hid shows the vendor
// and product ids, snmp shows host and port, and modbus shows its mode with the serial port for
// RTU/ASCII or the host otherwise. Unknown types give "undefined". Example: a modbus entry with
// mode "TCP" and host "ups1" gives the mode label with TCP, then the host label with ups1.
QString device_config_summary(const Json& entry)
{
    const QString driver_type = text_member(entry, "driver_type");
    // A non-object entry or a missing config becomes an empty object, so each value_text below
    // returns empty instead of throwing.
    const Json config = entry.is_object() && entry.contains("config") ? entry.at("config") : Json::object();
    const QString sep = QStringLiteral(": ");
    if (driver_type == QLatin1String("hid"))
        return qtr("strManufacturerID") + sep + value_text(config, "vendor_id") + QStringLiteral(", ")
               + qtr("strProductID") + sep + value_text(config, "product_id");
    if (driver_type == QLatin1String("snmp"))
        return qtr("strHostAddress") + sep + value_text(config, "host") + QStringLiteral(", ") + qtr("strPort") + sep
               + value_text(config, "port");
    if (driver_type == QLatin1String("modbus")) {
        const QString mode = value_text(config, "mode");
        // Serial Modbus configs keep the device name in port and network ones keep host, so the
        // mode decides which one to show.
        if (is_serial_mode(mode))
            return qtr("strMode") + sep + mode + QStringLiteral(", ") + qtr("strPort") + sep
                   + value_text(config, "port");
        return qtr("strMode") + sep + mode + QStringLiteral(", ") + qtr("strHostAddress") + sep
               + value_text(config, "host");
    }
    return QStringLiteral("undefined");
}

DeviceManagementDialog::DeviceManagementDialog(DeviceManager& device_manager, DataMonitor& data_monitor,
                                               QWidget* parent)
    : QDialog(parent), device_manager_(device_manager), data_monitor_(data_monitor)
{
    drop_context_help(*this);
    setWindowTitle(qtr("strDeviceManage"));
    setMinimumSize(900, 600);
    // The order matters: build_layout creates the widgets that refresh_list and clear_edit_fields
    // use, and clear_edit_fields then leaves an empty form with no entry remembered.
    build_layout();
    refresh_list();
    clear_edit_fields();
}

void DeviceManagementDialog::build_layout()
{
    auto* layout = new QVBoxLayout(this);

    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(qtr("strAdd"));
    auto* modify = new QPushButton(qtr("strModify"));
    auto* remove = new QPushButton(qtr("strDelete"));
    auto* refresh = new QPushButton(qtr("strRefresh"));
    add->setObjectName("addButton");
    modify->setObjectName("modifyButton");
    remove->setObjectName("deleteButton");
    refresh->setObjectName("refreshButton");
    for (auto* button : {add, modify, remove, refresh})
        buttons->addWidget(button);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &DeviceManagementDialog::add_device);
    connect(modify, &QPushButton::clicked, this, &DeviceManagementDialog::edit_selected_device);
    connect(remove, &QPushButton::clicked, this, &DeviceManagementDialog::delete_selected_device);
    connect(refresh, &QPushButton::clicked, this, &DeviceManagementDialog::refresh_list);

    auto* middle = new QHBoxLayout;
    device_table_ = new QTableWidget(0, 5);
    device_table_->setObjectName("deviceTable");
    device_table_->setHorizontalHeaderLabels(
        {"ID", qtr("strName"), qtr("strDriverType"), qtr("strProtocol"), qtr("strConfigSummary")});
    // Column 0 holds the device id. It is hidden but read back by selected_entry to find the entry
    // in devices_.
    device_table_->setColumnHidden(0, true);
    device_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    device_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Cells are read-only; all editing goes through the form.
    device_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    device_table_->setFocusPolicy(Qt::NoFocus);
    device_table_->verticalHeader()->setVisible(false);
    // Selecting a row loads it into the form. refresh_list and clear_edit_fields block this signal
    // while they change the selection.
    connect(device_table_, &QTableWidget::itemSelectionChanged, this, &DeviceManagementDialog::on_row_selected);
    middle->addWidget(device_table_, 1);

    auto* info = new QGroupBox(qtr("strDeviceInfo"));
    auto* info_layout = new QVBoxLayout(info);
    auto* form = new QFormLayout;
    name_edit_ = new QLineEdit;
    name_edit_->setObjectName("nameEdit");
    driver_combo_ = new QComboBox;
    driver_combo_->setObjectName("driverCombo");
    driver_combo_->addItems(kDriverTypes);
    protocol_combo_ = new QComboBox;
    protocol_combo_->setObjectName("protocolCombo");
    form->addRow(row_label("strName"), name_edit_);
    form->addRow(row_label("strDriverType"), driver_combo_);
    form->addRow(row_label("strProtocol"), protocol_combo_);
    info_layout->addLayout(form);
    auto* summary = new QGroupBox(qtr("strConfigSummary"));
    config_form_ = new QFormLayout(summary);
    info_layout->addWidget(summary);
    info_layout->addStretch();
    middle->addWidget(info, 1);
    layout->addLayout(middle, 1);
    // The connection comes after addItems, so filling the list triggers no rebuild; the two calls
    // at the end of build_layout build the first rows instead.
    connect(driver_combo_, &QComboBox::currentTextChanged, this, &DeviceManagementDialog::on_driver_type_changed);

    auto* bottom = new QHBoxLayout;
    test_button_ = new QPushButton(qtr("strTestDevice"));
    test_button_->setObjectName("testButton");
    connect(test_button_, &QPushButton::clicked, this, &DeviceManagementDialog::test_device);
    bottom->addWidget(test_button_);
    bottom->addStretch();
    const auto [sure, esc] = add_sure_and_esc(*this, *bottom);
    // Keeps these buttons from becoming the dialog's default button, so Enter in a form field does
    // not press them.
    sure->setAutoDefault(false);
    esc->setAutoDefault(false);
    // Only Sure gets a handler here, since add_sure_and_esc already tied Esc to reject. A
    // successful save does not close the dialog.
    connect(sure, &QPushButton::clicked, this, &DeviceManagementDialog::save_device);
    layout->addLayout(bottom);

    build_driver_rows(driver_combo_->currentText());
    fill_protocol_list(driver_combo_->currentText());
}

QString DeviceManagementDialog::row_label(const char* key) const
{
    return qtr(key) + QStringLiteral(":");
}

// Removes rows from the end so the remaining indices stay valid. removeRow deletes each row's
// widgets, and the QPointer members then read as null. Example: with the SNMP rows host, port,
// version and community, remove_rows_from(3) drops only community.
void DeviceManagementDialog::remove_rows_from(int first_row)
{
    while (config_form_->rowCount() > first_row)
        config_form_->removeRow(config_form_->rowCount() - 1);
}

// Rebuilds the rows before refilling the protocols, the same order that build_layout and
// clear_edit_fields use.
void DeviceManagementDialog::on_driver_type_changed(const QString& driver_type)
{
    build_driver_rows(driver_type);
    fill_protocol_list(driver_type);
}

void DeviceManagementDialog::fill_protocol_list(const QString& driver_type)
{
    protocol_combo_->clear();
    // A missing or malformed protocol file leaves the list empty; saving then
    // reports the reason instead of building a half entry.
    try {
        for (const auto& name : device_manager_.load_protocol_name_list(to_std(driver_type)))
            protocol_combo_->addItem(to_qstring(name));
    } catch (const std::exception&) {
        // A throw partway through can leave some names added; clearing again makes the list all or
        // nothing.
        protocol_combo_->clear();
    }
}

// Rebuilds the whole config form for a driver type, creating new widgets with their defaults, so
// values typed before are lost. An unknown type leaves the form empty.
void DeviceManagementDialog::build_driver_rows(const QString& driver_type)
{
    remove_rows_from(0);
    if (driver_type == QLatin1String("hid")) {
        vendor_id_ = make_spin_box(0, 65535, 0x0764);
        product_id_ = make_spin_box(0, 65535, 0x0601);
        vendor_id_->setObjectName("vendorIdSpin");
        product_id_->setObjectName("productIdSpin");
        config_form_->addRow(row_label("strManufacturerID"), vendor_id_);
        config_form_->addRow(row_label("strProductID"), product_id_);
    } else if (driver_type == QLatin1String("snmp")) {
        host_ = new QLineEdit;
        host_->setObjectName("hostEdit");
        port_ = make_spin_box(1, 65535, 161);
        port_->setObjectName("portSpin");
        snmp_version_ = make_combo(kSnmpVersions, "V1");
        snmp_version_->setObjectName("versionCombo");
        config_form_->addRow(row_label("strHostAddress"), host_);
        config_form_->addRow(row_label("strPort"), port_);
        config_form_->addRow(row_label("strVersion"), snmp_version_);
        // A version change rebuilds only the rows from index 3 on, keeping host, port and version.
        connect(snmp_version_, &QComboBox::currentTextChanged, this,
                &DeviceManagementDialog::build_snmp_version_rows);
        // make_combo set V1 before this connection existed, so the rows for the initial version
        // are built directly here.
        build_snmp_version_rows(snmp_version_->currentText());
    } else if (driver_type == QLatin1String("modbus")) {
        modbus_mode_ = make_combo(kModbusModes, "RTU");
        modbus_mode_->setObjectName("modeCombo");
        config_form_->addRow(row_label("strMode"), modbus_mode_);
        // A mode change keeps row 0, which is the mode combo itself.
        connect(modbus_mode_, &QComboBox::currentTextChanged, this, &DeviceManagementDialog::build_modbus_mode_rows);
        build_modbus_mode_rows(modbus_mode_->currentText());
    }
}

void DeviceManagementDialog::build_snmp_version_rows(const QString& version)
{
    // Rows 0 to 2 are host, port and version; every row after them depends on the version.
    remove_rows_from(3);
    if (version == QLatin1String("V3")) {
        username_ = new QLineEdit;
        username_->setObjectName("usernameEdit");
        auth_proto_ = make_combo(kAuthProtocols, "No Auth");
        auth_proto_->setObjectName("authProtoCombo");
        auth_key_ = new QLineEdit;
        auth_key_->setObjectName("authKeyEdit");
        // The keys are masked on screen only; build_entry stores them as entered.
        auth_key_->setEchoMode(QLineEdit::Password);
        priv_proto_ = make_combo(kPrivProtocols, "No Priv");
        priv_proto_->setObjectName("privProtoCombo");
        priv_key_ = new QLineEdit;
        priv_key_->setObjectName("privKeyEdit");
        priv_key_->setEchoMode(QLineEdit::Password);
        config_form_->addRow(row_label("strESXiUsername"), username_);
        config_form_->addRow(row_label("strAuthProtocol"), auth_proto_);
        config_form_->addRow(row_label("strAuthKey"), auth_key_);
        config_form_->addRow(row_label("strPrivProtocol"), priv_proto_);
        config_form_->addRow(row_label("strPrivKey"), priv_key_);
    } else {
        community_ = new QLineEdit(QStringLiteral("public"));
        community_->setObjectName("communityEdit");
        config_form_->addRow(row_label("strCommunityName"), community_);
    }
}

void DeviceManagementDialog::build_modbus_mode_rows(const QString& mode)
{
    remove_rows_from(1);
    if (is_serial_mode(mode)) {
        serial_port_ = new QComboBox;
        serial_port_->setObjectName("serialPortCombo");
        // Filled from the enumeration or the replacement source and possibly empty;
        // first_missing_field reports a blank port, and load_device_to_edit may append a stored
        // one.
        serial_port_->addItems(usb_serial_ports());
        baud_rate_ = make_combo(kBaudRates, "9600");
        baud_rate_->setObjectName("baudRateCombo");
        // Modbus unit addresses fit 0..255. The default 1 matches the devId fallback in
        // load_device_to_edit.
        device_address_ = make_spin_box(0, 255, 1);
        device_address_->setObjectName("deviceAddressSpin");
        config_form_->addRow(row_label("strSerialPort"), serial_port_);
        config_form_->addRow(row_label("strBaudRate"), baud_rate_);
        config_form_->addRow(row_label("strDeviceAddress"), device_address_);
    } else {
        host_ = new QLineEdit;
        host_->setObjectName("hostEdit");
        // 502 is the standard Modbus TCP port, and also the fallback used when loading.
        port_ = make_spin_box(1, 65535, 502);
        port_->setObjectName("portSpin");
        config_form_->addRow(row_label("strHostAddress"), host_);
        config_form_->addRow(row_label("strPort"), port_);
    }
}

// Reloads devices_ from the device manager and rebuilds every row. The table's signals are
// blocked, so the rebuild does not call on_row_selected partway through.
void DeviceManagementDialog::refresh_list()
{
    devices_ = device_manager_.get_devices();
    const QSignalBlocker blocker(device_table_);
    device_table_->clearSelection();
    device_table_->setRowCount(0);
    for (const auto& entry : devices_) {
        const int row = device_table_->rowCount();
        device_table_->insertRow(row);
        // An entry missing a member gets an empty cell instead of failing.
        auto* id = new QTableWidgetItem(value_text(entry, "device_id"));
        id->setTextAlignment(Qt::AlignCenter);
        device_table_->setItem(row, 0, id);
        device_table_->setItem(row, 1, new QTableWidgetItem(value_text(entry, "name")));
        device_table_->setItem(row, 2, new QTableWidgetItem(value_text(entry, "driver_type")));
        device_table_->setItem(row, 3, new QTableWidgetItem(value_text(entry, "protocol")));
        device_table_->setItem(row, 4, new QTableWidgetItem(device_config_summary(entry)));
        // The columns share the width evenly; a cut text is read in full from its tip.
        for (int column = 1; column < 5; ++column)
            device_table_->item(row, column)->setToolTip(device_table_->item(row, column)->text());
    }
}

// Maps the selection back to an entry through the hidden id column. It returns nothing when no row
// is selected or when the id is not found in devices_.
std::optional<Json> DeviceManagementDialog::selected_entry() const
{
    // selectedIndexes lists every selected cell without sorting them, so the loop below takes the
    // minimum row.
    const auto selected = device_table_->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return std::nullopt;
    int row = selected.first().row();
    for (const auto& index : selected)
        row = std::min(row, index.row()); // the first selected row
    const auto* id_item = device_table_->item(row, 0);
    if (id_item == nullptr)
        return std::nullopt;
    const std::string id = to_std(id_item->text());
    for (const auto& entry : devices_) {
        // Ids are compared by their text form, the same form that refresh_list wrote into column
        // 0.
        if (to_std(value_text(entry, "device_id")) == id)
            return entry;
    }
    return std::nullopt;
}

void DeviceManagementDialog::on_row_selected()
{
    if (const auto entry = selected_entry())
        load_device_to_edit(*entry);
}

// Remembering the entry first makes the next save an update of it. Setting the driver combo to a
// different type fires on_driver_type_changed, which rebuilds the rows and the protocol list
// before any values are filled in. An unknown type keeps the current one.
void DeviceManagementDialog::load_device_to_edit(const Json& entry)
{
    current_device_ = entry;
    name_edit_->setText(text_member(entry, "name"));
    const QString driver_type = text_member(entry, "driver_type");
    const int driver_index = driver_combo_->findText(driver_type, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (driver_index >= 0)
        driver_combo_->setCurrentIndex(driver_index);
    // A protocol not in this driver's list leaves the first one chosen.
    choose_if_present(*protocol_combo_, value_text(entry, "protocol"));

    const Json config = entry.is_object() && entry.contains("config") ? entry.at("config") : Json::object();
    // Uses the type now shown rather than the stored one, so only widgets that exist are filled.
    const QString shown_type = driver_combo_->currentText();
    if (shown_type == QLatin1String("hid")) {
        vendor_id_->setValue(int_member(config, "vendor_id", 0));
        product_id_->setValue(int_member(config, "product_id", 0));
    } else if (shown_type == QLatin1String("snmp")) {
        host_->setText(text_member(config, "host"));
        port_->setValue(int_member(config, "port", 161));
        // Choosing V3 rebuilds rows 3 onward through the version signal, so the V3 widgets exist
        // when they are read below.
        choose_if_present(*snmp_version_, text_member(config, "version", "V1"));
        if (snmp_version_->currentText() == QLatin1String("V3")) {
            username_->setText(text_member(config, "username", "defaultUser"));
            choose_if_present(*auth_proto_, text_member(config, "auth_proto"));
            choose_if_present(*priv_proto_, text_member(config, "priv_proto"));
            auth_key_->setText(text_member(config, "auth_key"));
            priv_key_->setText(text_member(config, "priv_key"));
        } else {
            community_->setText(text_member(config, "community", "public"));
        }
    } else if (shown_type == QLatin1String("modbus")) {
        // The mode works the same way: switching to TCP rebuilds the form to host and port rows
        // before they are filled.
        choose_if_present(*modbus_mode_, text_member(config, "mode", "RTU"));
        if (is_serial_mode(modbus_mode_->currentText())) {
            choose_or_append(*serial_port_, value_text(config, "port"));
            // Falls back to 9600 only when the member is absent. A stored rate missing from
            // kBaudRates is kept through choose_or_append.
            const QString baud = config.contains("baudrate") ? value_text(config, "baudrate") : QStringLiteral("9600");
            choose_or_append(*baud_rate_, baud);
            // The device address is stored as devId; the spin box clamps values outside 0..255.
            device_address_->setValue(int_member(config, "devId", 1));
        } else {
            host_->setText(text_member(config, "host"));
            port_->setValue(int_member(config, "port", 502));
        }
    }
}

void DeviceManagementDialog::clear_edit_fields()
{
    // Forgetting the remembered entry makes the next save an add.
    current_device_.reset();
    name_edit_->clear();
    driver_combo_->setCurrentIndex(0);
    // Back to the initial rows even when the type was already "hid".
    build_driver_rows(driver_combo_->currentText());
    fill_protocol_list(driver_combo_->currentText());
    // Blocked so that clearing the selection does not reach on_row_selected.
    const QSignalBlocker blocker(device_table_);
    device_table_->clearSelection();
}

// Only resets the form; the device is added when Sure is pressed.
void DeviceManagementDialog::add_device()
{
    clear_edit_fields();
    name_edit_->setFocus();
}

// Selecting a row already loads it for editing, so this only warns when nothing is selected.
void DeviceManagementDialog::edit_selected_device()
{
    if (!selected_entry())
        message_presenter().warning(this, qtr("strWarning"), qtr("strSelectDevice"));
}

void DeviceManagementDialog::delete_selected_device()
{
    // Set before any check, so even a cancelled or refused delete makes need_refresh_devices true.
    is_device_updated_ = true;
    const auto entry = selected_entry();
    if (!entry) {
        message_presenter().warning(this, qtr("strWarning"), qtr("strSelectDevice"));
        return;
    }
    const std::string device_id = to_std(value_text(*entry, "device_id"));
    QString display_name = text_member(*entry, "name");
    // A nameless entry is named in the question by a label built from its id.
    if (display_name.isEmpty())
        display_name = QStringLiteral("设备ID: ") + to_qstring(device_id);
    const QString question = qtr("strConfirmDeleteDevice") + QStringLiteral("「") + display_name
                             + QStringLiteral("」 ?");
    if (!message_presenter().question(this, qtr("strConfirmDelete"), question))
        return;
    if (!device_manager_.remove_device(device_id)) {
        // A refused delete is said, not passed over in silence: the person would
        // otherwise believe the device gone.
        message_presenter().warning(this, qtr("strError"), qtr("strOperationFailed"));
        return;
    }
    message_presenter().information(this, qtr("strSuccess"), qtr("strDeviceDeleted"));
    // Alarms are dropped only after the manager has removed the device.
    data_monitor_.remove_device_alarms(device_id);
    refresh_list();
    clear_edit_fields();
}

// Writes name, driver_type, protocol, input_output and a config for the shown type, straight from
// the widgets with no checks; save_device and test_device call first_missing_field separately.
Json DeviceManagementDialog::build_entry() const
{
    const QString driver_type = driver_combo_->currentText();
    const QString protocol = protocol_combo_->currentText();
    Json entry = Json::object();
    entry["name"] = to_std(name_edit_->text());
    entry["driver_type"] = to_std(driver_type);
    entry["protocol"] = to_std(protocol);
    // Stays null when there is no protocol to ask about or when the manager returns nothing.
    entry["input_output"] = nullptr;
    // An empty protocol list means there is no name to look up.
    if (protocol_combo_->count() > 0) {
        if (auto value = device_manager_.get_protocol_params(to_std(driver_type), to_std(protocol), "input_output"))
            entry["input_output"] = std::move(*value);
    }
    Json config = Json::object();
    if (driver_type == QLatin1String("hid")) {
        config["vendor_id"] = vendor_id_->value();
        config["product_id"] = product_id_->value();
    } else if (driver_type == QLatin1String("snmp")) {
        config["version"] = to_std(snmp_version_->currentText());
        config["host"] = to_std(host_->text());
        config["port"] = port_->value();
        if (snmp_version_->currentText() == QLatin1String("V3")) {
            config["username"] = to_std(username_->text());
            config["auth_proto"] = to_std(auth_proto_->currentText());
            config["auth_key"] = to_std(auth_key_->text());
            config["priv_proto"] = to_std(priv_proto_->currentText());
            config["priv_key"] = to_std(priv_key_->text());
        } else {
            config["community"] = to_std(community_->text());
        }
    } else if (driver_type == QLatin1String("modbus")) {
        const QString mode = modbus_mode_->currentText();
        config["mode"] = to_std(mode);
        if (is_serial_mode(mode)) {
            // The port name is trimmed here; the blank check trims as well.
            config["port"] = to_std(serial_port_->currentText().trimmed());
            // toInt gives 0 for a non-numeric text.
            config["baudrate"] = baud_rate_->currentText().toInt();
            config["devId"] = device_address_->value();
            // The form has no framing rows: a new entry gets 8N1, an edited one keeps
            // the framing it has, so that renaming a unit on an even-parity line does
            // not cut it off.
            config["parity"] = "N";
            config["stopbits"] = 1;
            config["bytesize"] = 8;
            if (current_device_ && current_device_->contains("config") && current_device_->at("config").is_object()) {
                const Json& stored = current_device_->at("config");
                for (const char* member : {"parity", "stopbits", "bytesize"}) {
                    if (stored.contains(member))
                        config[member] = stored.at(member);
                }
            }
        } else {
            config["host"] = to_std(host_->text());
            config["port"] = port_->value();
        }
    }
    entry["config"] = std::move(config);
    return entry;
}

// Returns the message for the first required field left blank, in form order; HID rows are spin
// boxes and always hold a value. Example: SNMP V3 with MD5 and an empty auth key gives the auth
// key message, while with No Auth the key may stay empty.
std::optional<QString> DeviceManagementDialog::first_missing_field() const
{
    const auto blank = [](const QString& text) { return text.trimmed().isEmpty(); };
    if (blank(name_edit_->text()))
        return not_empty_text("strName");
    const QString driver_type = driver_combo_->currentText();
    if (driver_type == QLatin1String("snmp")) {
        if (blank(host_->text()))
            return not_empty_text("strHostAddress");
        if (snmp_version_->currentText() == QLatin1String("V3")) {
            if (auth_proto_->currentText() != QLatin1String("No Auth") && blank(auth_key_->text()))
                return not_empty_text("strAuthKey");
            if (priv_proto_->currentText() != QLatin1String("No Priv") && blank(priv_key_->text()))
                return not_empty_text("strPrivKey");
        }
    } else if (driver_type == QLatin1String("modbus")) {
        if (is_serial_mode(modbus_mode_->currentText())) {
            if (blank(serial_port_->currentText()))
                return not_empty_text("strSerialPort");
        } else if (blank(host_->text())) {
            return not_empty_text("strHostAddress");
        }
    }
    return std::nullopt;
}

void DeviceManagementDialog::save_device()
{
    // Set before validating, the same as in delete.
    is_device_updated_ = true;
    Json entry;
    try {
        // Any exception while building is shown together with its reason.
        entry = build_entry();
    } catch (const std::exception& error) {
        message_presenter().warning(this, qtr("strError"),
                                    qtr("strOperationFailed") + QStringLiteral(": ") + to_qstring(error.what()));
        return;
    }
    // Validation runs after building, so an entry that fails to build is reported first.
    if (const auto missing = first_missing_field()) {
        message_presenter().warning(this, qtr("strWarning"), *missing);
        return;
    }
    bool saved = false;
    QString success_text;
    try {
        if (current_device_) {
            // The id comes from the remembered entry, because the form has no id field.
            const std::string device_id = to_std(value_text(*current_device_, "device_id"));
            try {
                saved = device_manager_.update_device(device_id, entry);
            } catch (...) {
                // The current alarm is dropped whether the update succeeds, returns false or
                // throws; the rethrow then lands in the outer catch.
                data_monitor_.remove_device_current_alarm(device_id);
                throw;
            }
            data_monitor_.remove_device_current_alarm(device_id);
            success_text = qtr("strDeviceUpdated");
        } else {
            saved = device_manager_.add_device(entry);
            success_text = qtr("strDeviceAdded");
        }
    } catch (const std::exception&) {
        // Any exception gives the same failure message as a false return.
        saved = false;
    }
    if (!saved) {
        message_presenter().warning(this, qtr("strError"), qtr("strOperationFailed"));
        return;
    }
    message_presenter().information(this, qtr("strSuccess"), success_text);
    // After a success the list is reloaded and the form emptied, so the next Sure adds a new
    // device.
    refresh_list();
    clear_edit_fields();
}

// Validates first, then builds the entry and loads its protocol on the GUI thread; only the poll
// itself runs in the background.
void DeviceManagementDialog::test_device()
{
    if (const auto missing = first_missing_field()) {
        message_presenter().warning(this, qtr("strWarning"), *missing);
        return;
    }
    Json entry;
    std::optional<Json> protocol;
    try {
        entry = build_entry();
        protocol = device_manager_.load_protocol_by_name(entry.at("driver_type").get<std::string>(), entry.at("protocol"));
    } catch (const std::exception&) {
        protocol.reset();
    }
    if (!protocol) {
        message_presenter().critical(this, qtr("strOperationFailed"), qtr("strOperationFailed"));
        return;
    }
    // The button stays disabled until the result arrives, so it cannot start a second test in the
    // meantime.
    test_button_->setEnabled(false);
    test_button_->setText(qtr("strTesting"));
    // Everything the poll needs is copied: the dialog may close before it ends.
    std::function<TestOutcome()> work = [driver_type = entry.at("driver_type").get<std::string>(),
                                         protocol = std::move(*protocol), config = entry.at("config")] {
        TestOutcome outcome;
        try {
            const auto start = std::chrono::steady_clock::now();
            // The clock callback reports the seconds elapsed since the test began.
            SingleDevice device("test", driver_type, protocol, config, [start] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
            // run_once is tried only after a successful connect; the online state is read either
            // way.
            if (device.connect())
                device.run_once();
            outcome.online = device.get_is_online();
            if (outcome.online) {
                QStringList lines;
                for (const auto& key : device.get_data_keys()) {
                    // Shows at most kTestLinesShown lines and adds an ellipsis when more keys
                    // remain. Example: 45 keys give 40 lines plus the ellipsis, while exactly 40
                    // give no ellipsis.
                    if (lines.size() == kTestLinesShown) {
                        lines << QStringLiteral("…");
                        break;
                    }
                    const auto value = device.get_data(key);
                    lines << to_qstring(key) + QStringLiteral(" = ") + (value ? to_qstring(key_text(*value)) : QString());
                }
                outcome.text = lines.join('\n');
            }
            // Reached only when nothing above threw.
            device.retire();
        } catch (const std::exception& error) {
            // An exception counts as no answer, and its text is appended to the no-answer message.
            outcome.online = false;
            outcome.text = to_qstring(error.what());
        }
        return outcome;
    };
    // On completion, re-enables the button and shows either the data lines or the no-answer text
    // with any error.
    run_off_ui_thread<TestOutcome>(this, std::move(work), [this](TestOutcome outcome) {
        test_button_->setEnabled(true);
        test_button_->setText(qtr("strTestDevice"));
        if (outcome.online) {
            message_presenter().information(this, qtr("strTestDevice"), qtr("strTestDeviceAnswered") + '\n' + outcome.text);
        } else {
            QString text = qtr("strTestDeviceNoAnswer");
            if (!outcome.text.isEmpty())
                text += QStringLiteral(": ") + outcome.text;
            message_presenter().critical(this, qtr("strOperationFailed"), text);
        }
    });
}

} // namespace tessivar::gui
