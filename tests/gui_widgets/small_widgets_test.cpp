// The progress bar, the grid table and the device list row.
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "gui/component/device_list_item.h"
#include "gui/component/grid_table.h"
#include "gui/component/progress_bar.h"
#include "widget_probe.h"

namespace tessivar::gui {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// given is what set_data receives; bar is the integer the QProgressBar must hold; label is the
// expected percentage text.
struct PercentCase {
    DisplayNumber given;
    int bar;
    const char* label;
};

TEST(ProgressBar, ClampsToPercentAndPrintsAsGiven)
{
    // The bar keeps 0 to 100 and drops the fraction (45.6 gives 45, 99.99 gives 99, 0.5 gives 0).
    // NaN gives 0 and infinity gives 100. The label prints the number as given ("85.0 %", "80 %"),
    // except where clamping changes it: 123.4 prints "100 %" and -5 prints "0 %".
    const PercentCase cases[] = {
        {123.4, 100, "100 %"}, {45.6, 45, "45.6 %"}, {85.0, 85, "85.0 %"}, {80, 80, "80 %"},
        {0.5, 0, "0.5 %"},     {100.0, 100, "100 %"}, {0.0, 0, "0 %"},      {-5, 0, "0 %"},
        {kNaN, 0, "0 %"},      {kInf, 100, "100 %"}, {-kInf, 0, "0 %"},    {99.99, 99, "99.99 %"},
    };
    ProgressBar progress("Battery");
    // Before the first set_data the label already reads "80 %".
    EXPECT_EQ(progress.percent_label()->text(), "80 %");
    for (const PercentCase& c : cases) {
        SCOPED_TRACE(c.label);
        progress.set_data("Battery", c.given);
        EXPECT_EQ(progress.bar()->value(), c.bar);
        EXPECT_EQ(progress.percent_label()->text(), c.label);
        EXPECT_EQ(progress.title_label()->text(), "Battery:");
    }
    // An empty title still gets its colon. The bar's own text stays hidden because the separate
    // label shows the percentage.
    progress.set_data("", 50);
    EXPECT_EQ(progress.title_label()->text(), ":");
    EXPECT_FALSE(progress.bar()->isTextVisible());
}

TEST(ProgressBar, AFullBarIsGreenToItsEnd)
{
    ProgressBar progress("电池容量");
    progress.set_data("电池容量", 123.4);
    progress.resize(400, 24);
    progress.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&progress));
    // 123.4 is clamped to a full bar, so a pixel 3 px inside its right end must be green. At 0 the
    // same bar's left end shows only the #eeeeee groove.
    const QImage image = progress.grab().toImage();
    const QRect bar = progress.bar()->geometry();
    const QColor near_end = image.pixelColor(bar.right() - 3, bar.center().y());
    EXPECT_TRUE(near_end.green() > 150 && near_end.red() < 120) << near_end.name().toStdString();
    progress.set_data("电池容量", 0);
    const QColor empty = progress.grab().toImage().pixelColor(bar.left() + 3, bar.center().y());
    EXPECT_EQ(empty, QColor("#eeeeee"));
}

TEST(GridTable, FontFollowsRowHeightWithinSixToTwentyFourPoints)
{
    struct {
        int table_height;  // three rows share it (less the frame)
        // Worked numbers: 30 px gives rows of 10 and 0.4 x 10 = 4, raised to 6. 150 gives rows of
        // 50 and 20 pt. 300 gives rows of 100 and 40, capped at 24.
        int points;        // 0: 0.4 x the row height
    } const cases[] = {{30, 6}, {3, 6}, {150, 0}, {300, 24}, {3000, 24}};
    GridTable table(3, 4);
    table.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table_height);
        table.resize(400, c.table_height);
        QCoreApplication::processEvents();
        // The frame takes a few pixels, so the row height may differ from a third of the table
        // height by up to 2.
        EXPECT_NEAR(table.rowHeight(0), c.table_height / 3, 2);
        EXPECT_EQ(table.font().pointSize(), c.points ? c.points : int(0.4 * table.rowHeight(0)));
    }
}

