#pragma once

// The current alarms of one device in a compact table: number, event and time,
// each row in its level's colour; four rows fill the view.

#include <QList>
#include <QWidget>

#include "gui/comps/alarm_entry.h"

class QTableWidget;

namespace tessivar::gui {

class AlarmList : public QWidget {
    Q_OBJECT
public:
    explicit AlarmList(QWidget* parent = nullptr);

    // Newest first, as the data monitor hands them out.
    void set_data(const QList<AlarmEntry>& alarms);
    void retranslateUi();

    // "#ff4d4f" for 4 and above, "#faad14" for 3, "#52c41a" below.
    static QString level_colour(int level);

    QTableWidget* table() const { return table_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Whether the table already shows these alarms, texts and colours alike.
    bool shows(const QList<AlarmEntry>& alarms) const;
    void apply_row_style();

    QTableWidget* table_ = nullptr;
};

} // namespace tessivar::gui
