#pragma once

// The desktop application object: the icon font, the main window and the tray.

#include <QApplication>

#include <memory>

namespace tessivar {
class DataMonitor;
class DeviceManager;
} // namespace tessivar

namespace tessivar::gui {

class MainWindow;
class SystemTray;

class MyApp : public QApplication {
    Q_OBJECT
public:
    // Throws IconFontError when the icon font cannot be loaded (before any
    // window exists) and std::runtime_error when the window form cannot be.
    // argc must outlive the application object, as QApplication requires.
    MyApp(int& argc, char** argv, DeviceManager& device_manager, DataMonitor& data_monitor);
    ~MyApp() override;

    MainWindow& mainWindow() const { return *main_window; }
    SystemTray& tray() const { return *tray_icon; }

private:
    std::unique_ptr<MainWindow> main_window;
    SystemTray* tray_icon = nullptr; // a child of the main window
};

} // namespace tessivar::gui
