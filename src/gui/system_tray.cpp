/*
 * Puts the program's icon in the notification area with a menu to show the main window or exit,
 * and, once watch has a snapshot source, reads that source at once and then every second. apply
 * turns each snapshot into a badged icon, a tooltip, a printed line when the report changes, and a
 * balloon that folds in news arriving while the previous one is still up. last_snapshot,
 * current_state and state_shown carry the latest snapshot to retranslate. on_screen and
 * balloon_shown carry the open balloon from one apply to the next.
 */
#include "gui/system_tray.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "file_path_manager.h"
#include "gui/events.h"
#include "gui/gui_text.h"

namespace tessivar::gui {

namespace {

// Prefers favicon.ico under the project root's res/icons folder and falls back to the theme's
// generic executable icon; state_icon reads it again on every state change.
QIcon tray_icon()
{
    const auto favicon = QString::fromStdString((paths::project_root() / "res" / "icons" / "favicon.ico").string());
    if (QFileInfo::exists(favicon))
        return QIcon(favicon);
    return QIcon::fromTheme(QStringLiteral("application-x-executable"));
}

// The application icon at one size with the state's badge in its lower right
// quarter: a green tick, an amber battery, a grey cross over a faded icon, a red
// exclamation mark. Shapes rather than text, so that they read at 16 pixels.
QPixmap badged_pixmap(const QIcon& base, TrayState state, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (state == TrayState::Offline)
        painter.setOpacity(0.45);
    base.paint(&painter, QRect(0, 0, size, size));
    painter.setOpacity(1.0);

    // The badge is 60% of the icon, flush with its lower right corner: at 16 pixels d is 9.6, so
    // it spans 6.4 to 16 on both axes.
    const qreal d = size * 0.6;
    const QRectF badge(size - d, size - d, d, d);
    const QColor fill = state == TrayState::Normal ? QColor(0x2e, 0x7d, 0x32)
        : state == TrayState::OnBattery            ? QColor(0xef, 0x8f, 0x00)
        : state == TrayState::Offline              ? QColor(0x61, 0x61, 0x61)
                                                   : QColor(0xc6, 0x28, 0x28);
    // The outline grows with the icon but never drops under one pixel: 16/24 gives 0.67, raised to
    // 1; 48/24 gives 2.
    painter.setPen(QPen(Qt::white, qMax(1.0, size / 24.0)));
    painter.setBrush(fill);
    // Pulled in half a pixel on every side so that more of the outline falls inside the pixmap.
    painter.drawEllipse(badge.adjusted(0.5, 0.5, -0.5, -0.5));

    const QPointF c = badge.center();
    // At 32 pixels d is 19.2 and u is 1.92, so the mark is 3.07 wide; at 16 pixels u is 0.96 and
    // the width stays at its floor of 1.5.
    const qreal u = d / 10.0; // the badge is 10 units across
    QPen mark(Qt::white, qMax(1.5, 1.6 * u), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    switch (state) {
    case TrayState::Normal: {
        QPainterPath tick;
        tick.moveTo(c + QPointF(-2.6 * u, 0.2 * u));
        tick.lineTo(c + QPointF(-0.7 * u, 2.1 * u));
        tick.lineTo(c + QPointF(2.7 * u, -1.9 * u));
        painter.drawPath(tick);
        break;
    }
    case TrayState::OnBattery: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        // Battery body, then the terminal on top, then a square in the badge colour that leaves it
        // looking half empty.
        painter.drawRect(QRectF(c.x() - 1.9 * u, c.y() - 2.4 * u, 3.8 * u, 5.4 * u));
        painter.drawRect(QRectF(c.x() - 0.9 * u, c.y() - 3.4 * u, 1.8 * u, 1.0 * u));
        painter.setBrush(fill);
        painter.drawRect(QRectF(c.x() - 1.1 * u, c.y() - 1.6 * u, 2.2 * u, 2.2 * u)); // half empty
        break;
    }
    case TrayState::Offline:
        painter.drawLine(c + QPointF(-2.2 * u, -2.2 * u), c + QPointF(2.2 * u, 2.2 * u));
        painter.drawLine(c + QPointF(2.2 * u, -2.2 * u), c + QPointF(-2.2 * u, 2.2 * u));
        break;
    // The countdown takes the last colour of the choice above; its mark is a stroke with a dot
    // beneath, the exclamation mark.
    case TrayState::Countdown:
        painter.drawLine(c + QPointF(0, -2.8 * u), c + QPointF(0, 0.9 * u));
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(c + QPointF(0, 2.7 * u), 0.95 * u, 0.95 * u);
        break;
    }
    return pixmap;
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
    // Sets the action texts; the tooltip waits for the first snapshot, since state_shown is still
    // false.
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
    // Before the first snapshot last_snapshot is only the empty default, so the tooltip is left
    // alone.
    if (state_shown)
        setToolTip(tooltip_text(last_snapshot));
}

QIcon SystemTray::state_icon(TrayState state)
{
    const QIcon base = tray_icon();
    QIcon icon;
    // Six sizes so that each tray can pick the one nearest its own; all six are painted again on
    // each call.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(badged_pixmap(base, state, size));
    return icon;
}

void SystemTray::watch(std::function<TraySnapshot()> snapshot_source)
{
    source = std::move(snapshot_source);
    // The timer is made once: a second watch only replaces the source and does not start a second
    // timer.
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &SystemTray::refresh);
        timer->start(1000);
    }
    // Reads at once so the icon does not wait a second for its first state.
    refresh();
}

