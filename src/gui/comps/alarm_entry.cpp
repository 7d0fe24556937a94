/*
 * Turns current alarms and history records into the AlarmEntry rows the alarm tables show, and
 * formats their times. Each from overload copies the strings into QString and carries the level
 * and time across. Only the history overload fills sts, from its record. The alarm_entries
 * overloads convert a whole vector, keeping its order.
 */
#include "gui/comps/alarm_entry.h"

namespace tessivar::gui {

namespace {

QDateTime to_qt(WallTime time)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // Integer division drops anything below a millisecond: 1'500'999 microseconds become 1'500 ms.
    return QDateTime::fromMSecsSinceEpoch(micros / 1000);
}

} // namespace

AlarmEntry AlarmEntry::from(const CurrentAlarm& alarm)
{
    return {QString::fromStdString(alarm.name), QString::fromStdString(alarm.device_id),
            QString::fromStdString(alarm.strNameKey), alarm.level, std::nullopt, to_qt(alarm.time)};
}

AlarmEntry AlarmEntry::from(const HistoryAlarm& alarm)
{
    return {QString::fromStdString(alarm.name), QString::fromStdString(alarm.record.device_id),
            QString::fromStdString(alarm.record.strNameKey), alarm.record.almLevel, alarm.record.sts,
            to_qt(alarm.record.time)};
}

QList<AlarmEntry> alarm_entries(const std::vector<CurrentAlarm>& alarms)
{
    QList<AlarmEntry> entries;
    entries.reserve(static_cast<int>(alarms.size()));
    for (const auto& alarm : alarms)
        entries.append(AlarmEntry::from(alarm));
    return entries;
}

QList<AlarmEntry> alarm_entries(const std::vector<HistoryAlarm>& alarms)
{
    QList<AlarmEntry> entries;
    entries.reserve(static_cast<int>(alarms.size()));
    for (const auto& alarm : alarms)
        entries.append(AlarmEntry::from(alarm));
    return entries;
}

QString alarm_time_text(const QDateTime& time)
{
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

} // namespace tessivar::gui
