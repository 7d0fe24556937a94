// The tray's account of the devices: the worst state, the tooltip, the balloons
// a change calls for, and the badged icons, from scripted snapshots.

#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>

#include <cstdlib>

#include <memory>

#include <gtest/gtest.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "gui/events.h"
#include "gui/system_tray.h"
#include "gui/tray_status.h"
#include "lang/language_manager.h"
#include "support/test_env.h"

using namespace tessivar;
using namespace tessivar::gui;

namespace {

// Builds a tray device from plain C strings; an empty charge is shown as "-%" in the tooltip, as
// the quiet snapshot below shows.
TrayDevice device(const char* id, const char* name, bool online, bool mains_failed, const char* charge)
{
    return TrayDevice{id, QString::fromUtf8(name), online, mains_failed, QString::fromUtf8(charge)};
}

class TrayStatusTest : public ::testing::Test {
protected:
    // The language is reset to English after each test because several tests switch to Chinese.
    void TearDown() override { LanguageManager::instance().set_lang("en"); }
};

// Expected order, most urgent first: Countdown, Offline, OnBattery, Normal. Being offline outranks
// a mains failure read earlier. Any countdown value, even 0, counts as running because only its
// presence is tested.
TEST_F(TrayStatusTest, TheIconShowsTheMostUrgentStateOfAllDevices)
{
    const auto normal = device("0", "A", true, false, "100");
    const auto on_battery = device("1", "B", true, true, "80");
    const auto offline = device("2", "C", false, false, "");
    // A device that went offline during a mains failure still counts as offline.
    const auto offline_on_battery = device("3", "D", false, true, "");
    const struct {
        const char* what;
        TraySnapshot snapshot;
        TrayState state;
    } cases[] = {
        {"no devices", {{}, std::nullopt}, TrayState::Normal},
        {"all normal", {{normal, normal}, std::nullopt}, TrayState::Normal},
        {"one on battery", {{normal, on_battery}, std::nullopt}, TrayState::OnBattery},
        {"offline above on battery", {{on_battery, offline}, std::nullopt}, TrayState::Offline},
        {"offline whatever it last read", {{offline_on_battery}, std::nullopt}, TrayState::Offline},
        {"countdown above everything", {{normal, offline, on_battery}, 120}, TrayState::Countdown},
        {"countdown at 0 still runs", {{normal}, 0}, TrayState::Countdown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(worst_state(c.snapshot), c.state) << c.what;
}

// The first line names the overall status, or the countdown when one runs; then there is one line
// per device, in snapshot order. An offline device shows no battery part.
TEST_F(TrayStatusTest, TooltipListsEachDeviceInTheChosenLanguage)
{
    const TraySnapshot snapshot{{device("0", "Office", true, true, "79.5"), device("1", "Server room", false, false, "")},
                                3725};
    LanguageManager::instance().set_lang("en");
    EXPECT_EQ(tooltip_text(snapshot).toStdString(), "Tessivar: Shutdown countdown 01:02:05\n"
                                                    "Office: On battery, Battery 79.5%\n"
                                                    "Server room: Communication Disconnected");
    LanguageManager::instance().set_lang("cn");
    EXPECT_EQ(tooltip_text(snapshot).toStdString(), "Tessivar: 关机倒计时 01:02:05\n"
                                                    "Office: 电池供电, 电池 79.5%\n"
                                                    "Server room: 通信 断开");
    const TraySnapshot quiet{{device("0", "机房", true, false, "")}, std::nullopt};
    // With no countdown and only normal devices, the first line says that all is normal.
    EXPECT_EQ(tooltip_text(quiet).toStdString(), "Tessivar: 一切正常\n机房: 市电 正常, 电池 -%");
}

TEST_F(TrayStatusTest, BalloonsWhenMainsFailsAndReturnsAndWhenTheCountdownStarts)
{
    // The tracker is stateful, so each update is compared with what the previous updates saw.
    TrayBalloonTracker tracker;
    const auto texts = [&](const TraySnapshot& snapshot) {
        std::vector<std::string> out;
        for (const auto& balloon : tracker.update(snapshot))
            out.push_back(balloon.title.toStdString() + " | " + balloon.text.toStdString());
        return out;
    };
    using Texts = std::vector<std::string>;
    // Only online and mains failure vary here; the charge stays "90".
    const auto office = [](bool online, bool failed) { return device("0", "Office", online, failed, "90"); };

    // A first snapshot with everything normal announces nothing.
    EXPECT_EQ(texts({{office(true, false)}, std::nullopt}), Texts{});
    EXPECT_EQ(texts({{office(true, true)}, std::nullopt}), Texts{"Mains failure | Office: On battery"});
    EXPECT_EQ(texts({{office(true, true)}, std::nullopt}), Texts{}) << "a failure is announced once";
    EXPECT_EQ(texts({{office(true, true)}, 300}),
              Texts{"Shutdown countdown | The system will shut down in 00:05:00"});
    EXPECT_EQ(texts({{office(true, true)}, 299}), Texts{}) << "a running countdown is announced once";
    // Losing communication and getting it back during the failure says nothing new.
    EXPECT_EQ(texts({{office(false, false)}, 298}), Texts{});
    EXPECT_EQ(texts({{office(true, true)}, 297}), Texts{});
    // Only a change from failed to normal brings "Mains returned"; the countdown ending on its own
    // gives no balloon.
    EXPECT_EQ(texts({{office(true, false)}, std::nullopt}), Texts{"Mains returned | Office: Mains Normal"});
    // The next countdown is announced again, in the language chosen by then.
    LanguageManager::instance().set_lang("cn");
    // A new failure and a new countdown in one update give two balloons: the failure first, then
    // the countdown.
    EXPECT_EQ(texts({{office(true, true)}, 60}),
              (Texts{"市电故障 | Office: 电池供电", "关机倒计时 | 系统将在以下时间后关机：00:01:00"}));
}

TEST_F(TrayStatusTest, NewsJoinsTheBalloonOnScreenAndReplacesWhatItMakesUntrue)
{
    // Failure balloons are critical and carry the device id; returned balloons are not critical.
    const auto failed = [](const char* id, const char* name) {
        return TrayBalloon{"Mains failure", QString::fromUtf8(name) + ": On battery", true, id};
    };
    const auto returned = [](const char* id, const char* name) {
        return TrayBalloon{"Mains returned", QString::fromUtf8(name) + ": Mains Normal", false, id};
    };
    // The countdown balloon has an empty device id.
    const TrayBalloon countdown{"Shutdown countdown", "The system will shut down in 00:30:00", true, {}};
    // " !" marks a combined balloon that is critical.
    const auto show = [](const std::vector<TrayBalloon>& on_screen) {
        const auto b = combined_balloon(on_screen);
        return b.title.toStdString() + " | " + b.text.toStdString() + (b.critical ? " !" : "");
    };

    // The third argument tells whether the countdown still runs. News is appended after what is on
    // screen.
    auto screen = merge_balloons({}, {failed("0", "Office")}, false);
    EXPECT_EQ(show(screen), "Mains failure | Office: On battery !");
    screen = merge_balloons(screen, {failed("1", "Server room")}, false);
    // Lines of one kind share the kind's title and are joined by newlines.
    EXPECT_EQ(show(screen), "Mains failure | Office: On battery\nServer room: On battery !");
    screen = merge_balloons(screen, {countdown}, true);
    // Mixed kinds take the title "Tessivar", and each line is prefixed with its own title.
    EXPECT_EQ(show(screen), "Tessivar | Mains failure - Office: On battery\nMains failure - Server room: On battery\n"
                            "Shutdown countdown - The system will shut down in 00:30:00 !");
    // Mains back on one unit: its failure line goes; the countdown still runs.
    screen = merge_balloons(screen, {returned("0", "Office")}, true);
    // A returned balloon removes the failure line with the same device id. The result stays
    // critical because the countdown line is still there.
    EXPECT_EQ(show(screen), "Tessivar | Mains failure - Server room: On battery\n"
                            "Shutdown countdown - The system will shut down in 00:30:00\n"
                            "Mains returned - Office: Mains Normal !");
    // On both, the countdown ended: only the good news is left, not critical.
    screen = merge_balloons(screen, {returned("1", "Server room")}, false);
    // With the countdown flag false, the countdown line goes too; only non-critical lines are
    // left, so there is no " !".
    EXPECT_EQ(show(screen), "Mains returned | Office: Mains Normal\nServer room: Mains Normal");

    // A flickering mains of many units keeps the six newest lines.
    std::vector<TrayBalloon> many;
    for (int i = 0; i < 10; ++i)
        many.push_back(failed(std::to_string(i).c_str(), "U"));
    // Ten failure lines are cut to six, the oldest dropped: ids 0 to 3 go and "4" comes first.
    EXPECT_EQ(merge_balloons({}, many, false).size(), 6u);
    EXPECT_EQ(merge_balloons({}, many, false).front().device_id, "4");
}

// The tracker's first update reports a failure that is already there, marked critical.
TEST_F(TrayStatusTest, AProgramStartedDuringAFailureAnnouncesIt)
{
    TrayBalloonTracker tracker;
    const auto first = tracker.update({{device("0", "Office", true, true, "50")}, std::nullopt});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].critical);
    // A device removed and added again starts afresh.
    EXPECT_TRUE(tracker.update({{}, std::nullopt}).empty());
    EXPECT_EQ(tracker.update({{device("0", "Office", true, true, "50")}, std::nullopt}).size(), 1u);
}

TEST_F(TrayStatusTest, EachStateHasItsOwnBadge)
{
    // The badge's centre is painted with the state's colour at every tray size.
    const struct {
        TrayState state;
        QRgb colour;
    } cases[] = {{TrayState::Normal, qRgb(0x2e, 0x7d, 0x32)},
                 {TrayState::OnBattery, qRgb(0xef, 0x8f, 0x00)},
                 {TrayState::Offline, qRgb(0x61, 0x61, 0x61)},
                 {TrayState::Countdown, qRgb(0xc6, 0x28, 0x28)}};
    // Counts the share of pixels that are fully opaque and within a summed RGB distance of 24 of
    // the colour. Half-transparent edge pixels do not count.
    const auto share_of = [](const QImage& image, QColor colour) {
        int near = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor seen = image.pixelColor(x, y);
                near += seen.alpha() == 255 && std::abs(seen.red() - colour.red()) + std::abs(seen.green() - colour.green())
                                + std::abs(seen.blue() - colour.blue()) <= 24;
            }
        }
        return double(near) / (image.width() * image.height());
    };
    for (const auto& c : cases) {
        const QIcon icon = SystemTray::state_icon(c.state);
        for (int size : {16, 22, 32, 64}) {
            const QImage image = icon.pixmap(size, size).toImage();
            // QIcon::pixmap can return less than the size asked for, so the exact size is checked
            // first.
            ASSERT_EQ(image.width(), size);
            // What the mark and the outline leave of the disc: a few pixels at 16, more above.
            EXPECT_GT(share_of(image, QColor(c.colour)), 0.025) << "state " << int(c.state) << " at " << size;
            for (const auto& other : cases) {
                if (other.state != c.state) {
                    // Another state's colour must stay under 1%, so no two badges can be mistaken
                    // for each other.
                    EXPECT_LT(share_of(image, QColor(other.colour)), 0.01)
                        << "state " << int(c.state) << " shows the colour of " << int(other.state) << " at " << size;
                }
            }
        }
    }
}

