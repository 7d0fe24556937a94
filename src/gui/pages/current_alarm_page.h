#pragma once

// The alarms active now, of every device, newest first; refreshed once a
// second while the page is shown.

#include <QTimer>
#include <QWidget>

namespace tessivar {
class DataMonitor;
}

namespace tessivar::gui {

class AlarmWindow;

class CurrentAlarmPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int REFRESH_MS = 1000;

    explicit CurrentAlarmPage(DataMonitor& data_monitor, QWidget* parent = nullptr);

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
