/*
 * Shows a device's alarms in a three-column table whose cells take a colour from the alarm level.
 * set_data compares the incoming list with the table through shows and rebuilds only when the
 * count, a text or a colour differs. apply_row_style sizes rows, fonts and columns from the
 * viewport. It runs from the constructor, after each rebuild and on each resize, so table_ must
 * exist before it is called.
 */
#include "gui/component/alarm_list.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "gui/gui_text.h"

namespace tessivar::gui {

namespace {

// Number, event, time of one row.
std::array<QString, 3> row_cells(int row, const AlarmEntry& alarm)
{
    // The number is 1-based and the event text is looked up through qtr from the alarm's name key.
    // set_data and shows both build their cells here, so the comparison uses the same texts as the
    // rebuild.
    return {QString::number(row + 1), qtr(alarm.strNameKey.toStdString()), alarm_time_text(alarm.time)};
}

} // namespace

AlarmList::AlarmList(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    table_ = new QTableWidget(0, 3, this);
    table_->setShowGrid(false);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setStyleSheet(QStringLiteral(
        "QTableWidget { border: none; }"
        "QTableWidget::item { border-bottom: 2px dashed #f1f1f1; border-left: none; border-right: none;"
        " padding-left: 10px; }"
        "QHeaderView { border: none; }"
        "QHeaderView::section { background-color: #f1f1f1; color: #333333; padding-left: 16px; border: none; }"));
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setFocusPolicy(Qt::NoFocus);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(table_);
    // Headers are set here as well as on a language change, so a new list shows them before any
    // retranslation.
    retranslateUi();
    apply_row_style();
}

QString AlarmList::level_colour(int level)
{
    // One colour for 4 and above, another for exactly 3, and a third for every other level,
    // including 0 and negative levels.
    if (level >= 4)
        return QStringLiteral("#ff4d4f");
    if (level == 3)
        return QStringLiteral("#faad14");
    return QStringLiteral("#52c41a");
}

void AlarmList::set_data(const QList<AlarmEntry>& alarms)
{
    if (shows(alarms))
        return; // the page refreshes every second; rebuilding the same rows only repaints them
    // Clearing to zero rows first drops every old item before the new row count is set.
    table_->setRowCount(0);
    table_->setRowCount(alarms.size());
    for (int row = 0; row < alarms.size(); ++row) {
        const AlarmEntry& alarm = alarms.at(row);
        const QColor colour(level_colour(alarm.level));
        const std::array<QString, 3> cells = row_cells(row, alarm);
        for (int column = 0; column < 3; ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            item->setForeground(colour);
            item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            table_->setItem(row, column, item);
        }
    }
    apply_row_style();
    table_->viewport()->update();
}

bool AlarmList::shows(const QList<AlarmEntry>& alarms) const
{
    // A different count forces a rebuild without looking at any cell; an empty list against an
    // empty table counts as already shown.
    if (table_->rowCount() != alarms.size())
        return false;
    for (int row = 0; row < alarms.size(); ++row) {
        const AlarmEntry& alarm = alarms.at(row);
        const std::array<QString, 3> cells = row_cells(row, alarm);
        for (int column = 0; column < 3; ++column) {
            const QTableWidgetItem* item = table_->item(row, column);
            if (!item || item->text() != cells[column] ||
                item->foreground().color() != QColor(level_colour(alarm.level)))
                return false;
        }
    }
    return true;
}

void AlarmList::retranslateUi()
{
    table_->setHorizontalHeaderLabels({qtr("strSeqId"), qtr("strEvent"), qtr("strDateTime")});
}

void AlarmList::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    apply_row_style();
}

// Four rows fill the view; the text grows with the row. Columns split 2 : 4 : 4.
void AlarmList::apply_row_style()
{
    const int rows = table_->rowCount();
    // With a viewport 200 px high, each row is 50 px, the cell font 12 pt and the header 13 pt. An
    // empty table falls back to 20, which gives 6 pt and 7 pt.
    const int row_height = rows > 0 ? table_->viewport()->height() / 4 : 20;
    const int points = std::max(6, row_height / 4);
    QFont cell_font = table_->font();
    cell_font.setPointSize(points);
    for (int row = 0; row < rows; ++row) {
        table_->setRowHeight(row, std::max(1, row_height));
        for (int column = 0; column < 3; ++column)
            if (QTableWidgetItem* item = table_->item(row, column))
                item->setFont(cell_font);
    }
    QFont header_font = table_->horizontalHeader()->font();
    header_font.setPointSize(std::max(7, points + 1));
    table_->horizontalHeader()->setFont(header_font);
    const int width = table_->viewport()->width();
    const int shares[] = {2, 4, 4};
    for (int column = 0; column < 3; ++column)
        table_->setColumnWidth(column, width * shares[column] / 10);
}

} // namespace tessivar::gui
