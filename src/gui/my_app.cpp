/*
 * Sets up the desktop application: the window icon, the icon font, the main window and the tray.
 * The font loads before any window exists. The tray is created with the main window as its parent
 * and polls a snapshot read from the device manager and the data monitor.
 */
#include "gui/my_app.h"

#include "file_path_manager.h"
#include "gui/main_window.h"
#include "gui/system_tray.h"
#include "gui/widgets/my_icon_font.h"

namespace tessivar::gui {

MyApp::MyApp(int& argc, char** argv, DeviceManager& device_manager, DataMonitor& data_monitor)
    : QApplication(argc, argv)
{
    // The window only hides on close; the tray's exit entry ends the program.
    setQuitOnLastWindowClosed(false);
    setWindowIcon(QIcon(QString::fromStdString((paths::project_root() / "res/icons/favicon.ico").string())));
    MyIconFont::loadFont(QString::fromStdString((paths::project_root() / "res/fonts/iconfont.ttf").string()), 30);
    main_window = std::make_unique<MainWindow>(device_manager, data_monitor);
    main_window->show();
    // The tray needs the main window to exist already, because that window is passed to it as its
    // parent.
    tray_icon = new SystemTray(main_window.get());
    tray_icon->show();
    // The lambda captures both references, so the device manager and the data monitor must outlive
    // every call the tray makes to it.
    tray_icon->watch([&device_manager, &data_monitor] { return read_tray_snapshot(device_manager, data_monitor); });
}

MyApp::~MyApp() = default;

} // namespace tessivar::gui
