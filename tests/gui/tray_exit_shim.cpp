// Test helper, preloaded into the real program: once the application object
// exists and its loop runs, it triggers the tray's exit entry (the last entry of
// the tray's menu), as a person choosing it would.

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

namespace {

void trigger_tray_exit()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        auto* tray = window ? window->findChild<QSystemTrayIcon*>() : nullptr;
        if (tray && tray->contextMenu() && !tray->contextMenu()->actions().isEmpty()) {
            std::printf("shim: choosing \"%s\"\n", qPrintable(tray->contextMenu()->actions().last()->text()));
            std::fflush(stdout);
            tray->contextMenu()->actions().last()->trigger();
            return;
        }
    }
    std::printf("shim: no tray found\n");
    std::fflush(stdout);
}

void arm()
{
    QTimer::singleShot(1500, qApp, trigger_tray_exit);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(arm)
