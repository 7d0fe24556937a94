// The device dialog driven as a person would: the rows that follow the driver
// type, mode and version, the checks of a save, the entries it hands to the real
// device manager and the files they end in, deleting, and the test button
// against the UPS simulator.

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialog_test_support.h"
#include "gui/dialog/device_management_dialog.h"
#include "support/ups_simulator_process.h"
#include "utils/credential_store.h"

using namespace tessivar;
using namespace tessivar::test;
using gui::DeviceManagementDialog;
using testing::ElementsAre;

namespace {

// The serial ports the dialog is shown, instead of the machine's.
class SerialPorts {
public:
    // The constructor hands the dialog a source that returns this list, captured by value, so the
    // serial port combo shows these ports instead of the machine's. The destructor passes an empty
    // source, so the object must outlive every dialog in the test that reads ports.
    explicit SerialPorts(QStringList ports)
    {
        gui::set_serial_port_source([ports] { return ports; });
    }
    ~SerialPorts() { gui::set_serial_port_source({}); }
};

// Finds the connection rows by the title of their group box, not by an object name. The lookup
// therefore depends on qtext giving the same title text the dialog uses. It throws when no group
// carries that title and returns null when that group's layout is not a form layout.
QFormLayout* connection_form(DeviceManagementDialog& dialog)
{
    for (auto* group : dialog.findChildren<QGroupBox*>()) {
        if (group->title() == qtext("strConfigSummary"))
            return qobject_cast<QFormLayout*>(group->layout());
    }
    throw std::runtime_error("no connection group");
}

// Builds expected form labels: each key is translated and followed by a colon, kept in the given
// order. For example, {"strPort"} becomes the strPort text plus ":".
QStringList labels(std::initializer_list<const char*> keys)
{
    QStringList list;
    for (const char* key : keys)
        list << qtext(key) + ":";
    return list;
}

// Selecting a row is how a person picks an entry; the tests rely on the dialog loading that entry
// into the form in response.
void select_row(DeviceManagementDialog& dialog, int row)
{
    auto* table = child<QTableWidget>(&dialog, "deviceTable");
    table->selectRow(row);
}

// Reads the devices file back from disk, so assertions see what the device manager wrote rather
// than its in-memory list.
Json stored_devices(const DialogWorld& world)
{
    return read_json_file(world.devices_file());
}

// A Modbus TCP entry on the loopback host with the given id, name and port; the delete test seeds
// two of these.
Json tcp_entry(const std::string& id, const std::string& name, int port)
{
    return Json{{"device_id", id},
                {"name", name},
                {"driver_type", "modbus"},
                {"protocol", "Reference UPS 1-1 3kVA"},
                {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}, {"devId", 1}}}};
}

} // namespace

