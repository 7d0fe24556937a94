#include "gui/component/grid_table.h"

#include <algorithm>
#include <memory>

#include <QHeaderView>
#include <QResizeEvent>

#include "gui/component/display_number.h"

namespace tessivar::gui {

GridTable::GridTable(int rows, int columns, QWidget* parent) : QTableWidget(std::max(0, rows), std::max(0, columns), parent)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    horizontalHeader()->setVisible(false);
    verticalHeader()->setVisible(false);
    horizontalHeader()->setMinimumSectionSize(0);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setDefaultSectionSize(1);
    verticalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setContentsMargins(0, 0, 0, 0);
    viewport()->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumHeight(1);
    setMaximumHeight(10000);

    const QColor label_background(221, 221, 221, 50);
    const QColor value_background("#ffffff");
    for (int row = 0; row < rowCount(); ++row) {
        for (int column = 0; column < columnCount(); ++column) {
            auto item = std::make_unique<QTableWidgetItem>(QString());
            item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            item->setForeground(QColor("#333333"));
            item->setBackground(column % 2 == 0 ? label_background : value_background);
            setItem(row, column, item.release());  // the table owns its items
        }
    }
}

QString GridTable::cell_text(const QVariant& value)
{
    DisplayNumber number;
    if (value.type() != QVariant::String && DisplayNumber::from_variant(value, number))
        return number.text();
    return value.toString();
}

void GridTable::set_data(const QList<QVariantList>& rows)
{
    const int row_limit = std::min(rowCount(), static_cast<int>(rows.size()));
    for (int row = 0; row < row_limit; ++row) {
        const QVariantList& values = rows[row];
        const int column_limit = std::min(columnCount(), static_cast<int>(values.size()));
        for (int column = 0; column < column_limit; ++column)
            item(row, column)->setText(cell_text(values[column]));
    }
}

void GridTable::resizeEvent(QResizeEvent* event)
{
    QTableWidget::resizeEvent(event);
    if (rowCount() == 0)
        return;
    QFont table_font = font();
    table_font.setPointSize(std::clamp(static_cast<int>(0.4 * rowHeight(0)), MIN_FONT_POINTS, MAX_FONT_POINTS));
    setFont(table_font);
}

} // namespace tessivar::gui
