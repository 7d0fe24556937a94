#include "gui/pages/history_record_page.h"

#include <QVBoxLayout>

#include <cstdio>
#include <exception>

#include "data_monitor.h"
#include "gui/comps/alarm_window.h"

namespace tessivar::gui {

HistoryRecordPage::HistoryRecordPage(DataMonitor& data_monitor, QWidget* parent)
    : QWidget(parent), data_monitor(data_monitor)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    window = new AlarmWindow(this);
    window->set_page_source([this](long long offset, int limit) {
        try {
            return alarm_entries(this->data_monitor.get_alarm_history(std::nullopt, offset, limit));
        } catch (const std::exception& error) {
            // The history cannot be read now (locked, damaged): an empty page; the next tick tries again.
            std::printf("alarm history page: %s\n", error.what());
            return QList<AlarmEntry>();
        }
    });
    layout->addWidget(window);
    timer.setInterval(REFRESH_MS);
    connect(&timer, &QTimer::timeout, this, &HistoryRecordPage::refreshAlarms);
}

void HistoryRecordPage::refreshAlarms()
{
    long long total = 0;
    try {
        total = data_monitor.get_alarm_history_count();
    } catch (const std::exception& error) {
        std::printf("alarm history count: %s\n", error.what());
        return; // keep what is shown until the history answers again
    }
    window->updateTotal(total);
}

// Nobody sees the history while the page is hidden, so it is not read then.
void HistoryRecordPage::showEvent(QShowEvent* event)
{
    refreshAlarms();
    timer.start();
    QWidget::showEvent(event);
}

void HistoryRecordPage::hideEvent(QHideEvent* event)
{
    timer.stop();
    QWidget::hideEvent(event);
}

} // namespace tessivar::gui