TEST(DeviceManagementDialog, ConnectionRowsFollowTypeModeAndVersion)
{
    SerialPorts ports({"/dev/ttyUSB0"});
    DialogWorld world;
    DeviceManagementDialog dialog(world.devices(), world.monitor());
    auto* form = connection_form(dialog);
    // Each case compares the whole list of form labels in order, so an extra, missing or reordered
    // row fails the case.
    struct Case {
        const char* driver;
        const char* mode_or_version;
        QStringList rows;
    };
    const Case cases[] = {
        {"hid", nullptr, labels({"strManufacturerID", "strProductID"})},
        {"snmp", "V1", labels({"strHostAddress", "strPort", "strVersion", "strCommunityName"})},
        {"snmp", "V3", labels({"strHostAddress", "strPort", "strVersion", "strESXiUsername", "strAuthProtocol",
                               "strAuthKey", "strPrivProtocol", "strPrivKey"})},
        {"snmp", "V2c", labels({"strHostAddress", "strPort", "strVersion", "strCommunityName"})},
        {"modbus", "RTU", labels({"strMode", "strSerialPort", "strBaudRate", "strDeviceAddress"})},
        {"modbus", "TCP", labels({"strMode", "strHostAddress", "strPort"})},
        {"modbus", "ASCII", labels({"strMode", "strSerialPort", "strBaudRate", "strDeviceAddress"})},
    };
    for (const auto& c : cases) {
        // hid has no mode or version, so its trace gets an empty suffix.
        SCOPED_TRACE(std::string(c.driver) + " " + (c.mode_or_version ? c.mode_or_version : ""));
        choose(&dialog, "driverCombo", c.driver);
        if (c.mode_or_version)
            choose(&dialog, std::string(c.driver) == "snmp" ? "versionCombo" : "modeCombo", c.mode_or_version);
        EXPECT_EQ(form_labels(form), c.rows);
    }
    // Initial values of the rows, and the protocol names of the type.
    choose(&dialog, "driverCombo", "hid");
    EXPECT_EQ(child<QSpinBox>(&dialog, "vendorIdSpin")->value(), 0x0764);
    EXPECT_EQ(child<QSpinBox>(&dialog, "productIdSpin")->value(), 0x0601);
    EXPECT_EQ(items_of(child<QComboBox>(&dialog, "protocolCombo")), QStringList{"HID-UPS-1K"});
    choose(&dialog, "driverCombo", "snmp");
    EXPECT_EQ(child<QSpinBox>(&dialog, "portSpin")->value(), 161);
    EXPECT_EQ(child<QLineEdit>(&dialog, "communityEdit")->text(), "public");
    choose(&dialog, "versionCombo", "V3");
    // With V3 chosen, both key fields are masked as password entries.
    EXPECT_EQ(child<QLineEdit>(&dialog, "authKeyEdit")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QLineEdit>(&dialog, "privKeyEdit")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(items_of(child<QComboBox>(&dialog, "privProtoCombo")),
              (QStringList{"No Priv", "DES", "3DES", "AES-128", "AES-192", "AES-256"}));
    choose(&dialog, "driverCombo", "modbus");
    EXPECT_EQ(child<QComboBox>(&dialog, "baudRateCombo")->currentText(), "9600");
    EXPECT_EQ(child<QSpinBox>(&dialog, "deviceAddressSpin")->value(), 1);
    // The serial port combo lists exactly the ports the SerialPorts object supplies.
    EXPECT_EQ(items_of(child<QComboBox>(&dialog, "serialPortCombo")), QStringList{"/dev/ttyUSB0"});
}

TEST(DeviceManagementDialog, SaveChecksTheFieldsInOrderAndNamesTheFirstMissing)
{
    // With no serial ports, the Modbus RTU case has nothing to pick, which is why it stops at
    // strSerialPort.
    SerialPorts no_ports({});
    struct Case {
        const char* what;
        std::function<void(DeviceManagementDialog&)> fill;
        std::optional<const char*> warning; // the label key named; none: saved
    };
    // Each case fills only what it names. The first case shows that a name blank after trimming is
    // reported before the SNMP host, which is also empty. The MD5 case shows that the auth key is
    // reported before the priv key.
    const Case cases[] = {
        {"blank name, snmp host missing too", [](auto& d) {
             type_into(&d, "nameEdit", "   ");
             choose(&d, "driverCombo", "snmp");
         }, "strName"},
        {"snmp without host", [](auto& d) {
             type_into(&d, "nameEdit", "UPS");
             choose(&d, "driverCombo", "snmp");
             type_into(&d, "hostEdit", "  ");
         }, "strHostAddress"},
        {"snmp V3 MD5 without key", [](auto& d) {
             type_into(&d, "nameEdit", "UPS");
             choose(&d, "driverCombo", "snmp");
             type_into(&d, "hostEdit", "10.0.0.9");
             choose(&d, "versionCombo", "V3");
             choose(&d, "authProtoCombo", "MD5");
             choose(&d, "privProtoCombo", "DES");
         }, "strAuthKey"},
        {"snmp V3 no auth, DES without key", [](auto& d) {
             type_into(&d, "nameEdit", "UPS");
             choose(&d, "driverCombo", "snmp");
             type_into(&d, "hostEdit", "10.0.0.9");
             choose(&d, "versionCombo", "V3");
             choose(&d, "privProtoCombo", "DES");
         }, "strPrivKey"},
        {"snmp V3 no auth no priv, keys empty", [](auto& d) {
             type_into(&d, "nameEdit", "UPS");
             choose(&d, "driverCombo", "snmp");
             type_into(&d, "hostEdit", "10.0.0.9");
             choose(&d, "versionCombo", "V3");
         }, std::nullopt},
        {"modbus TCP without host", [](auto& d) {
             type_into(&d, "nameEdit", "UPS");
             choose(&d, "driverCombo", "modbus");
             choose(&d, "modeCombo", "TCP");
         }, "strHostAddress"},
        {"modbus RTU with no USB adapter", [](auto& d) {
             type_into(&d, "nameEdit", "UPS");
             choose(&d, "driverCombo", "modbus");
         }, "strSerialPort"},
        {"hid, names need not be unique", [](auto& d) { type_into(&d, "nameEdit", "Office"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh presenter and world per case keep messages and devices from leaking between
        // cases. Each world starts with one HID device named Office.
        PresenterScope presenter;
        DialogWorld world(Json::array({{{"device_id", "0"}, {"name", "Office"}, {"driver_type", "hid"},
                                        {"protocol", "HID-UPS-1K"}, {"config", {{"vendor_id", 1}, {"product_id", 2}}}}}));
        DeviceManagementDialog dialog(world.devices(), world.monitor());
        c.fill(dialog);
        click(&dialog, "sureButton");
        // Each save attempt shows exactly one message, whether it warns or confirms.
        ASSERT_EQ(presenter->shown.size(), 1u);
        // The refresh flag is expected to be set after a refused save as well as after a
        // successful one.
        EXPECT_TRUE(dialog.need_refresh_devices());
        if (c.warning) {
            EXPECT_EQ(presenter->shown[0].kind, "warning");
            EXPECT_EQ(presenter->shown[0].title, qtext("strWarning"));
            // The warning names the first missing field through the text not_empty builds from
            // that field's label key.
            EXPECT_EQ(presenter->shown[0].text, not_empty(*c.warning));
            // A refused save leaves only the seeded device; a successful one brings the count to
            // two.
            EXPECT_EQ(world.devices().get_device_count(), 1u);
        } else {
            EXPECT_EQ(presenter->shown[0].kind, "information");
            EXPECT_EQ(presenter->shown[0].text, qtext("strDeviceAdded"));
            EXPECT_EQ(world.devices().get_device_count(), 2u);
        }
    }
}

TEST(DeviceManagementDialog, AddedEntriesReachTheFileWithTheirMembersInOrder)
{
    PresenterScope presenter;
    DialogWorld world;
    DeviceManagementDialog dialog(world.devices(), world.monitor());

    // The spaces around the name are kept; the file later holds " Rack A " unchanged.
    type_into(&dialog, "nameEdit", " Rack A ");
    choose(&dialog, "driverCombo", "modbus");
    // For this protocol the stored entry is expected to carry input_output "3-3".
    choose(&dialog, "protocolCombo", "Reference UPS 3-3 20kVA");
    choose(&dialog, "modeCombo", "TCP");
    type_into(&dialog, "hostEdit", "192.0.2.7");
    child<QSpinBox>(&dialog, "portSpin")->setValue(1502);
    // After a successful save the form returns to add mode, so the second entry is typed into a
    // blank form.
    click(&dialog, "sureButton");

    type_into(&dialog, "nameEdit", "Card");
    choose(&dialog, "driverCombo", "snmp");
    type_into(&dialog, "hostEdit", "192.0.2.8");
    choose(&dialog, "versionCombo", "V3");
    type_into(&dialog, "usernameEdit", "monitor");
    choose(&dialog, "authProtoCombo", "SHA-256");
    type_into(&dialog, "authKeyEdit", "auth secret");
    choose(&dialog, "privProtoCombo", "AES-128");
    type_into(&dialog, "privKeyEdit", "priv secret");
    click(&dialog, "sureButton");

    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[1].text, qtext("strDeviceAdded"));
    const Json file = stored_devices(world);
    ASSERT_EQ(file.size(), 2u);
    const Json& modbus = file[0];
    // IsSupersetOf checks only that the members are present, not their order. Order is checked
    // inside config by comparing dumps as strings.
    std::vector<std::string> members;
    for (const auto& [key, value] : modbus.items())
        members.push_back(key);
    EXPECT_THAT(members, testing::IsSupersetOf({"name", "driver_type", "protocol", "input_output", "config"}));
    EXPECT_EQ(modbus["name"], " Rack A ") << "the name is stored as typed";
    EXPECT_EQ(modbus["input_output"], "3-3");
    // The dump comparison also fixes the member order: mode, host, port. A TCP entry made by the
    // dialog carries no devId.
    EXPECT_EQ(modbus["config"].dump(), R"({"mode":"TCP","host":"192.0.2.7","port":1502})");

    const Json& snmp = file[1];
    // The key members are written as empty strings. The secrets are read back from the credential
    // store under entries built from the device id.
    EXPECT_EQ(snmp["config"].dump(),
              R"({"version":"V3","host":"192.0.2.8","port":161,"username":"monitor","auth_proto":"SHA-256",)"
              R"("auth_key":"","priv_proto":"AES-128","priv_key":""})")
        << "the keys live in the credential store, not in the file";
    // The id comes from the file rather than being assumed, because the credential entries are
    // keyed by it.
    const std::string id = snmp["device_id"].get<std::string>();
    EXPECT_EQ(credential_store().read(credential_entry::snmp_key(id, "auth_key")), "auth secret");
    EXPECT_EQ(credential_store().read(credential_entry::snmp_key(id, "priv_key")), "priv secret");

    // The table lists both; the form is back in add mode.
    auto* table = child<QTableWidget>(&dialog, "deviceTable");
    ASSERT_EQ(table->rowCount(), 2);
    // Column 4 holds the connection summary, here host and port for the SNMP entry.
    EXPECT_EQ(table->item(1, 4)->text(), qtext("strHostAddress") + ": 192.0.2.8, " + qtext("strPort") + ": 161");
    EXPECT_TRUE(child<QLineEdit>(&dialog, "nameEdit")->text().isEmpty());
    EXPECT_EQ(child<QComboBox>(&dialog, "driverCombo")->currentText(), "hid");

    // Selecting the SNMP row shows its keys masked, and the store's values.
    select_row(dialog, 1);
    EXPECT_EQ(child<QLineEdit>(&dialog, "authKeyEdit")->text(), "auth secret");
    EXPECT_EQ(child<QLineEdit>(&dialog, "authKeyEdit")->echoMode(), QLineEdit::Password);
}

TEST(DeviceManagementDialog, EditingKeepsWhatTheFormCannotShow)
{
    SerialPorts ports({"/dev/ttyUSB0", "/dev/ttyUSB1"});
    PresenterScope presenter;
    // The entry carries what the form cannot show: a port not in the listed ones, parity, stop
    // bits, byte size, and an alarm_levels member.
    const Json devices = Json::array({
        {{"device_id", "0"}, {"name", "Unplugged"}, {"driver_type", "modbus"}, {"protocol", "Reference UPS 1-1 3kVA"},
         {"config", {{"mode", "ASCII"}, {"port", "/dev/ttyACM7"}, {"baudrate", 230400}, {"devId", 17}, {"parity", "E"},
                     {"stopbits", 1}, {"bytesize", 8}}},
         {"alarm_levels", {{"1004", 4}}}},
    });
    DialogWorld world(devices);
    DeviceManagementDialog dialog(world.devices(), world.monitor());
    auto* table = child<QTableWidget>(&dialog, "deviceTable");
    ASSERT_EQ(table->rowCount(), 1);

    select_row(dialog, 0);
    EXPECT_EQ(child<QComboBox>(&dialog, "modeCombo")->currentText(), "ASCII");
    // The stored port is not among the listed ones, so it is appended after them and selected.
    EXPECT_EQ(items_of(child<QComboBox>(&dialog, "serialPortCombo")),
              (QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM7"}));
    EXPECT_EQ(child<QComboBox>(&dialog, "serialPortCombo")->currentText(), "/dev/ttyACM7");
    EXPECT_EQ(child<QComboBox>(&dialog, "baudRateCombo")->currentText(), "230400");
    EXPECT_EQ(child<QSpinBox>(&dialog, "deviceAddressSpin")->value(), 17);
    EXPECT_EQ(table->item(0, 4)->text(), qtext("strMode") + ": ASCII, " + qtext("strPort") + ": /dev/ttyACM7");
    // With a row selected, saving updates that entry instead of adding one, hence
    // strDeviceUpdated.
    click(&dialog, "sureButton");
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].text, qtext("strDeviceUpdated"));
    const Json saved = world.devices().get_device("0").value();
    // Matching the dump checks member order as well: the form's fields keep their places, and
    // parity, stopbits and bytesize survive although the form has no rows for them.
    EXPECT_EQ(saved["config"].dump(),
              R"({"mode":"ASCII","port":"/dev/ttyACM7","baudrate":230400,"devId":17,"parity":"E","stopbits":1,"bytesize":8})")
        << "the stored framing is kept";
    EXPECT_EQ(saved["alarm_levels"], (Json{{"1004", 4}})) << "members the dialog does not write are kept";
}

TEST(DeviceManagementDialog, LoadingAnEntryFillsDefaultsForWhatItLacks)
{
    PresenterScope presenter;
    // The stored config has only version and host, so username, auth protocol and port must come
    // from defaults when loaded.
    DialogWorld world(Json::array({{{"device_id", "0"}, {"name", "Card"}, {"driver_type", "snmp"},
                                    {"protocol", "RFC1628-UPS-MIB-3-3"},
                                    {"config", {{"version", "V3"}, {"host", "192.0.2.9"}}}}}));
    DeviceManagementDialog dialog(world.devices(), world.monitor());
    select_row(dialog, 0);
    EXPECT_EQ(child<QComboBox>(&dialog, "protocolCombo")->currentText(), "RFC1628-UPS-MIB-3-3");
    EXPECT_EQ(child<QLineEdit>(&dialog, "usernameEdit")->text(), "defaultUser");
    EXPECT_EQ(child<QComboBox>(&dialog, "authProtoCombo")->currentText(), "No Auth");
    EXPECT_EQ(child<QSpinBox>(&dialog, "portSpin")->value(), 161);
    click(&dialog, "sureButton");
    // Saving writes the filled-in default back, so the entry gains a username it lacked.
    EXPECT_EQ(world.devices().get_device("0").value()["config"]["username"], "defaultUser");

    // Add clears the form back to the first type with its first protocol.
    click(&dialog, "addButton");
    EXPECT_EQ(child<QComboBox>(&dialog, "driverCombo")->currentText(), "hid");
    EXPECT_EQ(child<QComboBox>(&dialog, "protocolCombo")->currentText(), "HID-UPS-1K");
    EXPECT_TRUE(child<QLineEdit>(&dialog, "nameEdit")->text().isEmpty());
}

TEST(DeviceManagementDialog, DeleteAsksFirstAndSaysWhenTheManagerRefuses)
{
    PresenterScope presenter;
    DialogWorld world(Json::array({tcp_entry("0", "Office", 1502), tcp_entry("1", "", 1503)}));
    DeviceManagementDialog dialog(world.devices(), world.monitor());

    // With no row selected, delete only asks for a selection and removes nothing.
    click(&dialog, "deleteButton");
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].text, qtext("strSelectDevice"));
    EXPECT_TRUE(dialog.need_refresh_devices());

    // Row 1 is the entry with the empty name, and the confirmation names it by its id, 1.
    select_row(dialog, 1);
    // Answering no leaves both devices in place.
    presenter->answer_yes = false;
    click(&dialog, "deleteButton");
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[1].kind, "question");
    EXPECT_EQ(presenter->shown[1].title, qtext("strConfirmDelete"));
    EXPECT_EQ(presenter->shown[1].text, qtext("strConfirmDeleteDevice") + QStringLiteral("「设备ID: 1」 ?"));
    EXPECT_EQ(world.devices().get_device_count(), 2u);

    presenter->answer_yes = true;
    click(&dialog, "deleteButton");
    // A confirmed delete adds two messages, the question and strDeviceDeleted, taking the count
    // from 2 to 4.
    ASSERT_EQ(presenter->shown.size(), 4u);
    EXPECT_EQ(presenter->shown[3].text, qtext("strDeviceDeleted"));
    EXPECT_EQ(world.devices().get_device_count(), 1u);
    EXPECT_EQ(stored_devices(world).size(), 1u);
    EXPECT_EQ(child<QTableWidget>(&dialog, "deviceTable")->rowCount(), 1);

    // The device goes away behind the dialog's back: the manager refuses, and the
    // dialog says so.
    select_row(dialog, 0);
    // The entry is removed through the manager after the row was selected, so the dialog still
    // acts on id 0.
    ASSERT_TRUE(world.devices().remove_device("0"));
    click(&dialog, "deleteButton");
    // The question and then the error account for messages 5 and 6.
    ASSERT_EQ(presenter->shown.size(), 6u);
    EXPECT_EQ(presenter->shown[5].kind, "warning");
    EXPECT_EQ(presenter->shown[5].title, qtext("strError"));
    EXPECT_EQ(presenter->shown[5].text, qtext("strOperationFailed"));
    // A refused delete keeps the form filled instead of clearing it.
    EXPECT_EQ(child<QLineEdit>(&dialog, "nameEdit")->text(), "Office") << "the form stays";
}

