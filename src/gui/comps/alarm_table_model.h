#pragma once

// The rows of one page of alarms: sequence number (counting across pages),
// device name, event text and time.

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

#include "gui/comps/alarm_entry.h"

namespace tessivar::gui {

class AlarmTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit AlarmTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void updateAlarms(const QList<AlarmEntry>& page, int page_number, int page_size);
    void retranslateUi();

    int current_page() const { return current_page_; }
    int page_size() const { return page_size_; }

private:
    QList<AlarmEntry> alarms;
    QStringList headers;
    int current_page_ = 1;
    int page_size_ = 10;
};

// The event text of an alarm: its translated name, and for a clearance "-" and
// the translation of "strDisappear", without blanks.
QString alarm_event_text(const AlarmEntry& alarm);

} // namespace tessivar::gui
