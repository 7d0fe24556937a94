#pragma once

// Every recorded occurrence and clearance, newest first. Each tick reads the
// number of records and only the records of the page shown, so a history of
// millions of records costs the window no more than a short one.

#include <QTimer>
#include <QWidget>

namespace tessivar {
class DataMonitor;
}

namespace tessivar::gui {

class AlarmWindow;

class HistoryRecordPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int REFRESH_MS = 1000;

    explicit HistoryRecordPage(DataMonitor& data_monitor, QWidget* parent = nullptr);

    void refreshAlarms();
    AlarmWindow* alarm_window() const { return window; }
    const QTimer& refresh_timer() const { return timer; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    DataMonitor& data_monitor;
    AlarmWindow* window = nullptr;
    QTimer timer;
};

} // namespace tessivar::gui
