// The main window's tick, warning rule, language switch and hiding, driven by a
// scripted countdown and clock instead of waiting.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "gui/main_window.h"
#include "gui/system_tray.h"
#include "lang/language_manager.h"
#include "support/test_env.h"

using namespace tessivar;
using tessivar::gui::MainWindow;
using tessivar::gui::SystemTray;

namespace {

// Each test gets a fresh window over an empty device list in its own folder. The window reads the
// countdown, the shutdown config and the clock through lambdas over this fixture's fields, so a
// test changes those fields and then drives one tick itself.
class MainWindowTest : public ::testing::Test {
protected:
    // WarningRule calls this again for each case, and the make_unique assignments replace the
    // manager, monitor and window it built before. The device manager comes first because the data
    // monitor and the window are both built over it.
    void SetUp() override
    {
        // An empty JSON array gives the manager no devices, so only the scripted sources drive the
        // window.
        test::write_text(dir / "devices_list.json", "[]");
        device_manager = std::make_unique<DeviceManager>(dir / "devices_list.json");
        DataMonitor::Options options;
        options.config_path = dir / "shutdown_config.json";
        options.history_path = dir / "alarm_history.db";
        options.mail_config_path = dir / "mail_config.json";
        data_monitor = std::make_unique<DataMonitor>(*device_manager, options);

        MainWindow::Sources sources;
        // The lambdas capture this and read the field at call time, so a value set just before a
        // tick is the one that tick sees.
        sources.remaining_seconds = [this] { return remaining; };
        sources.shutdown_config = [this] { return shutdown_config; };
        sources.now = [this] { return now; };
        window = std::make_unique<MainWindow>(*device_manager, *data_monitor, sources);
    }

    void TearDown() override
    {
        // The window goes first, and then the posted deferred deletions are flushed, so nothing
        // queued with deleteLater outlives the test.
        window.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // LanguageManager is one instance for the whole process, and a test that switched to
        // Chinese would otherwise leave it on for the tests that expect English.
        LanguageManager::instance().set_lang("en");
    }

    // Setting the clock and the seconds left before update_datetime makes this one tick at the
    // given moment; std::nullopt stands for no countdown running.
    void tick_at(double when, std::optional<long long> left)
    {
        now = when;
        remaining = left;
        window->update_datetime();
    }

    test::TempDir dir{"gui-window"};
    std::unique_ptr<DeviceManager> device_manager;
    std::unique_ptr<DataMonitor> data_monitor;
    std::unique_ptr<MainWindow> window;

