// The alarm tables: paging and numbering, event texts, a history of a million
// records read one page at a time, the per-device list's colours and rows, and
// the log page's menu across a language switch.

#include <functional>
#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "dialog_test_support.h"
#include "gui/comps/alarm_table_model.h"
#include "gui/comps/alarm_window.h"
#include "gui/component/alarm_list.h"
#include "gui/events.h"
#include "gui/pages/current_alarm_page.h"
#include "gui/pages/history_record_page.h"
#include "gui/pages/log_management.h"
#include "lang/language_manager.h"
#include "support/recording_runner.h"
#include "support/sealed_monitor_options.h"

using namespace tessivar;
using namespace tessivar::test;
using gui::AlarmEntry;
using gui::AlarmWindow;

namespace {

// Builds count current alarms for one device, all at level 4 with no status. The first is at
// 2026-01-02 03:04:05 and each next one is a second older, so the list is already newest first.
QList<AlarmEntry> records(int count)
{
    QList<AlarmEntry> list;
    const QDateTime start(QDate(2026, 1, 2), QTime(3, 4, 5));
    for (int i = 0; i < count; ++i)
        list.append({"UPS1", "0", "strAlmMainsFailure", 4, std::nullopt, start.addSecs(-i)});
    return list;
}

// Reads a cell's display text through the window's model, so it sees only the rows of the page
// being shown.
QString text(const AlarmWindow& window, int row, int column)
{
    return window.model()->data(window.model()->index(row, column)).toString();
}

} // namespace

// The steps share one window and run in order, so each starts from the state the step before left.
// The page count is the record count over the page size, rounded up: 25 records at 10 a page give
// 3 pages. Page 3 then holds 25 - 20 = 5 rows, and its first row is numbered 21 because numbers
// run on across pages. An empty window still reads 1/1 with both buttons off. A refresh to 3
// records while on page 2 of 2 leaves page 1 of 1.
TEST(AlarmWindow, PagesNumbersAndButtons)
{
    AlarmWindow window;
    // what names the step when a check fails; first_number is checked only when the page has rows.
    struct Step {
        const char* what;
        std::function<void()> act;
        QString label;
        bool prev_enabled;
        bool next_enabled;
        int rows;
        QString first_number;
    };
    const std::vector<Step> steps = {
        {"empty", [] {}, "1/1", false, false, 0, ""},
        {"25 records of 10", [&] { window.updateAlarms(records(25)); }, "1/3", false, true, 10, "1"},
        {"next", [&] { window.next_page(); }, "2/3", true, true, 10, "11"},
        {"next to the last", [&] { window.next_page(); }, "3/3", true, false, 5, "21"},
        {"next past the end does nothing", [&] { window.next_page(); }, "3/3", true, false, 5, "21"},
        {"a refresh with as many pages keeps the page", [&] { window.updateAlarms(records(22)); }, "3/3", true,
         false, 2, "21"},
        {"a page size change returns to page 1", [&] { window.page_size_box()->setValue(20); }, "1/2", false, true,
         20, "1"},
        {"next", [&] { window.next_page(); }, "2/2", true, false, 2, "21"},
        {"a shrunken list moves to its last page", [&] { window.updateAlarms(records(3)); }, "1/1", false, false, 3,
         "1"},
        {"empty again", [&] { window.updateAlarms({}); }, "1/1", false, false, 0, ""},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(window.page_label()->text(), step.label) << step.what;
        EXPECT_EQ(window.prev_button()->isEnabled(), step.prev_enabled) << step.what;
        EXPECT_EQ(window.next_button()->isEnabled(), step.next_enabled) << step.what;
        EXPECT_EQ(window.model()->rowCount(), step.rows) << step.what;
        if (step.rows > 0) {
            EXPECT_EQ(text(window, 0, 0), step.first_number) << step.what;
        }
    }
    // The steps leave the page size at 20, so setting 10 is a change and returns to page 1.
    // go_to_page then jumps straight to page 3 without passing page 2.
    window.updateAlarms(records(25));
    window.page_size_box()->setValue(10);
    window.go_to_page(3);
    QStringList numbers;
    for (int row = 0; row < window.model()->rowCount(); ++row)
        numbers.append(text(window, row, 0));
    // Numbers on a page are consecutive and start from the page's offset: (3 - 1) * 10 + 1 = 21,
    // up to 25.
    EXPECT_EQ(numbers, QStringList({"21", "22", "23", "24", "25"}));
}

