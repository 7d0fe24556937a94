#pragma once

// The notification-area icon: shows the window again and ends the program.

#include <QSystemTrayIcon>

#include <memory>

class QAction;
class QEvent;
class QMainWindow;
class QMenu;

namespace tessivar::gui {

class SystemTray : public QSystemTrayIcon {
    Q_OBJECT
public:
    // A child of the main window, so that the window finds it among its children.
    explicit SystemTray(QMainWindow* main_window);
    ~SystemTray() override;

    // The start-up balloon (where the platform shows messages), then the icon.
    void show();

    QAction* showAction() const { return show_action; }
    QAction* quitAction() const { return quit_action; }

public slots:
    void show_window();
    // Hides the window and the icon and ends the event loop with status 0; the
    // program then runs its orderly stop, as for Ctrl+C.
    void quit_app();

protected:
    bool event(QEvent* event) override;

private slots:
    void on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason);

private:
    void retranslate();

    QMainWindow* main_window;
    std::unique_ptr<QMenu> menu; // owned here: a QMenu cannot be the child of a non-widget
    QAction* show_action;
    QAction* quit_action;
};

} // namespace tessivar::gui