// The device page's battery grid, in both languages: long names beside short
// values. Equal columns cut "Battery runtime remaining" to "Battery ..."; the
// grid must show every text whole, at its row-height font where the width
// allows and at a smaller one where it does not.
TEST(GridTable, EveryTextShowsWholeInItsColumn)
{
    const QList<QVariantList> english = {{"Battery voltage", "396.7 V", "Battery current", "-19.7 A"},
                                         {"Battery temperature", "29.0 °C", "Battery charge", "100 %"},
                                         {"Battery runtime remaining", "117 min"}};
    const QList<QVariantList> chinese = {{"电池电压", "396.7 V", "电池电流", "-19.7 A"},
                                         {"电池温度", "29.0 °C", "电池容量", "100 %"},
                                         {"电池剩余时间", "117 min"}};
    struct {
        const QList<QVariantList>* rows;
        int width;
        bool row_height_font;  // wide enough for the font the row height asks for
    } const cases[] = {{&english, 900, true}, {&english, 300, false}, {&chinese, 500, true}, {&chinese, 220, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        GridTable table(3, 4);
        table.resize(c.width, 90);
        table.show();
        table.set_data(*c.rows);
        QCoreApplication::processEvents();
        const QFontMetrics metrics(table.font());
        int total = 0;
        for (int column = 0; column < 4; ++column) {
            total += table.columnWidth(column);
            for (int row = 0; row < 3; ++row) {
                const QString text = table.item(row, column)->text();
                // Each text's advance plus the cell padding must fit its column, in whatever font
                // the grid chose.
                EXPECT_LE(metrics.horizontalAdvance(text) + table.cell_padding(), table.columnWidth(column))
                    << text.toStdString() << " at " << table.font().pointSize() << " pt";
            }
        }
        EXPECT_EQ(total, table.viewport()->width());  // the columns fill the grid, no more
        // This recomputes the row-height font, 0.4 x row height clamped to 6 to 24 pt, to check
        // whether the grid kept it or shrank below it.
        const int row_font = std::clamp(int(0.4 * table.rowHeight(0)), 6, 24);
        EXPECT_EQ(table.font().pointSize() == row_font, c.row_height_font) << table.font().pointSize();
    }
}

TEST(GridTable, CellsStartShadedAndReadOnlyAndTakeWhatTheRowsReach)
{
    GridTable table(3, 4);
    for (int column = 0; column < 4; ++column) {
        QTableWidgetItem* cell = table.item(0, column);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(), "");
        // Even columns, the name columns, get a translucent grey. Odd columns, the value columns,
        // are white.
        EXPECT_EQ(cell->background().color(), column % 2 == 0 ? QColor(221, 221, 221, 50) : QColor("#ffffff"));
        EXPECT_EQ(cell->foreground().color(), QColor("#333333"));
    }
    EXPECT_EQ(table.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table.selectionMode(), QAbstractItemView::NoSelection);

    // set_data writes only the cells its rows reach. The second call leaves "50.05" from the first
    // and drops the fourth row and the fifth value. Numbers print as given: 229 as "229", 50.05 as
    // "50.05".
    table.set_data({{"Input", 229, "Output", 230.0}, {"Frequency", 50.05}, {}, {"ignored"}});
    table.set_data({{"Input", 229.5, "Output", "230.5", "ignored"}, {"频率"}});
    const char* expected[3][4] = {
        {"Input", "229.5", "Output", "230.5"}, {"频率", "50.05", "", ""}, {"", "", "", ""}};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(table.item(row, column)->text(), QString::fromUtf8(expected[row][column])) << row << column;

    // A 0 x 0 grid must still take a resize and data without any cell to fill.
    GridTable empty(0, 0);  // a grid of nothing resizes and takes data
    empty.resize(100, 100);
    empty.show();
    empty.set_data({{1, 2}});
}

TEST(DeviceListItem, DotIsRedAtStartBlackWhenStillOfflineGreenWhenOnline)
{
    struct {
        bool online_at_start;
        std::vector<bool> refreshes;
        const char* style;
        QColor dot;
    } const cases[] = {
        {false, {}, DeviceListItem::OFFLINE_AT_START_STYLE, QColor("#F44336")},
        {false, {false}, DeviceListItem::OFFLINE_STYLE, QColor("#000000")},
        {false, {true}, DeviceListItem::ONLINE_STYLE, QColor("#4CAF50")},
        {true, {}, DeviceListItem::ONLINE_STYLE, QColor("#4CAF50")},
        {true, {false}, DeviceListItem::OFFLINE_STYLE, QColor("#000000")},
        {true, {false, true}, DeviceListItem::ONLINE_STYLE, QColor("#4CAF50")},
    };
    for (const auto& c : cases) {
        DeviceListItem item("UPS 机房", c.online_at_start);
        for (bool online : c.refreshes)
            item.setOnline(online);
        EXPECT_EQ(item.status_dot()->styleSheet(), c.style);
        EXPECT_EQ(item.status_dot()->size(), QSize(10, 10));
        EXPECT_EQ(item.name_label()->text(), "UPS 机房");
        item.resize(200, 24);
        item.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&item));
        const QImage image = item.grab().toImage();
        // The dot is 10 x 10 at x 8, so sampling its centre reads the style's colour.
        EXPECT_EQ(image.pixelColor(item.status_dot()->geometry().center()), c.dot) << c.style;
        EXPECT_EQ(item.status_dot()->geometry().left(), 8);
    }
}

} // namespace
} // namespace tessivar::gui
