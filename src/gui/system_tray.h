#pragma once

// The notification-area icon: shows the window again and ends the program; when
// it watches the devices, its icon, tooltip and balloons tell their state.

#include <QElapsedTimer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "gui/tray_status.h"

class QAction;
class QEvent;
class QMainWindow;
class QMenu;
class QTimer;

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

    // Reads a snapshot from source now and then once a second, and shows it.
    void watch(std::function<TraySnapshot()> source);
    // Sets the icon and the tooltip from the snapshot and shows the balloons
    // its changes call for; prints report_line when it changes.
    void apply(const TraySnapshot& snapshot);
    TrayState state() const { return current_state; }
    // The application icon with the state's badge, at the usual tray sizes.
    static QIcon state_icon(TrayState state);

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
    void refresh();

    QMainWindow* main_window;
    std::unique_ptr<QMenu> menu; // owned here: a QMenu cannot be the child of a non-widget
    QAction* show_action;
    QAction* quit_action;

    std::function<TraySnapshot()> source;
    QTimer* timer = nullptr;
    TrayBalloonTracker balloons;
    TraySnapshot last_snapshot;
    TrayState current_state = TrayState::Normal;
    bool state_shown = false; // false until the first snapshot
    std::string last_report;
    std::vector<TrayBalloon> on_screen; // what the balloon up now tells
    QElapsedTimer balloon_shown;
};

} // namespace tessivar::gui
