/*
 * Fills an AlarmWindow, which covers the whole page, with the current alarms of every device. A
 * timer repeats the refresh only while the page is visible: showEvent refreshes at once and starts
 * the timer, and hideEvent stops it.
 */
#include "gui/pages/current_alarm_page.h"

#include <QVBoxLayout>

#include "data_monitor.h"
#include "gui/comps/alarm_window.h"

namespace tessivar::gui {

CurrentAlarmPage::CurrentAlarmPage(DataMonitor& data_monitor, QWidget* parent)
    : QWidget(parent), data_monitor(data_monitor)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    window = new AlarmWindow(this);
    layout->addWidget(window);
    timer.setInterval(REFRESH_MS);
    connect(&timer, &QTimer::timeout, this, &CurrentAlarmPage::refreshAlarms);
}

void CurrentAlarmPage::refreshAlarms()
{
    window->updateAlarms(alarm_entries(data_monitor.get_all_alarms_sorted_by_time()));
}

void CurrentAlarmPage::showEvent(QShowEvent* event)
{
    // Refreshing before the timer starts means the page never shows the previous alarms for the
    // first second after it appears.
    refreshAlarms();
    timer.start();
    QWidget::showEvent(event);
}

void CurrentAlarmPage::hideEvent(QHideEvent* event)
{
    timer.stop();
    QWidget::hideEvent(event);
}

} // namespace tessivar::gui
