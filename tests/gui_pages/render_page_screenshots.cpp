// Renders the dashboard pages on the UPS simulator (unit 1 "Office", single-
// phase; unit 2 "Server room", three-phase), offscreen, in English and in
// Chinese, to OUTPUT_DIR/page-<name>-<language>.png:
//   overview      both units' cards, the server room's mains failed
//   device-3ph    the three-phase unit's device page during a mains failure
//   history       the alarm history after a few failures and returns (page 1 of 2)
//
//     tessivar-page-screenshots docs/screenshots
//
// With --window-sizes it also renders the device page at the size it has in the
// main window at the window's default and minimum sizes (page-device-3ph-<language>-
// <width>x<height>.png), to check that nothing is cut at either.

#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QListWidget>
#include <QTest>

#include "dialog_test_support.h"
#include "gui/events.h"
#include "gui/pages/device_list_page.h"
#include "gui/pages/log_management.h"
#include "gui/pages/overview_page.h"
#include "gui/widgets/my_icon_font.h"
#include "lang/language_manager.h"
#include "support/offscreen_desktop.h"
#include "support/ups_simulator_process.h"

using namespace tessivar;

namespace {

Json unit(const std::string& id, const std::string& name, const std::string& protocol, int port, int address)
{
    return {{"device_id", id},
            {"driver_type", "modbus"},
            {"protocol", protocol},
            {"name", name},
            {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}, {"devId", address}}}};
}

void settle(int ms)
{
    QTest::qWait(ms);
}

void save(QWidget& widget, const std::filesystem::path& file)
{
    settle(300);
    if (!widget.grab().save(QString::fromStdString(file.string())))
        throw std::runtime_error("cannot write " + file.string());
    std::cout << file.string() << '\n';
}

void switch_language(const std::string& lang)
{
    LanguageManager::instance().set_lang(lang);
    for (QWidget* widget : QApplication::allWidgets())
        QCoreApplication::postEvent(widget, new QEvent(LANGUAGE_EVENT));
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char** argv)
{
    const bool window_sizes = argc == 3 && std::string(argv[2]) == "--window-sizes";
    if (argc != 2 && !window_sizes) {
        std::cerr << "usage: tessivar-page-screenshots OUTPUT_DIR [--window-sizes]\n";
        return 2;
    }
    const std::filesystem::path out = std::filesystem::absolute(argv[1]);
    std::filesystem::create_directories(out);
    test::prepare_offscreen_desktop("page-shots");
    QApplication app(argc, argv);
    try {
        gui::MyIconFont::loadFont(
            QString::fromStdString((test::source_config_dir().parent_path() / "res/fonts/iconfont.ttf").string()));
        LanguageManager::instance().set_lang("en");
        test::UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0"});
        test::DialogWorld world(Json::array({unit("0", "Office", "Reference UPS 1-1 3kVA", sim.port(), 1),
                                             unit("1", "Server room", "Reference UPS 3-3 20kVA", sim.port(), 2)}));
        world.devices().start();
        world.monitor().start();
        if (!test::wait_until([&] { return world.devices().get_is_online("0") && world.devices().get_is_online("1"); }))
            throw std::runtime_error("the simulator units did not come online");

        // A short history: three failures and returns of the office unit.
        for (int i = 0; i < 3; ++i) {
            sim.command("mains fail 1");
            settle(7000);
            sim.command("mains restore 1");
            settle(7000);
        }

        gui::OverviewPage overview(world.devices());
        overview.resize(1000, 420);
        overview.show();
        gui::DeviceListPage device_page(world.devices(), world.monitor());
        device_page.resize(1600, 900); // a maximised window on a common screen
        gui::LogManagement logs(world.monitor());
        logs.resize(1200, 520);

        // The server room's mains fail and stay failed for the pictures.
        sim.command("mains fail 2");
        settle(8000);
        for (const std::string lang : {"en", "cn"}) {
            switch_language(lang);
            overview.show();
            settle(1200);
            save(overview, out / ("page-overview-" + lang + ".png"));
            overview.hide();
        }

        device_page.show();
        device_page.select_device_by_id("1");
        for (const std::string lang : {"en", "cn"}) {
            switch_language(lang);
            settle(1500); // names and units follow at the next refresh
            save(device_page, out / ("page-device-3ph-" + lang + ".png"));
            // The page inside a 1100 x 720 (default) and an 800 x 560 (minimum) window.
            for (const QSize size : {QSize(1088, 597), QSize(788, 437)}) {
                if (!window_sizes)
                    break;
                device_page.resize(size);
                save(device_page, out / ("page-device-3ph-" + lang + "-" + std::to_string(size.width()) + "x" +
                                         std::to_string(size.height()) + ".png"));
            }
            device_page.resize(1600, 900);
        }
        device_page.hide();

        logs.show();
        logs.menu()->setCurrentRow(1);
        for (const std::string lang : {"en", "cn"}) {
            switch_language(lang);
            settle(1200);
            save(logs, out / ("page-history-" + lang + ".png"));
        }
        sim.command("mains restore 2");
        world.devices().stop();
        world.monitor().stop();
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