    // Empty means no countdown until a test sets it.
    std::optional<long long> remaining;
    // The WarningRule cases treat this interval as 300 seconds between warnings.
    Json shutdown_config = Json{{"alarm_enabled", true}, {"alarm_interval", 5}};
    // The scripted clock in seconds; WarningRule uses the same value as its t.
    double now = 1'000'000;
};

// Hours are neither wrapped at 24 nor limited to two digits. For example, 3725 is 1 h 2 min 5 s,
// giving 01:02:05, and 360000 is 100 h, giving 100:00:00.
TEST(CountdownText, HoursMinutesSecondsWithLeadingZeros)
{
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {359999, "99:59:59"}, {360000, "100:00:00"},
                 {3600 * 1234 + 61, "1234:01:01"}};
    for (const auto& c : cases)
        EXPECT_EQ(MainWindow::countdown_text(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST_F(MainWindowTest, TickShowsCountdownAndClearsItWhenCancelled)
{
    tick_at(now, 3725);
    EXPECT_EQ(window->tipLabel()->text().toStdString(), "Shutdown countdown: 01:02:05");
    // Only the length is compared with the 19-character pattern, so the test does not depend on
    // which date and time are shown.
    EXPECT_EQ(window->dateTimeLabel()->text().size(), QStringLiteral("yyyy-MM-dd HH:mm:ss").size());
    // A tick with no countdown must empty the tip label, not keep the last value.
    tick_at(now + 1, std::nullopt);
    EXPECT_TRUE(window->tipLabel()->text().isEmpty());
}

// Each step: a tick at a time with the seconds left (or no countdown), or the
// user dismissing the box; then whether a box is open.
struct Step {
    // Tick runs one update at the given time; Dismiss presses Escape on the open box at that time.
    enum { Tick, Dismiss } what;
    double at;
    // Ignored for Dismiss; std::nullopt on a Tick means the countdown was cancelled.
    std::optional<long long> left;
    // Whether a warning box is expected to exist after the step.
    bool box_open;
};

struct WarningCase {
    const char* name;
    bool enabled;
    std::vector<Step> steps;
};

TEST_F(MainWindowTest, WarningRule)
{
    const double t = 1'000'000;
    // Case 1: the dismissal at t+5 becomes the last warning time, so t+305 is exactly 300 s later
    // and opens nothing, while t+306 does. Case 2: a box that is already open survives 60 s left
    // and closes at 59. At t+400 one is due again and opens with 30 s left, then closes on the
    // next tick.
    const WarningCase cases[] = {
        {"first tick opens, the next only after the interval once dismissed",
         true,
         {{Step::Tick, t, 600, true},
          {Step::Dismiss, t + 5, {}, false},
          {Step::Tick, t + 6, 594, false},
          {Step::Tick, t + 305, 295, false}, // exactly 300 s after dismissing: not more than the interval
          {Step::Tick, t + 306, 294, true}}},
        {"an open box closes under 60 s and a due one opens once more",
         true,
         {{Step::Tick, t, 120, true},
          {Step::Tick, t + 60, 60, true},
          {Step::Tick, t + 61, 59, false},
          {Step::Tick, t + 400, 30, true},
          {Step::Tick, t + 401, 29, false}}},
        {"a cancelled countdown removes the box within one tick",
         true,
         {{Step::Tick, t, 600, true}, {Step::Tick, t + 1, std::nullopt, false}, {Step::Tick, t + 2, 3000, false}}},
        {"disabled: never a box", false, {{Step::Tick, t, 600, false}, {Step::Tick, t + 10'000, 100, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields outlive each case, so the countdown is cleared before the window is rebuilt.
        remaining.reset();
        // The config is read through the source lambda on every tick, so this takes effect for the
        // whole case.
        shutdown_config["alarm_enabled"] = c.enabled;
        SetUp(); // a fresh window: last warning time 0, no box
        int index = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(index++);
            if (step.what == Step::Tick) {
                tick_at(step.at, step.left);
            } else {
                // The clock is set before the key press, so the recorded dismissal time is this
                // step's time.
                now = step.at;
                // ASSERT stops the test instead of sending a key to a null widget.
                ASSERT_NE(window->warningBox(), nullptr);
                QTest::keyClick(window->warningBox(), Qt::Key_Escape);
            }
            EXPECT_EQ(window->warningBox() != nullptr, step.box_open);
        }
        // With warnings disabled the countdown still shows: the last tick had 100 s left, which is
        // 00:01:40.
        if (!c.enabled) {
            EXPECT_EQ(window->tipLabel()->text().toStdString(), "Shutdown countdown: 00:01:40");
        }
        // This destroys the window and resets the language before the next case; gtest calls
        // TearDown once more at the end.
        TearDown();
    }
}

TEST_F(MainWindowTest, WarningBoxTextTitleAndDismissTime)
{
    tick_at(now, 3725);
    QMessageBox* box = window->warningBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Shutdown warning");
    EXPECT_EQ(box->text().toStdString(), "The system will shut down in 01:02:05");
    // The box has no parent, so it is a window of its own and not part of the main window.
    EXPECT_EQ(box->parent(), nullptr);
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint) << std::hex << int(box->windowFlags());
    tick_at(now + 1, 3724);
    // The text keeps the time left when the box opened; the tick with 3724 s left does not rewrite
    // it.
    EXPECT_EQ(box->text().toStdString(), "The system will shut down in 01:02:05"); // keeps its moment
    // Moving the clock 2 s forward before clicking OK shows that the last warning time is the
    // moment of dismissal, not of opening.
    now += 2;
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    EXPECT_EQ(window->warningBox(), nullptr);
    EXPECT_DOUBLE_EQ(window->lastWarningTime(), now);
}

TEST_F(MainWindowTest, LanguageSwitchRetitlesMenusAndTrayButNotTheToolBar)
{
    // The window owns the tray as a child, so the window's reset in TearDown deletes it.
    auto* tray = new SystemTray(window.get()); // a child of the window, as the application makes it
    ASSERT_EQ(window->languageActions().size(), 2);
    QAction* english = window->languageActions()[0];
    QAction* chinese = window->languageActions()[1];
    EXPECT_TRUE(english->isChecked());
    // Only the chosen language's action is checkable; the switch below swaps which one that is.
    EXPECT_FALSE(chinese->isCheckable());

    chinese->trigger();
    // Without flushing, the retitling would not have happened yet when the checks below run.
    QApplication::sendPostedEvents(); // the language event is posted, not sent
    EXPECT_EQ(window->fileMenu->title().toStdString(), "视图");
    EXPECT_EQ(window->viewMenu->title().toStdString(), "设置");
    EXPECT_EQ(window->updateAction->text().toStdString(), "设备管理");
    EXPECT_EQ(window->aboutAction->text().toStdString(), "关于");
    EXPECT_EQ(tray->showAction()->text().toStdString(), "显示 Tessivar");
    EXPECT_EQ(tray->quitAction()->text().toStdString(), "退出 Tessivar");
    EXPECT_TRUE(chinese->isChecked());
    EXPECT_TRUE(english->isCheckable());
    EXPECT_FALSE(english->isChecked());
    QStringList tool_texts;
    for (QAction* action : window->quickAccessBar()->actions())
        tool_texts << action->text();
    // The toolbar keeps its English texts, including the lower-case third one, after a switch to
    // Chinese.
    EXPECT_EQ(tool_texts, (QStringList{"Overview", "Devices", "logs"}));
    EXPECT_EQ(window->quickAccessBar()->windowTitle().toStdString(), "Quick Access");

    english->trigger();
    QApplication::sendPostedEvents();
    EXPECT_EQ(window->fileMenu->title().toStdString(), "View");
    EXPECT_EQ(tray->quitAction()->text().toStdString(), "Exit Tessivar");
}

TEST_F(MainWindowTest, CloseHidesAndTheTrayBringsTheWindowBack)
{
    auto* tray = new SystemTray(window.get());
    const struct {
        const char* how_back;
        std::function<void()> bring_back;
    } ways[] = {
        {"show entry", [tray] { tray->showAction()->trigger(); }},
        {"click", [tray] { emit tray->activated(QSystemTrayIcon::Trigger); }},
        {"double click", [tray] { emit tray->activated(QSystemTrayIcon::DoubleClick); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how_back);
        window->show();
        ASSERT_TRUE(window->isVisible());
        // The window hides but the application keeps running; the test main turned off quitting
        // when the last window closes.
        window->exitAction->trigger(); // "Exit" of the menu only closes the window
        EXPECT_FALSE(window->isVisible());
        // A context activation, which opens the tray menu, must not bring the window back.
        emit tray->activated(QSystemTrayIcon::Context);
        EXPECT_FALSE(window->isVisible());
        way.bring_back();
        EXPECT_TRUE(window->isVisible());
        // close() returns false because the close event is ignored; the window hides instead of
        // closing.
        EXPECT_TRUE(window->close() == false); // the close request is ignored
        EXPECT_FALSE(window->isVisible());
    }
}

TEST_F(MainWindowTest, PagesAndMenusAsTabled)
{
    ASSERT_EQ(window->stackedWidget()->count(), 3);
    EXPECT_EQ(window->stackedWidget()->currentIndex(), 0);
    window->actDevices->trigger();
    EXPECT_EQ(window->stackedWidget()->currentIndex(), 1);
    window->quickAccessBar()->actions()[2]->trigger();
    EXPECT_EQ(window->stackedWidget()->currentIndex(), 2);
    // Indices outside 0..2 are ignored, so the page set by the toolbar, 2, stays.
    window->switch_stacked_page(3);
    window->switch_stacked_page(-1);
    EXPECT_EQ(window->stackedWidget()->currentIndex(), 2);
    EXPECT_EQ(window->windowTitle().toStdString(), "Tessivar");
    EXPECT_EQ(window->versionLabel()->text().toStdString(), "Version: 1.1.0");
    QStringList titles;
    for (QMenu* menu : {window->fileMenu, window->viewMenu, window->langMenu, window->helpMenu})
        titles << menu->title();
    EXPECT_EQ(titles, (QStringList{"View", "Settings", "Language", "Help"}));
    // The menu is expected to hold exactly five actions.
    EXPECT_EQ(window->viewMenu->actions().size(), 5);
}

} // namespace
