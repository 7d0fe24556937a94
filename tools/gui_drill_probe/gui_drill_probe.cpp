// Preloaded into the real program by scripts/gui-drill.sh (LD_PRELOAD), with
// TESSIVAR_DRILL_PROBE=DIR. Twice a second it writes DIR/state.json: what the
// desktop shows, read from the program's own widgets (the main window, its page
// stack and status bar labels, the warning box, the tray icon). It carries out
// the commands appended to DIR/commands, one a line:
//   page N      show page N of the main window's stack
//   show        show and raise the main window
//   dismiss     press OK on every message box shown, as a person would
// Every command done is appended to DIR/done, so the script knows when the
// screen shows it. Only Qt's own introspection is used: the probe knows no class
// of the program.

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QAbstractButton>
#include <QMessageBox>
#include <QSaveFile>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>

namespace {

QString probe_dir()
{
    return QString::fromLocal8Bit(std::getenv("TESSIVAR_DRILL_PROBE"));
}

QMainWindow* main_window()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<QMainWindow*>(widget); window && window->findChild<QStackedWidget*>())
            return window;
    }
    return nullptr;
}

QString label_text(QMainWindow* window, const char* name)
{
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

QJsonObject read_state()
{
    QJsonObject state;
    QMainWindow* window = main_window();
    state[QStringLiteral("window")] = window != nullptr;
    if (window) {
        state[QStringLiteral("window_visible")] = window->isVisible();
        state[QStringLiteral("window_title")] = window->windowTitle();
        auto* stack = window->findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
        state[QStringLiteral("page")] = stack ? stack->currentIndex() : -1;
        state[QStringLiteral("page_class")] =
            stack && stack->currentWidget() ? QString::fromLatin1(stack->currentWidget()->metaObject()->className())
                                            : QString();
        state[QStringLiteral("tip")] = label_text(window, "tipLabel");
        state[QStringLiteral("clock")] = label_text(window, "dateTimeLabel");
        auto* tray = window->findChild<QSystemTrayIcon*>();
        state[QStringLiteral("tray_tooltip")] = tray ? tray->toolTip() : QString();
        state[QStringLiteral("tray_visible")] = tray && tray->isVisible();
        state[QStringLiteral("tray_available")] = QSystemTrayIcon::isSystemTrayAvailable();
    }
    QJsonArray boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes.append(QJsonObject{{QStringLiteral("title"), box->windowTitle()}, {QStringLiteral("text"), box->text()}});
    }
    state[QStringLiteral("message_boxes")] = boxes;
    return state;
}

void write_state()
{
    QSaveFile file(probe_dir() + QStringLiteral("/state.json"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(read_state()).toJson(QJsonDocument::Compact));
        file.write("\n");
        file.commit();
    }
}

void run_commands()
{
    static qint64 offset = 0;
    QFile commands(probe_dir() + QStringLiteral("/commands"));
    if (!commands.open(QIODevice::ReadOnly) || !commands.seek(offset))
        return;
    // Whole lines only: a line still being written is read on the next round.
    const QByteArray fresh = commands.readAll();
    const int end = fresh.lastIndexOf('\n') + 1;
    offset += end;
    for (const QByteArray& raw : fresh.left(end).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        QMainWindow* window = main_window();
        if (!window || line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("page "))) {
            if (auto* stack = window->findChild<QStackedWidget*>(QStringLiteral("stackedWidget")))
                stack->setCurrentIndex(line.mid(5).toInt());
        } else if (line == QLatin1String("show")) {
            window->show();
            window->raise();
        } else if (line == QLatin1String("dismiss")) {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box && box->isVisible() && box->button(QMessageBox::Ok))
                    box->button(QMessageBox::Ok)->click();
            }
        }
        QFile done(probe_dir() + QStringLiteral("/done"));
        if (done.open(QIODevice::Append))
            done.write(line.toUtf8() + "\n");
    }
}

void arm()
{
    if (probe_dir().isEmpty())
        return;
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        run_commands();
        write_state();
    });
    timer->start(500);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(arm)
