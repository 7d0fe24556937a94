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
//
// With TESSIVAR_DRILL_PROBE_DETAILS=1 it also reads what the current page of the
// stack shows: its visible labels (object name, text, style sheet), the rows of
// its visible item views (the display texts of their models) and the dynamic
// properties of its visible widgets. Off by default, so that a benchmark that
// only turns pages does not pay for reading them.

#include <QApplication>
#include <QFile>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QMessageBox>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cstdio>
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

bool details_wanted()
{
    static const bool wanted = qEnvironmentVariableIntValue("TESSIVAR_DRILL_PROBE_DETAILS") == 1;
    return wanted;
}

// The visible labels, item views and dynamic properties of one page.
QJsonObject read_page(QWidget* page)
{
    QJsonArray labels;
    for (QLabel* label : page->findChildren<QLabel*>()) {
        if (label->isVisible())
            labels.append(QJsonObject{{QStringLiteral("object"), label->objectName()},
                                      {QStringLiteral("text"), label->text()},
                                      {QStringLiteral("style"), label->styleSheet()}});
    }
    constexpr int kRowLimit = 100; // more than a screen holds
    QJsonArray views;
    for (QAbstractItemView* view : page->findChildren<QAbstractItemView*>()) {
        const QAbstractItemModel* model = view->model();
        if (!view->isVisible() || !model || qobject_cast<QHeaderView*>(view))
            continue; // a header repeats its table's model
        QJsonArray rows;
        for (int row = 0; row < std::min(model->rowCount(), kRowLimit); ++row) {
            QJsonArray cells;
            for (int column = 0; column < model->columnCount(); ++column)
                cells.append(model->data(model->index(row, column)).toString());
            rows.append(cells);
        }
        views.append(QJsonObject{{QStringLiteral("object"), view->objectName()}, {QStringLiteral("rows"), rows}});
    }
    QJsonArray properties;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        if (!widget->isVisible())
            continue;
        QJsonObject values;
        for (const QByteArray& name : widget->dynamicPropertyNames()) {
            if (!name.startsWith("_q_"))
                values[QString::fromLatin1(name)] = widget->property(name.constData()).toString();
        }
        if (!values.isEmpty())
            properties.append(QJsonObject{{QStringLiteral("object"), widget->objectName()},
                                          {QStringLiteral("values"), values}});
    }
    return QJsonObject{{QStringLiteral("labels"), labels},
                       {QStringLiteral("views"), views},
                       {QStringLiteral("properties"), properties}};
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
        if (details_wanted() && stack && stack->currentWidget())
            state[QStringLiteral("page_shows")] = read_page(stack->currentWidget());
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
    // Written aside and renamed over, so a reader never sees half a state; no
    // sync to disk (QSaveFile syncs): the state is thrown away with the drill, and
    // a benchmark that reads the window through the probe should not pay for it.
    const QString path = probe_dir() + QStringLiteral("/state.json");
    QFile file(path + QStringLiteral(".new"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(QJsonDocument(read_state()).toJson(QJsonDocument::Compact));
    file.write("\n");
    file.close();
    std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData());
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

// TESSIVAR_DRILL_PROBE_QUIET=1 (the footprint benchmark): the probe must not
// cost the program it measures, so after the window has first been seen it
// wakes only when the commands file changes and writes the state after the
// commands it carried out.
bool quiet()
{
    return qEnvironmentVariableIntValue("TESSIVAR_DRILL_PROBE_QUIET") == 1;
}

void arm()
{
    if (probe_dir().isEmpty())
        return;
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        run_commands();
        write_state();
        if (quiet() && main_window() && main_window()->isVisible()) {
            timer->stop();
            auto* watcher = new QFileSystemWatcher({probe_dir() + QStringLiteral("/commands")}, qApp);
            QObject::connect(watcher, &QFileSystemWatcher::fileChanged, [] {
                run_commands();
                write_state();
            });
        }
    });
    timer->start(500);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(arm)
