/*
 * Assembles the main window from a Designer form loaded onto this very instance, then adds the
 * pages, menus, tool bar and status bar. A one-second timer drives update_datetime. It reads the
 * Sources callbacks to refresh the clock and the countdown label, and opens a non-modal shutdown
 * warning no sooner than the configured interval after the last one closed. A language switch
 * posts LANGUAGE_EVENT to every widget, and this window answers it in event through retranslateUi.
 * Settings dialogs run modally; accepted values go to the store helpers, which report failures
 * themselves.
 */
#include "gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QUiLoader>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "data_monitor.h"
#include "file_path_manager.h"
#include "gui/config_manager.h"
#include "gui/dialog/alarm_level_settings_dialog.h"
#include "gui/dialog/device_management_dialog.h"
#include "gui/dialog/esxi_settings_dialog.h"
#include "gui/dialog/mail_settings_dialog.h"
#include "gui/dialog/settings_results.h"
#include "gui/dialog/shutdown_settings_dialog.h"
#include "gui/events.h"
#include "gui/gui_text.h"
#include "gui/pages/device_list_page.h"
#include "gui/pages/log_management.h"
#include "gui/pages/overview_page.h"
#include "lang/language_manager.h"

namespace tessivar::gui {

namespace {

// The form and the icons are looked up under the project root, not the working directory.
QString resource(const std::filesystem::path& relative)
{
    return QString::fromStdString((paths::project_root() / relative).string());
}

// Fills an existing main window from a form, as a form loaded onto a base instance.
class FormLoader : public QUiLoader {
public:
    explicit FormLoader(QWidget* base) : base(base) {}

