#pragma once

// One alarm as the alarm tables show it: a current alarm (no state) or a
// history record (occurred or cleared).

#include <QDateTime>
#include <QString>

#include <optional>

#include "data_monitor.h"

namespace tessivar::gui {

struct AlarmEntry {
    QString name;          // the device's name
    QString device_id;
    QString strNameKey;    // translated when shown
    int level = 0;
    std::optional<int> sts; // history only: 1 occurred, 0 cleared
    QDateTime time;         // invalid when the record has none

    static AlarmEntry from(const CurrentAlarm& alarm);
    static AlarmEntry from(const HistoryAlarm& alarm);
};

QList<AlarmEntry> alarm_entries(const std::vector<CurrentAlarm>& alarms);
QList<AlarmEntry> alarm_entries(const std::vector<HistoryAlarm>& alarms);

// YYYY-MM-DD HH:MM:SS on a 24-hour clock, empty for an invalid time.
QString alarm_time_text(const QDateTime& time);

} // namespace tessivar::gui