void SystemTray::refresh()
{
    if (source)
        apply(source());
}

void SystemTray::apply(const TraySnapshot& snapshot)
{
    const TrayState state = worst_state(snapshot);
    // Repainting six pixmaps is skipped unless this is the first snapshot or the worst state
    // changed.
    if (!state_shown || state != current_state)
        setIcon(state_icon(state));
    // One line per change, for whoever watches the program's output (the GUI drill).
    if (auto line = report_line(snapshot); line != last_report) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        last_report = std::move(line);
    }
    current_state = state;
    state_shown = true;
    last_snapshot = snapshot;
    // Set on every snapshot, because a name or a charge can change while the worst state stays the
    // same.
    setToolTip(tooltip_text(snapshot));

    // The tracker sees every snapshot, even where balloons cannot be shown, so its remembered
    // mains and countdown states stay current.
    const auto due = balloons.update(snapshot);
    if (!supportsMessages())
        return;
    // The platform shows one balloon at a time, and devices report a second or two
    // apart: news that comes while the last balloon is still up joins it. A
    // countdown that ended takes its line out of a balloon still up.
    constexpr int BALLOON_MS = 10000;
    // An invalid timer means no balloon has been shown yet; otherwise the balloon counts as up for
    // 10 seconds after it was shown.
    const bool up = balloon_shown.isValid() && balloon_shown.elapsed() < BALLOON_MS;
    if (!up)
        on_screen.clear();
    // Example: a balloon up with the countdown line (empty device identifier) and a snapshot with
    // no remaining seconds; the balloon is rebuilt even though nothing new is due.
    const bool countdown_ended = !snapshot.remaining_seconds
        && std::any_of(on_screen.begin(), on_screen.end(), [](const TrayBalloon& b) { return b.device_id.empty(); });
    if (due.empty() && !countdown_ended)
        return;
    on_screen = merge_balloons(std::move(on_screen), due, snapshot.remaining_seconds.has_value());
    if (on_screen.empty())
        return; // nothing left to tell: the balloon up times out by itself
    // Restarts the 10-second window, so news arriving within it joins this balloon.
    balloon_shown.start();
    const TrayBalloon shown = combined_balloon(on_screen);
    showMessage(shown.title, shown.text, shown.critical ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                BALLOON_MS);
}

bool SystemTray::event(QEvent* event)
{
    // Language changes are consumed here and not passed to the base class.
    if (event->type() == LANGUAGE_EVENT) {
        retranslate();
        event->accept();
        return true;
    }
    return QSystemTrayIcon::event(event);
}

void SystemTray::show()
{
    // A two-second start-up notice, only where the platform shows messages.
    if (supportsMessages())
        showMessage(QStringLiteral("Tessivar"), QStringLiteral("程序已最小化到系统托盘"), QSystemTrayIcon::Information, 2000);
    QSystemTrayIcon::show();
}

void SystemTray::on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason)
{
    // Only a single or double click shows the window; the context-menu and middle clicks do
    // nothing here.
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
    // The window closes first, then the icon goes, then the event loop ends with status 0.
    main_window->close();
    hide();
    QApplication::exit(0);
}

} // namespace tessivar::gui