    // QUiLoader asks for the form's root with no parent. The first such call returns the existing
    // window and takes the form's object name. std::exchange clears base, so any later parentless
    // widget is created normally.
    QWidget* createWidget(const QString& class_name, QWidget* parent, const QString& name) override
    {
        if (!parent && base) {
            QWidget* top = std::exchange(base, nullptr);
            top->setObjectName(name);
            return top;
        }
        return QUiLoader::createWidget(class_name, parent, name);
    }

private:
    QWidget* base;
};

// Fills only the callbacks the caller left empty, so any subset can be replaced. The data-monitor
// lambdas capture it by reference, so it must outlive the window.
MainWindow::Sources default_sources(DataMonitor& data_monitor, MainWindow::Sources given)
{
    if (!given.remaining_seconds)
        given.remaining_seconds = [&data_monitor] { return data_monitor.get_remaining_seconds(); };
    if (!given.shutdown_config)
        given.shutdown_config = [&data_monitor] { return data_monitor.get_config(); };
    if (!given.now)
        given.now = [] {
            // Wall-clock seconds as a double, so fractions of a second count when compared with
            // the warning interval.
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    if (!given.local_time)
        given.local_time = [] { return QDateTime::currentDateTime(); };
    return given;
}

} // namespace

void MainWindow::DeleteLater::operator()(QObject* object) const
{
    object->deleteLater();
}

MainWindow::MainWindow(DeviceManager& device_manager, DataMonitor& data_monitor, QWidget* parent)
    : MainWindow(device_manager, data_monitor, Sources{}, parent)
{
}

// load_form must run first, because build_pages needs stacked_widget and every later step builds
// onto the loaded window.
MainWindow::MainWindow(DeviceManager& device_manager, DataMonitor& data_monitor, Sources given, QWidget* parent)
    : QMainWindow(parent)
    , device_manager(device_manager)
    , data_monitor(data_monitor)
    , sources(default_sources(data_monitor, std::move(given)))
{
    load_form();
    setWindowTitle(qtr("strAppName"));
    setWindowIcon(QIcon(resource("res/icons/favicon.ico")));
    build_pages();
    build_menus();
    build_tool_bar();
    build_status_bar();

    timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &MainWindow::update_datetime);
    timer->start();
    // A direct first call fills the clock and the countdown before the first timeout, one second
    // later.
    update_datetime();
}

MainWindow::~MainWindow() = default;

void MainWindow::load_form()
{
    QFile form(resource("res/ui/main_window.ui"));
    if (!form.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open the window form " + form.fileName().toStdString());
    // The form uses standard widgets only. QUiLoader loads every Designer plugin
    // of the library paths as it is made (WebKit, Quick: some 15 MiB that stay
    // mapped), so it is made while those paths are hidden from it.
    const QStringList library_paths = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths({});
    FormLoader loader(this);
    QCoreApplication::setLibraryPaths(library_paths);
    // load returns the form's root, which FormLoader makes this window. Any other result means the
    // form was not placed onto this instance.
    if (loader.load(&form) != this)
        throw std::runtime_error("cannot load the window form: " + loader.errorString().toStdString());
    stacked_widget = findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
    if (!stacked_widget)
        throw std::runtime_error("the window form has no stackedWidget");
}

void MainWindow::build_pages()
{
    // The overview, device and log pages at 0, 1, 2; a card's click opens its device.
    overview_page = new OverviewPage(device_manager);
    device_page = new DeviceListPage(device_manager, data_monitor);
    log_page = new LogManagement(data_monitor);
    stacked_widget->addWidget(overview_page);
    stacked_widget->addWidget(device_page);
    stacked_widget->addWidget(log_page);
    // The card's device id is passed on to navigateToDeviceList, which switches to page 1 and
    // selects it.
    connect(overview_page, &OverviewPage::sigDeviceClicked, this, &MainWindow::navigateToDeviceList);
    stacked_widget->setCurrentIndex(0);
}

void MainWindow::build_menus()
{
    QMenuBar* bar = menuBar();
    // Menus and actions start with empty texts. retranslateUi at the end of this method fills them
    // and runs again on every LANGUAGE_EVENT.
    fileMenu = bar->addMenu(QString());
    deviceOverview = fileMenu->addAction(QString(), this, [this] { switch_stacked_page(0); });
    actDevices = fileMenu->addAction(QString(), this, [this] { switch_stacked_page(1); });
    logsAlarm = fileMenu->addAction(QString(), this, [this] { switch_stacked_page(2); });
    fileMenu->addSeparator();
    exitAction = fileMenu->addAction(QString(), this, &QWidget::close);

    viewMenu = bar->addMenu(QString());
    updateAction = viewMenu->addAction(QString(), this, &MainWindow::open_device_management);
    shutdownAction = viewMenu->addAction(QString(), this, &MainWindow::open_shutdown_settings);
    esxiShutdownAction = viewMenu->addAction(QString(), this, &MainWindow::open_esxi_shutdown_settings);
    mailSettingsAction = viewMenu->addAction(QString(), this, &MainWindow::open_mail_settings);
    alarmLevelAction = viewMenu->addAction(QString(), this, &MainWindow::open_alarm_level_settings);

    langMenu = bar->addMenu(QString());
    auto& languages = LanguageManager::instance();
    const QString current = QString::fromStdString(languages.current_lang());
    for (const auto& type : languages.types()) {
        // Missing code or display members become empty strings. Only the entry matching the
        // current language starts checkable and checked.
        const QString code = QString::fromStdString(type.value("code", ""));
        QAction* action = langMenu->addAction(QString::fromStdString(type.value("display", "")));
        action->setData(code);
        if (code == current) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        // code is captured by value, so each action switches to its own language.
        connect(action, &QAction::triggered, this, [this, code] { switch_language(code); });
        lang_actions.append(action);
    }

    helpMenu = bar->addMenu(QString());
    aboutAction = helpMenu->addAction(QString(), this, &MainWindow::showAbout);
    retranslateUi();
}

void MainWindow::build_tool_bar()
{
    // The three texts are fixed: they name the pages in every language.
    tool_bar = new QToolBar(QStringLiteral("Quick Access"), this);
    tool_bar->setMovable(false);
    tool_bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    tool_bar->setIconSize(QSize(32, 32));
    addToolBar(tool_bar);
    const struct {
        const char* icon;
        const char* text;
    } entries[] = {{"home_new.png", "Overview"}, {"devices_new.png", "Devices"}, {"logs_new.png", "logs"}};
    int index = 0;
    for (const auto& entry : entries) {
        QAction* action = tool_bar->addAction(QIcon(resource(std::filesystem::path("res/icons") / entry.icon)),
                                              QString::fromLatin1(entry.text));
        connect(action, &QAction::triggered, this, [this, index] { switch_stacked_page(index); });
        ++index;
    }
}

void MainWindow::build_status_bar()
{
    tip_label = new QLabel(this);
    version_label = new QLabel(QStringLiteral("Version: ") + QString::fromStdString(ConfigManager::version()), this);
    datetime_label = new QLabel(this);
    // Named, so that tools looking into the running window (the GUI drill) find them.
    tip_label->setObjectName(QStringLiteral("tipLabel"));
    version_label->setObjectName(QStringLiteral("versionLabel"));
    datetime_label->setObjectName(QStringLiteral("dateTimeLabel"));
    statusBar()->addWidget(tip_label, 1);
    statusBar()->addWidget(version_label, 0);
    statusBar()->addPermanentWidget(datetime_label);
}

QString MainWindow::countdown_text(long long seconds)
{
    const auto part = [](long long value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    // Hours are not wrapped at 24. For example, 90000 seconds gives 25, 00 and 00, that is
    // "25:00:00".
    return part(seconds / 3600) + QLatin1Char(':') + part(seconds / 60 % 60) + QLatin1Char(':') + part(seconds % 60);
}

void MainWindow::switch_stacked_page(int index)
{
    // Out-of-range indexes are ignored, leaving the current page shown.
    if (index >= 0 && index < stacked_widget->count())
        stacked_widget->setCurrentIndex(index);
}

void MainWindow::navigateToDeviceList(const QString& device_id)
{
    switch_stacked_page(1);
    device_page->select_device_by_id(device_id);
}

void MainWindow::update_datetime()
{
    datetime_label->setText(sources.local_time().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    const std::optional<long long> remaining = sources.remaining_seconds(); // read once per tick
    // When remaining_seconds reports nothing, the label is cleared and an open warning is closed,
    // so no warning stays up without a countdown.
    if (!remaining) {
        tip_label->clear();
        if (warning_box)
            close_warning_box();
        return;
    }
    const QString countdown = countdown_text(*remaining);
    tip_label->setText(qtr("strShutCountdown") + QStringLiteral(": ") + countdown);
    show_shutdown_warning(*remaining, countdown);
}

void MainWindow::show_shutdown_warning(long long remaining, const QString& countdown)
{
    // Read on every tick, so a changed interval or enable flag takes effect within a second,
    // without reopening anything.
    const Json config = sources.shutdown_config();
    // Five minutes when alarm_interval is missing or not a number. A stored 3 gives 180 seconds.
    double interval = 5 * 60;
    if (const auto found = config.find("alarm_interval"); found != config.end() && found->is_number())
        interval = found->get<double>() * 60;
    const auto enabled_found = config.find("alarm_enabled");
    const bool enabled = enabled_found != config.end() && json_truthy(*enabled_found);

    // With under a minute left, an open box is closed. close_warning_box stamps last_warning_time,
    // so the full interval must pass again before another box can open.
    if (warning_box && remaining < 60) {
        close_warning_box();
        return;
    }
    // At most one box exists at a time, and the interval counts from the last close. With an
    // interval of 300 and a close at t = 1000, the next box opens on the first tick after t =
    // 1300. The initial time of 0 lets the first warning open at once.
    if (warning_box || !enabled || sources.now() - last_warning_time <= interval)
        return;

    activateWindow();
    warning_box.reset(new QMessageBox()); // no parent: it shows while the window sits in the tray
    warning_box->setWindowTitle(qtr("strShutdownWarning"));
    warning_box->setText(qtr("strSysShutdown") + countdown);
    warning_box->setIcon(QMessageBox::Warning);
    warning_box->setStandardButtons(QMessageBox::Ok);
    warning_box->setWindowModality(Qt::NonModal);
    // finished fires on OK or on the window's close button. The handler stamps the time and drops
    // the box, whose deletion DeleteLater defers to the event loop.
    connect(warning_box.get(), &QDialog::finished, this, [this] {
        last_warning_time = sources.now();
        warning_box.reset();
    });
    warning_box->show();
    // Set once the box is shown: QMessageBox sets its own flags while it is made visible.
    warning_box->setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                | Qt::WindowCloseButtonHint);
    warning_box->show(); // setWindowFlags hides a shown window
    warning_box->raise();
    warning_box->activateWindow();
}

void MainWindow::close_warning_box()
{
    // Disconnecting first keeps close from running the finished handler. This method stamps the
    // time and releases the box itself.
    warning_box->disconnect(this);
    warning_box->close();
    warning_box.reset();
    last_warning_time = sources.now();
}

void MainWindow::switch_language(const QString& code)
{
    // The language is set before any event is posted, so every receiver reads texts in the new
    // language.
    LanguageManager::instance().set_lang(code.toStdString());
    // Every action becomes checkable here, and only the one whose stored code matches is checked.
    for (QAction* action : std::as_const(lang_actions)) {
        action->setCheckable(true);
        action->setChecked(action->data().toString() == code);
    }
    postCustomEvents();
}

void MainWindow::postCustomEvents()
{
    // Posted, not sent: each receiver retranslates once this call has returned.
    for (QWidget* widget : QApplication::allWidgets())
        QCoreApplication::postEvent(widget, new QEvent(LANGUAGE_EVENT));
    // The tray icon is not a widget, so allWidgets misses it. It is posted to separately, and only
    // when it is a child of this window.
    if (auto* tray = findChild<QSystemTrayIcon*>())
        QCoreApplication::postEvent(tray, new QEvent(LANGUAGE_EVENT));
}

void MainWindow::retranslateUi()
{
    fileMenu->setTitle(qtr("strView"));
    deviceOverview->setText(qtr("strDeviceOverview"));
    actDevices->setText(qtr("strDevices"));
    logsAlarm->setText(qtr("strLogs"));
    exitAction->setText(qtr("strExit"));
    viewMenu->setTitle(qtr("strSets"));
    updateAction->setText(qtr("strDeviceMgmt"));
    shutdownAction->setText(qtr("strShutdownCfg"));
    esxiShutdownAction->setText(qtr("strEsxiShutdownCfg"));
    mailSettingsAction->setText(qtr("strMailCfg"));
    alarmLevelAction->setText(qtr("strAlarmSet"));
    langMenu->setTitle(qtr("strLanguage"));
    helpMenu->setTitle(qtr("strHelp"));
    aboutAction->setText(qtr("strAbout"));
}

bool MainWindow::event(QEvent* event)
{
    // Accepting and returning true stops the custom event here, so QMainWindow::event never sees
    // it.
    if (event->type() == LANGUAGE_EVENT) {
        retranslateUi();
        event->accept();
        return true;
    }
    return QMainWindow::event(event);
}

void MainWindow::showAbout()
{
    QMessageBox::about(this, qtr("strAbout"),
                       qtr("strAppName") + QStringLiteral(" Version: ") + QString::fromStdString(ConfigManager::version())
                           + QLatin1Char('\n') + qtr("strCopyright"));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Ignoring the close keeps the window and its timer alive, so countdowns and warnings continue
    // while hidden. The Exit action also ends here, since it calls close.
    hide();
    event->ignore();
}

// Each settings dialog is modal and saves through the core object that owns
// its settings; a file that cannot be written is reported by the store helpers.
void MainWindow::open_device_management()
{
    DeviceManagementDialog dialog(device_manager, data_monitor, this);
    dialog.exec();
    // The refresh depends only on what the dialog reports, not on how it was closed.
    if (dialog.need_refresh_devices()) {
        overview_page->reloadDevices();
        device_page->reload_device_list();
    }
}

void MainWindow::open_shutdown_settings()
{
    MyShutdownSettingsDialog dialog(data_monitor, this);
    // The helper's bool result is not needed here, because the helper already shows any error.
    if (dialog.exec() == QDialog::Accepted)
        store_shutdown_settings(this, data_monitor, dialog.get_shutdown_config());
}

void MainWindow::open_esxi_shutdown_settings()
{
    EsxiShutdownSettingsDialog dialog(data_monitor, this);
    if (dialog.exec() == QDialog::Accepted)
        store_esxi_settings(this, data_monitor, dialog.get_shutdown_config());
}

void MainWindow::open_mail_settings()
{
    // The same notifier from data_monitor feeds the dialog's initial values and receives the
    // stored result.
    MailSettingsDialog dialog(data_monitor.mail_notifier(), this);
    if (dialog.exec() == QDialog::Accepted)
        store_mail_settings(this, data_monitor.mail_notifier(), dialog.get_ui_config());
}

void MainWindow::open_alarm_level_settings()
{
    AlarmLevelSettingsDialog dialog(device_manager, data_monitor, this);
    // No store step follows, and the exec result is not used.
    dialog.exec();
}

} // namespace tessivar::gui