// Column 2 adds the cleared suffix to the name only when the status is 0; status 1 and no status
// both show the bare name. Column 3 shows the time to the second, so the 789 milliseconds drop
// out, and it has no tooltip.
TEST(AlarmTableModel, EventTextsAndTimes)
{
    gui::AlarmTableModel model;
    const QDateTime when(QDate(2026, 3, 4), QTime(17, 5, 6, 789));
    model.updateAlarms({{"Office", "0", "strAlmMainsFailure", 4, 1, when},
                        {"Office", "0", "strAlmMainsFailure", 4, 0, when},
                        {"Office", "0", "strAlmMainsFailure", 4, std::nullopt, when}},
                       1, 10);
    // qtext resolves the key in the language set now, English here, so the expectations follow the
    // translation instead of fixed words.
    const QString name = qtext("strAlmMainsFailure");
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), name);
    EXPECT_EQ(model.data(model.index(1, 2)).toString(), name + "-" + qtext("strDisappear"));
    EXPECT_EQ(model.data(model.index(2, 2)).toString(), name) << "a current alarm never has the suffix";
    EXPECT_EQ(model.data(model.index(0, 3)).toString(), "2026-03-04 17:05:06");
    EXPECT_FALSE(model.data(model.index(0, 3), Qt::ToolTipRole).isValid());
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), qtext("strDeviceName"));
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
}