// With TESSIVAR_SCREENSHOT_DIR set, writes the four icons at the usual tray sizes
// on a dark and a light panel into that folder (tray-<state>.png), for a person
// to look at and for the README.
TEST_F(TrayStatusTest, IconScreenshotsOnRequest)
{
    const char* dir = std::getenv("TESSIVAR_SCREENSHOT_DIR");
    // The test is skipped unless the variable names a non-empty folder.
    if (!dir || !*dir)
        GTEST_SKIP() << "TESSIVAR_SCREENSHOT_DIR is not set";
    const struct {
        TrayState state;
        const char* file;
    } states[] = {{TrayState::Normal, "tray-normal.png"},
                  {TrayState::OnBattery, "tray-on-battery.png"},
                  {TrayState::Offline, "tray-offline.png"},
                  {TrayState::Countdown, "tray-countdown.png"}};
    const int sizes[] = {16, 22, 32, 64};
    for (const auto& s : states) {
        const QIcon icon = SystemTray::state_icon(s.state);
        // Each panel holds the four sizes, 16+22+32+64 = 134, plus five gaps of 8, which makes
        // 174; two panels make 348. The height is 64 plus an 8 px margin above and below.
        QImage image(2 * (16 + 22 + 32 + 64 + 5 * 8), 64 + 16, QImage::Format_ARGB32);
        image.fill(QColor(0x30, 0x30, 0x30));
        QPainter painter(&image);
        // The right half is painted light over the dark fill, so each icon is shown on both kinds
        // of panel.
        painter.fillRect(image.width() / 2, 0, image.width() / 2, image.height(), QColor(0xee, 0xee, 0xee));
        for (int panel = 0; panel < 2; ++panel) {
            int x = panel * image.width() / 2 + 8;
            for (int size : sizes) {
                // The y value 8 + 64 - size puts every icon's bottom on the same line, y = 72. For
                // example, size 16 is drawn at y = 56.
                painter.drawPixmap(x, 8 + 64 - size, icon.pixmap(size, size));
                x += size + 8;
            }
        }
        painter.end();
        // A save that fails, such as into a missing folder, fails the test.
        EXPECT_TRUE(image.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(s.file)));
    }
}

