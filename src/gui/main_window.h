#pragma once

// The frame of the desktop: menus, tool bar, the page stack, the status bar with
// the shutdown countdown and the clock, the repeating shutdown warning, the
// language switch and About. Closing it only hides it.

#include <QDateTime>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>

#include "utils/json_util.h"

class QAction;
class QLabel;
class QMenu;
class QMessageBox;
class QStackedWidget;
class QTimer;
class QToolBar;

namespace tessivar {
class DataMonitor;
class DeviceManager;
} // namespace tessivar

namespace tessivar::gui {

class DeviceListPage;
class LogManagement;
class OverviewPage;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // What the tick reads, replaceable so that tests drive the countdown and the
    // clock without waiting. The defaults read the data monitor and the system clock.
    struct Sources {
        std::function<std::optional<long long>()> remaining_seconds;
        std::function<Json()> shutdown_config;
        std::function<double()> now;             // seconds since the epoch
        std::function<QDateTime()> local_time;   // the clock label
    };

    // Throws std::runtime_error when the form cannot be loaded.
    MainWindow(DeviceManager& device_manager, DataMonitor& data_monitor, QWidget* parent = nullptr);
    MainWindow(DeviceManager& device_manager, DataMonitor& data_monitor, Sources sources, QWidget* parent = nullptr);
    ~MainWindow() override;

    // R seconds as HH:MM:SS, each part at least two digits (3725 -> "01:02:05").
    static QString countdown_text(long long seconds);

    void switch_stacked_page(int index);

    QStackedWidget* stackedWidget() const { return stacked_widget; }
    QLabel* tipLabel() const { return tip_label; }
    QLabel* versionLabel() const { return version_label; }
    QLabel* dateTimeLabel() const { return datetime_label; }
    QMessageBox* warningBox() const { return warning_box.get(); }
    QToolBar* quickAccessBar() const { return tool_bar; }
    const QList<QAction*>& languageActions() const { return lang_actions; }
    double lastWarningTime() const { return last_warning_time; }

    // Menus and actions, named after the table of menus.
    QMenu* fileMenu = nullptr;
    QMenu* viewMenu = nullptr;
    QMenu* langMenu = nullptr;
    QMenu* helpMenu = nullptr;
    QAction* deviceOverview = nullptr;
    QAction* actDevices = nullptr;
    QAction* logsAlarm = nullptr;
    QAction* exitAction = nullptr;
    QAction* updateAction = nullptr;
    QAction* shutdownAction = nullptr;
    QAction* esxiShutdownAction = nullptr;
    QAction* mailSettingsAction = nullptr;
    QAction* alarmLevelAction = nullptr;
    QAction* aboutAction = nullptr;

public slots:
    void update_datetime();
    void navigateToDeviceList(const QString& device_id);
    void switch_language(const QString& code);
    void showAbout();

    // The settings dialogs; they open here once their dialogs exist.
    void open_device_management();
    void open_shutdown_settings();
    void open_esxi_shutdown_settings();
    void open_mail_settings();
    void open_alarm_level_settings();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void load_form();
    void build_pages();
    void build_menus();
    void build_tool_bar();
    void build_status_bar();
    void show_shutdown_warning(long long remaining, const QString& countdown);
    void close_warning_box();
    void postCustomEvents();
    void retranslateUi();

    DeviceManager& device_manager;
    DataMonitor& data_monitor;
    Sources sources;

    QStackedWidget* stacked_widget = nullptr;
    OverviewPage* overview_page = nullptr;
    DeviceListPage* device_page = nullptr;
    LogManagement* log_page = nullptr;
    QToolBar* tool_bar = nullptr;
    QLabel* tip_label = nullptr;
    QLabel* version_label = nullptr;
    QLabel* datetime_label = nullptr;
    QTimer* timer = nullptr;
    QList<QAction*> lang_actions;

    // The box is deleted through the event loop: it may be the object whose
    // signal is being handled when it goes.
    struct DeleteLater {
        void operator()(QObject* object) const;
    };
    std::unique_ptr<QMessageBox, DeleteLater> warning_box;
    double last_warning_time = 0;
};

} // namespace tessivar::gui