// A long history: the page reads the count and the page shown, and the first
// and the last page hold the right records with the right numbers. The file is
// written as a history from before the kept tallies, so opening it also upgrades
// it in place.
TEST(HistoryRecordPage, MillionRecordsFirstAndLastPage)
{
    DialogWorld world;
    TempDir dir("history-page");
    const auto path = dir / "alarm_history.db";
    {
        // The handle is closed when this block ends, so the file is fully written and released
        // before the monitor opens it.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
        // Record i (from 1) at 2020-01-01 00:00:00 plus i seconds; odd ones occurred, even ones cleared.
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE alarm_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "device_id TEXT NOT NULL, sts INTEGER NOT NULL, almLevel INTEGER NOT NULL, "
                               "strNameKey TEXT NOT NULL, time DATETIME DEFAULT CURRENT_TIMESTAMP);"
                               "BEGIN;"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                               "INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) "
                               "SELECT '0', i % 2, 4, 'strAlmMainsFailure', "
                               "printf('2020-01-%02d %02d:%02d:%02d', 1 + i / 86400, i / 3600 % 24, i / 60 % 60, i % 60) FROM n;"
                               "COMMIT;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // The monitor opens the old-style file in place; a count of 1,000,000 shows the upgrade kept
    // every record.
    DataMonitor monitor(world.devices(), test::sealed_monitor_options(dir.path(), path));
    ASSERT_EQ(monitor.get_alarm_history_count(), 1'000'000) << "upgraded without losing a record";

    // The page is shown so that its refresh timer runs, which it does only while visible, and its
    // window reads the first page.
    gui::HistoryRecordPage page(monitor);
    page.resize(900, 500);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_TRUE(page.refresh_timer().isActive());
    AlarmWindow& window = *page.alarm_window();
    // 1,000,000 records at 10 a page give 100000 pages.
    EXPECT_EQ(window.page_label()->text(), "1/100000");
    ASSERT_EQ(window.model()->rowCount(), 10);
    EXPECT_EQ(text(window, 0, 0), "1");
    // The newest record is i = 1,000,000. That is 11 whole days (950400 s), leaving 49600 s, which
    // is 13 h 46 min 40 s. Being even, it was cleared, hence the suffix checked next.
    EXPECT_EQ(text(window, 0, 3), "2020-01-12 13:46:40") << "the newest record first";
    EXPECT_EQ(text(window, 0, 2), qtext("strAlmMainsFailure") + "-" + qtext("strDisappear"));
    // Row 9 is nine records older, i = 999,991, at 13:46:31.
    EXPECT_EQ(text(window, 9, 3), "2020-01-12 13:46:31");

    // The last page holds numbers 999991 to 1000000, which are records i = 10 down to 1, so its
    // first row is ten seconds past midnight.
    window.go_to_page(100000);
    EXPECT_EQ(window.page_label()->text(), "100000/100000");
    ASSERT_EQ(window.model()->rowCount(), 10);
    EXPECT_EQ(text(window, 0, 0), "999991");
    EXPECT_EQ(text(window, 0, 3), "2020-01-01 00:00:10");
    EXPECT_EQ(text(window, 9, 0), "1000000");
    EXPECT_EQ(text(window, 9, 3), "2020-01-01 00:00:01") << "the oldest record last";
    EXPECT_FALSE(window.next_button()->isEnabled());

    page.refreshAlarms(); // a tick keeps the page a person is reading
    EXPECT_EQ(window.current_page(), 100000);
    page.hide();
    EXPECT_FALSE(page.refresh_timer().isActive()) << "the history is not read while hidden";
}

// Levels 2 and 0 show green, 3 amber, and 4 and 7 red, in all three columns; column 0 numbers rows
// from 1.
TEST(AlarmList, LevelColoursRowsAndNumbers)
{
    gui::AlarmList list;
    list.resize(400, 200);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    QList<AlarmEntry> alarms;
    for (int level : {2, 3, 4, 7, 0})
        alarms.append({"UPS1", "0", "strAlmMainsFailure", level, std::nullopt, QDateTime(QDate(2026, 1, 1), QTime(1, 2, 3))});
    list.set_data(alarms);
    QTableWidget* table = list.table();
    ASSERT_EQ(table->rowCount(), 5);
    const char* colours[] = {"#52c41a", "#faad14", "#ff4d4f", "#ff4d4f", "#52c41a"};
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(table->item(row, 0)->text(), QString::number(row + 1));
        for (int column = 0; column < 3; ++column)
            EXPECT_EQ(table->item(row, column)->foreground().color(), QColor(colours[row])) << row << column;
    }
    EXPECT_EQ(table->item(0, 2)->text(), "2026-01-01 01:02:03");
    // Four rows fill the view; the fifth lies below it.
    const int viewport_height = table->viewport()->height();
    // Each row is the viewport height divided by 4, rounded down, so four rows never overflow and
    // the fifth starts at most 3 pixels above the bottom. For example, a 170-pixel view gives rows
    // of 42 and a fifth row at 168, which is at least 167.
    EXPECT_EQ(table->rowHeight(0), viewport_height / 4);
    EXPECT_GE(table->rowViewportPosition(4), viewport_height - 3);
    EXPECT_EQ(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // An empty list clears every row of the table.
    list.set_data({});
    EXPECT_EQ(table->rowCount(), 0);
}

// The device page hands the list its alarms every second and the list keeps
// rows it already shows; a change of level or time alone must still show.
TEST(AlarmList, ARefreshShowsAChangedLevelOrTime)
{
    gui::AlarmList list;
    const QDateTime first(QDate(2026, 1, 1), QTime(1, 2, 3));
    AlarmEntry alarm{"UPS1", "0", "strAlmMainsFailure", 2, std::nullopt, first};
    list.set_data({alarm});
    // A second identical call checks that refreshing an unchanged row keeps its level's colour.
    list.set_data({alarm});
    EXPECT_EQ(list.table()->item(0, 1)->foreground().color(), QColor("#52c41a"));
    // Only the level changes here, so the kept row must recolour from green to red.
    alarm.level = 4;
    list.set_data({alarm});
    EXPECT_EQ(list.table()->item(0, 1)->foreground().color(), QColor("#ff4d4f"));
    // Then only the time moves, by a minute. The row count staying at 1 shows the row was updated
    // in place, not added.
    alarm.time = first.addSecs(60);
    list.set_data({alarm});
    EXPECT_EQ(list.table()->item(0, 2)->text(), "2026-01-01 01:03:03");
    EXPECT_EQ(list.table()->rowCount(), 1);
}

// Showing the page starts on stack entry 0 with the current-alarm timer running. Choosing menu row
// 1 moves the stack to the history page, stops the current page's timer and starts the history
// page's.
TEST(LogManagement, MenuChoosesThePageAndKeepsItsRowAcrossALanguageSwitch)
{
    DialogWorld world;
    gui::LogManagement page(world.monitor());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(page.stack()->currentIndex(), 0);
    EXPECT_TRUE(page.current_alarm_page()->refresh_timer().isActive());
    page.menu()->setCurrentRow(1);
    EXPECT_EQ(page.stack()->currentWidget(), page.history_page());
    EXPECT_FALSE(page.current_alarm_page()->refresh_timer().isActive()) << "a hidden page does not poll";
    EXPECT_TRUE(page.history_page()->refresh_timer().isActive());

    // The Chinese texts are captured, and the language event reaches every widget while Chinese is
    // set. The manager then returns to English with no further event, so the widgets still hold
    // the Chinese texts the checks expect. The last check shows the English text differs, so the
    // test can actually fail. Going back to English also keeps the later tests in English.
    LanguageManager::instance().set_lang("cn");
    const QString current = qtext("strCurrentAlarm");
    const QString history = qtext("strHistAlarm");
    const QString next = qtext("strNextPage");
    for (QWidget* widget : QApplication::allWidgets()) {
        QEvent event(LANGUAGE_EVENT);
        QCoreApplication::sendEvent(widget, &event);
    }
    LanguageManager::instance().set_lang("en");
    EXPECT_EQ(page.menu()->item(0)->text(), current);
    EXPECT_EQ(page.menu()->item(1)->text(), history);
    EXPECT_EQ(page.menu()->currentRow(), 1) << "the selected row stays";
    EXPECT_EQ(page.stack()->currentIndex(), 1);
    EXPECT_EQ(page.history_page()->alarm_window()->next_button()->text(), next);
    EXPECT_NE(next, qtext("strNextPage"));
}