TEST_F(TrayStatusTest, TheTrayFollowsItsSource)
{
    QMainWindow window;
    auto* tray = new SystemTray(&window);
    TraySnapshot snapshot{{device("0", "Office", true, false, "100")}, std::nullopt};
    // The lambda captures the snapshot by reference. The checks right after watch expect the tray
    // to have applied it once already.
    tray->watch([&snapshot] { return snapshot; });
    EXPECT_EQ(tray->state(), TrayState::Normal);
    EXPECT_EQ(tray->toolTip().toStdString(), "Tessivar: All normal\nOffice: Mains Normal, Battery 100%");
    // The menu of the icon stays as it was.
    EXPECT_EQ(tray->contextMenu()->actions().size(), 2);

    snapshot.devices[0].mains_failed = true;
    // The changed snapshot is pushed directly with apply; no polling happens in this test.
    tray->apply(snapshot);
    EXPECT_EQ(tray->state(), TrayState::OnBattery);
    // The icon must match the state's own icon pixel for pixel at 32 px.
    EXPECT_EQ(tray->icon().pixmap(32).toImage(), SystemTray::state_icon(TrayState::OnBattery).pixmap(32).toImage());

    // A language switch re-reads the tooltip of the last snapshot.
    LanguageManager::instance().set_lang("cn");
    // sendEvent delivers the event at once. The tooltip is rebuilt from the snapshot last applied,
    // whose first line names the on-battery state.
    QEvent language_event(LANGUAGE_EVENT);
    QApplication::sendEvent(tray, &language_event);
    EXPECT_EQ(tray->toolTip().toStdString(), "Tessivar: 电池供电\nOffice: 电池供电, 电池 100%");
}

