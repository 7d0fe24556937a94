/*
 * A flat Qt table model over one page of AlarmEntry rows, with four columns whose header texts are
 * translated from kHeaderKeys. The owner replaces the page through updateAlarms. That call also
 * records the page number and size, so that column 0 can number rows across pages. retranslateUi
 * rebuilds the headers after a language change. Only DisplayRole is answered.
 */
#include "gui/comps/alarm_table_model.h"

#include "gui/gui_text.h"

namespace tessivar::gui {

namespace {

const char* const kHeaderKeys[] = {"strSeqId", "strDeviceName", "strEvent", "strDateTime"};

} // namespace

QString alarm_event_text(const AlarmEntry& alarm)
{
    QString text = qtr(alarm.strNameKey.toStdString());
    // Only a history clearance (sts 0) gets the suffix. A current alarm (no sts) or an occurrence
    // (sts 1) shows just the translated name.
    if (alarm.sts && *alarm.sts == 0)
        text += QLatin1Char('-') + qtr("strDisappear");
    return text;
}

AlarmTableModel::AlarmTableModel(QObject* parent) : QAbstractTableModel(parent)
{
    for (const char* key : kHeaderKeys)
        headers.append(qtr(key));
}

int AlarmTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : alarms.size();
}

int AlarmTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : headers.size();
}

QVariant AlarmTableModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= alarms.size())
        return {};
    const AlarmEntry& alarm = alarms.at(index.row());
    switch (index.column()) {
    case 0:
        // Numbering across pages: on page 3 with size 10, row 4 shows (3-1)*10+4+1 = 25. The long
        // long keeps the product from overflowing int.
        return QString::number(static_cast<long long>(current_page_ - 1) * page_size_ + index.row() + 1);
    case 1:
        return alarm.name;
    case 2:
        return alarm_event_text(alarm);
    case 3:
        return alarm_time_text(alarm.time);
    default:
        return {};
    }
}

QVariant AlarmTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= headers.size())
        return {};
    return headers.at(section);
}

void AlarmTableModel::updateAlarms(const QList<AlarmEntry>& page, int page_number, int size)
{
    beginResetModel();
    alarms = page;
    current_page_ = page_number;
    page_size_ = size;
    endResetModel();
}

void AlarmTableModel::retranslateUi()
{
    headers.clear();
    for (const char* key : kHeaderKeys)
        headers.append(qtr(key));
    emit layoutChanged();
    emit headerDataChanged(Qt::Horizontal, 0, headers.size() - 1);
}

} // namespace tessivar::gui
