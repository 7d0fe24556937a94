// Renders every settings dialog with sample settings, in English and in Chinese,
// to OUTPUT_DIR/dialog-<name>-<language>.png, offscreen and in a throw-away home
// (the language choice and the credential store stay out of the user's own).
//
//     tessivar-dialog-screenshots docs/screenshots

#include <filesystem>
#include <functional>
#include <iostream>

#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QTableWidget>

#include "dialog_test_support.h"
#include "gui/dialog/alarm_level_settings_dialog.h"
#include "gui/dialog/device_management_dialog.h"
#include "gui/dialog/esxi_settings_dialog.h"
#include "gui/dialog/mail_settings_dialog.h"
#include "gui/dialog/shutdown_settings_dialog.h"
#include "lang/language_manager.h"
#include "support/offscreen_desktop.h"

using namespace tessivar;

namespace {

// Three devices cover Modbus over TCP, Modbus over a serial port and SNMP v3, so the device dialog
// has one example of each form to show.
Json sample_devices()
{
    return Json::array({
        {{"device_id", "0"}, {"name", "Server room"}, {"driver_type", "modbus"}, {"protocol", "Reference UPS 3-3 20kVA"},
         {"config", {{"mode", "TCP"}, {"host", "192.168.10.20"}, {"port", 502}, {"devId", 1}}}},
        {{"device_id", "1"}, {"name", "Office"}, {"driver_type", "modbus"}, {"protocol", "Reference UPS 1-1 3kVA"},
         {"config", {{"mode", "RTU"}, {"port", "/dev/ttyUSB0"}, {"baudrate", 9600}, {"devId", 1}, {"parity", "N"},
                     {"stopbits", 1}, {"bytesize", 8}}}},
        {{"device_id", "2"}, {"name", "Network card"}, {"driver_type", "snmp"}, {"protocol", "RFC1628-UPS-MIB"},
         {"config", {{"version", "V3"}, {"host", "192.168.10.30"}, {"port", 161}, {"username", "monitor"},
                     {"auth_proto", "SHA-256"}, {"auth_key", "example-auth"}, {"priv_proto", "AES-128"},
                     {"priv_key", "example-priv"}}}},
    });
}

// Five rounds of event processing let layout and painting settle before the grab. A failed write
// throws, which main turns into exit code 1. The path is printed, and reject closes the dialog.
void save(QDialog& dialog, const std::filesystem::path& file)
{
    dialog.show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    if (!dialog.grab().save(QString::fromStdString(file.string())))
        throw std::runtime_error("cannot write " + file.string());
    std::cout << file.string() << '\n';
    dialog.reject();
}

void render_all(const std::filesystem::path& out, const std::string& lang)
{
    // The language is set before any dialog is built, so every dialog constructed below uses it.
    LanguageManager::instance().set_lang(lang);
    test::DialogWorld world(sample_devices());
    // The sample values are laid over the current config rather than replacing it, so other
    // settings keep their defaults.
    Json settings = world.monitor().get_config();
    settings["run_program"] = Json::array({"/usr/local/bin/save-work.sh"});
    settings["esxi"] = {{"enabled", true},        {"host", "esxi.example.lan"}, {"username", "root"},
                        {"password", "example"},  {"run_mode", "vm"},           {"close_way", "shutdown"},
                        {"agent_vm_name", "ups-agent"}, {"vm_shutdown_order", {"web-01", "db-01", "backup"}}};
    world.monitor().update_config(settings);
    world.monitor().mail_notifier().update_mail_config(
        {{"enabled", true}, {"server", "smtp.example.lan"}, {"port", 465}, {"type", "SSL"},
         {"account", "ups@example.lan"}, {"password", "example"}, {"from_addr", "ups@example.lan"},
         {"sender_name", "UPS monitor"}, {"subject", "UPS alarm"},
         {"receiver", {{{"email", "admin@example.lan"}, {"level", "3"}}, {{"email", "oncall@example.lan"}, {"level", "4"}}}}});
    // A fixed single serial port makes the device dialog's port list identical on every machine.
    // The empty function at the end clears it again.
    gui::set_serial_port_source([] { return QStringList{"/dev/ttyUSB0"}; });

    // e.g. "en" gives "-en.png", so the mail dialog lands in dialog-mail-en.png.
    const std::string suffix = "-" + lang + ".png";
    {
        gui::DeviceManagementDialog dialog(world.devices(), world.monitor());
        // Row 2 is the SNMP device, so the picture shows that form.
        dialog.findChild<QTableWidget*>("deviceTable")->selectRow(2);
        save(dialog, out / ("dialog-devices" + suffix));
    }
    {
        gui::MyShutdownSettingsDialog dialog(world.monitor());
        save(dialog, out / ("dialog-shutdown" + suffix));
    }
    {
        gui::EsxiShutdownSettingsDialog dialog(world.monitor());
        save(dialog, out / ("dialog-esxi" + suffix));
    }
    {
        gui::MailSettingsDialog dialog(world.monitor().mail_notifier());
        save(dialog, out / ("dialog-mail" + suffix));
    }
    {
        // Given an address and level "3", the editor opens in its modify form.
        gui::ReceiverEditDialog dialog("admin@example.lan", "3");
        save(dialog, out / ("dialog-receiver" + suffix));
    }
    {
        gui::AlarmLevelSettingsDialog dialog(world.devices(), world.monitor());
        save(dialog, out / ("dialog-alarm-levels" + suffix));
    }
    gui::set_serial_port_source({});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: tessivar-dialog-screenshots OUTPUT_DIR\n";
        // Wrong usage exits with 2, kept apart from 1 for a failed render.
        return 2;
    }
    const std::filesystem::path out = std::filesystem::absolute(argv[1]);
    std::filesystem::create_directories(out);
    // This runs before QApplication is built, which is when Qt picks its platform.
    test::prepare_offscreen_desktop("dialog-shots");
    QApplication app(argc, argv);
    try {
        // English is rendered first. An exception there also skips the Chinese set.
        render_all(out, "en");
        render_all(out, "cn");
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
