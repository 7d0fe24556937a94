/*
 * Keeps a fixed grid of label and value cells whose rows share the widget's height and whose font
 * and column widths follow the texts and the width. The constructor creates one item per cell;
 * set_data writes texts through cell_text and, when any text changed, updates the minimum width
 * and calls fit_text. fit_text also runs on every resize: it picks the largest font whose
 * needed_widths fit the viewport, then hands out the spare or missing width. minimumSizeHint
 * reports the width measured at MIN_FONT_POINTS, so layouts do not shrink the grid below it.
 */
#include "gui/component/grid_table.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <QFontMetrics>
#include <QHeaderView>
#include <QResizeEvent>
#include <QStyle>

#include "gui/component/display_number.h"

namespace tessivar::gui {

// Negative row or column counts become an empty grid; fit_text then returns at once.
GridTable::GridTable(int rows, int columns, QWidget* parent) : QTableWidget(std::max(0, rows), std::max(0, columns), parent)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    horizontalHeader()->setVisible(false);
    verticalHeader()->setVisible(false);
    horizontalHeader()->setMinimumSectionSize(0);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed); // fit_text() sets the widths
    verticalHeader()->setMinimumSectionSize(0);
    // A default height of 1 and a zero minimum let Stretch split any height evenly, so very short
    // tables still lay out.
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
            // Even columns are the label columns (translucent grey), odd ones the value columns
            // (white).
            item->setBackground(column % 2 == 0 ? label_background : value_background);
            setItem(row, column, item.release());  // the table owns its items
        }
    }
}

QString GridTable::cell_text(const QVariant& value)
{
    DisplayNumber number;
    // Strings are never reparsed, so "229.50" stays as written; other variants that DisplayNumber
    // cannot read fall back to toString.
    if (value.type() != QVariant::String && DisplayNumber::from_variant(value, number))
        return number.text();
    return value.toString();
}

void GridTable::set_data(const QList<QVariantList>& rows)
{
    bool changed = false;
    const int row_limit = std::min(rowCount(), static_cast<int>(rows.size()));
    for (int row = 0; row < row_limit; ++row) {
        const QVariantList& values = rows[row];
        const int column_limit = std::min(columnCount(), static_cast<int>(values.size()));
        for (int column = 0; column < column_limit; ++column) {
            const QString text = cell_text(values[column]);
            // Only differing cells are touched, so an identical update sets no texts.
            if (item(row, column)->text() != text) {
                item(row, column)->setText(text);
                changed = true;
            }
        }
    }
    // With no text changed the widths and font stay valid, so the measuring below is skipped.
    if (!changed)
        return;
    QFont smallest = font();
    smallest.setPointSize(MIN_FONT_POINTS);
    const std::vector<int> widths = needed_widths(smallest);
    // The minimum covers the frame on both sides plus every column at the smallest font.
    int width = 2 * frameWidth();
    for (int column_width : widths)
        width += column_width;
    // updateGeometry only when the figure moves, so the layout asks minimumSizeHint again just
    // then.
    if (width != minimum_width) {
        minimum_width = width;
        updateGeometry();
    }
    fit_text();
}

QSize GridTable::minimumSizeHint() const
{
    return {std::max(minimum_width, QTableWidget::minimumSizeHint().width()), QTableWidget::minimumSizeHint().height()};
}

std::vector<int> GridTable::needed_widths(const QFont& font) const
{
    const QFontMetrics metrics(font);
    const int padding = cell_padding();
    std::vector<int> widths(static_cast<std::size_t>(columnCount()), 0);
    for (int column = 0; column < columnCount(); ++column) {
        for (int row = 0; row < rowCount(); ++row) {
            const QString text = item(row, column)->text();
            // Empty cells add nothing, so a column of empty cells needs width 0.
            if (!text.isEmpty())
                widths[static_cast<std::size_t>(column)] =
                    std::max(widths[static_cast<std::size_t>(column)], metrics.horizontalAdvance(text) + padding);
        }
    }
    return widths;
}

int GridTable::cell_padding() const
{
    // The view draws a cell's text inside the focus-frame margin plus one pixel on
    // each side; one more pixel for the grid line and two to spare.
    return 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 3;
}

void GridTable::resizeEvent(QResizeEvent* event)
{
    // The base handler runs first so that viewport()->width() already reflects the new size.
    QTableWidget::resizeEvent(event);
    fit_text();
}

void GridTable::fit_text()
{
    const int rows = rowCount();
    const int columns = columnCount();
    if (rows == 0 || columns == 0)
        return;
    const int available = viewport()->width();
    QFont table_font = font();
    std::vector<int> needed;
    int total = 0;
    // The starting size is 40 % of the row height within 6 … 24 points: rows 40 px high start at
    // 16 pt, rows 100 px high at 24. The loop steps down one point at a time and stops at
    // MIN_FONT_POINTS even if the texts still do not fit.
    int points = std::clamp(static_cast<int>(0.4 * rowHeight(0)), MIN_FONT_POINTS, MAX_FONT_POINTS);
    for (;; --points) {
        table_font.setPointSize(points);
        needed = needed_widths(table_font);
        total = 0;
        for (int width : needed)
            total += width;
        if (total <= available || points == MIN_FONT_POINTS)
            break;
    }
    // setFont only on a real change, so repeated resizes at one size do not reset the font.
    if (font() != table_font)
        setFont(table_font);

    // What is left over goes to every column alike; a grid too narrow even for
    // the smallest font shrinks its columns in proportion.
    int used = 0;
    for (int column = 0; column < columns; ++column) {
        const int need = needed[static_cast<std::size_t>(column)];
        // Example: 300 px available, needs 100 + 80 + 60 = 240, so each column gets 20 more. When
        // the needs exceed the width, each gets need × available / total, with the product in long
        // long so it cannot overflow int.
        int width = total <= available ? need + (available - total) / columns
                                       : (total > 0 ? static_cast<int>(static_cast<long long>(need) * available / total)
                                                    : available / columns);
        if (column == columns - 1)
            width = std::max(0, available - used); // the last column takes the rounding
        setColumnWidth(column, width);
        used += width;
    }
}

} // namespace tessivar::gui
