#include "gui/system_tray.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>

#include "file_path_manager.h"
#include "gui/events.h"
#include "gui/gui_text.h"

namespace tessivar::gui {

namespace {

QIcon tray_icon()
{
    const auto favicon = QString::fromStdString((paths::project_root() / "res" / "icons" / "favicon.ico").string());
    if (QFileInfo::exists(favicon))
        return QIcon(favicon);
    return QIcon::fromTheme(QStringLiteral("application-x-executable"));
}

} // namespace

SystemTray::SystemTray(QMainWindow* main_window)
    : QSystemTrayIcon(main_window)
    , main_window(main_window)
    , menu(std::make_unique<QMenu>())
    , show_action(new QAction(this))
    , quit_action(new QAction(this))
{
    setIcon(tray_icon());
    retranslate();
    menu->addAction(show_action);
    menu->addAction(quit_action);
    setContextMenu(menu.get());
    connect(show_action, &QAction::triggered, this, &SystemTray::show_window);
    connect(quit_action, &QAction::triggered, this, &SystemTray::quit_app);
    connect(this, &QSystemTrayIcon::activated, this, &SystemTray::on_tray_icon_activated);
}

SystemTray::~SystemTray() = default;

void SystemTray::retranslate()
{
    show_action->setText(qtr("strShow") + QLatin1Char(' ') + qtr("strAppName"));
    quit_action->setText(qtr("strExit") + QLatin1Char(' ') + qtr("strAppName"));
}

bool SystemTray::event(QEvent* event)
{
    if (event->type() == LANGUAGE_EVENT) {
        retranslate();
        event->accept();
        return true;
    }
    return QSystemTrayIcon::event(event);
}

void SystemTray::show()
{
    if (supportsMessages())
        showMessage(QStringLiteral("Tessivar"), QStringLiteral("程序已最小化到系统托盘"), QSystemTrayIcon::Information, 2000);
    QSystemTrayIcon::show();
}

void SystemTray::on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        show_window();
}

void SystemTray::show_window()
{
    main_window->show();
    main_window->raise();
    main_window->activateWindow();
}

void SystemTray::quit_app()
{
    main_window->close();
    hide();
    QApplication::exit(0);
}

} // namespace tessivar::gui