TEST(DeviceManagementDialog, SummariesOfEveryKindOfEntry)
{
    const struct {
        Json entry;
        QString summary;
    } cases[] = {
        {{{"driver_type", "hid"}, {"config", {{"vendor_id", 1892}, {"product_id", 1537}}}},
         qtext("strManufacturerID") + ": 1892, " + qtext("strProductID") + ": 1537"},
        {{{"driver_type", "modbus"}, {"config", {{"mode", "RTU"}, {"port", "COM3"}}}},
         qtext("strMode") + ": RTU, " + qtext("strPort") + ": COM3"},
        {{{"driver_type", "modbus"}, {"config", {{"mode", "TCP"}, {"host", "10.1.1.1"}}}},
         qtext("strMode") + ": TCP, " + qtext("strHostAddress") + ": 10.1.1.1"},
        {{{"driver_type", "snmp"}, {"config", {{"host", "h"}}}},
         qtext("strHostAddress") + ": h, " + qtext("strPort") + ": "},
        {{{"driver_type", "HID"}, {"config", Json::object()}}, "undefined"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gui::device_config_summary(c.entry), c.summary) << c.entry.dump();
}

TEST(DeviceManagementDialog, TestButtonPollsOnceOffTheGuiThreadAndSavesNothing)
{
    if (!std::filesystem::exists(ups_simulator_program()))
        GTEST_SKIP() << "the UPS simulator is not built";
    PresenterScope presenter;
    // Port 0 lets the system pick a free port, which sim.port() then reports for the dialog.
    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0"});
    DialogWorld world;
    DeviceManagementDialog dialog(world.devices(), world.monitor());
    type_into(&dialog, "nameEdit", "Simulated");
    choose(&dialog, "driverCombo", "modbus");
    choose(&dialog, "modeCombo", "TCP");
    type_into(&dialog, "hostEdit", "127.0.0.1");
    child<QSpinBox>(&dialog, "portSpin")->setValue(sim.port());
    auto* test_button = child<QPushButton>(&dialog, "testButton");
    click(test_button);
    // The button is disabled right after the click and enabled again once the result message is
    // shown.
    EXPECT_FALSE(test_button->isEnabled()) << "the button shows a test under way";
    // wait_until runs the event loop, so the test's result can reach the GUI thread and show its
    // message; it gives up after the default 20 seconds.
    ASSERT_TRUE(wait_until([&] { return !presenter->shown.empty(); }));
    EXPECT_TRUE(test_button->isEnabled());
    EXPECT_EQ(presenter->shown[0].kind, "information");
    EXPECT_THAT(presenter->shown[0].text.toStdString(), testing::HasSubstr("input.voltage = "));
    // A test poll adds nothing to the manager or to the file.
    EXPECT_EQ(world.devices().get_device_count(), 0u);
    EXPECT_EQ(stored_devices(world), Json::array());

    // Nothing listens on the port: the error, not values.
    child<QSpinBox>(&dialog, "portSpin")->setValue(free_tcp_port());
    click(test_button);
    ASSERT_TRUE(wait_until([&] { return presenter->shown.size() == 2; }));
    EXPECT_EQ(presenter->shown[1].kind, "critical");
    EXPECT_THAT(presenter->shown[1].text.toStdString(), testing::HasSubstr(qtext("strTestDeviceNoAnswer").toStdString()));
}