TEST(TraySnapshotRead, DevicesInListOrderOfflineUntilPolled)
{
    test::TempDir dir{"gui-tray"};
    test::write_text(dir / "devices_list.json", R"([
        {"device_id": "1", "driver_type": "modbus", "protocol": "Reference UPS 1-1 3kVA", "name": "Zeta",
         "config": {"mode": "TCP", "host": "127.0.0.1", "port": 1, "devId": 1}},
        {"device_id": "0", "driver_type": "modbus", "protocol": "Reference UPS 1-1 3kVA", "name": "Alpha",
         "config": {"mode": "TCP", "host": "127.0.0.1", "port": 1, "devId": 1}}
    ])");
    // The loopback host and port are never contacted here; the devices only have to be listed.
    DeviceManager device_manager(dir / "devices_list.json");
    DataMonitor::Options options;
    options.config_path = dir / "shutdown_config.json";
    options.history_path = dir / "alarm_history.db";
    options.mail_config_path = dir / "mail_config.json";
    DataMonitor data_monitor(device_manager, options);

    const auto snapshot = read_tray_snapshot(device_manager, data_monitor);
    ASSERT_EQ(snapshot.devices.size(), 2u);
    // The order follows the file, not the device ids: "1" is listed before "0".
    EXPECT_EQ(snapshot.devices[0].name.toStdString(), "Zeta");
    EXPECT_EQ(snapshot.devices[1].name.toStdString(), "Alpha");
    // A device not yet polled counts as offline, so the worst state is Offline.
    EXPECT_FALSE(snapshot.devices[0].online);
    EXPECT_FALSE(snapshot.remaining_seconds.has_value());
    EXPECT_EQ(worst_state(snapshot), TrayState::Offline);
    // The report names the worst state, then each device in list order, separated by " | ".
    EXPECT_EQ(report_line(snapshot), "tray: offline | Zeta: offline | Alpha: offline");
}

} // namespace
