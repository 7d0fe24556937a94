#pragma once

// Page 2 of the main window: a menu on the left chooses between the current
// alarms and the alarm history, shown in a stack on the right.

#include <QWidget>

class QListWidget;
class QStackedWidget;

namespace tessivar {
class DataMonitor;
}

namespace tessivar::gui {

class CurrentAlarmPage;
class HistoryRecordPage;

class LogManagement : public QWidget {
    Q_OBJECT
public:
    explicit LogManagement(DataMonitor& data_monitor, QWidget* parent = nullptr);

    void retranslateUi();

    QListWidget* menu() const { return menu_; }
    QStackedWidget* stack() const { return stack_; }
    CurrentAlarmPage* current_alarm_page() const { return current_page; }
    HistoryRecordPage* history_page() const { return history; }

protected:
    bool event(QEvent* event) override;

private:
    CurrentAlarmPage* current_page = nullptr;
    HistoryRecordPage* history = nullptr;
    QListWidget* menu_ = nullptr;
    QStackedWidget* stack_ = nullptr;
};

} // namespace tessivar::gui
