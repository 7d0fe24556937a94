// The pages on the real core: the device manager polls the UPS simulator over
// Modbus TCP and the data monitor runs its passes; a mains failure reaches the
// overview card and the current-alarm page, and its return clears both.

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "dialog_test_support.h"
#include "gui/comps/alarm_table_model.h"
#include "gui/comps/alarm_window.h"
#include "gui/pages/current_alarm_page.h"
#include "gui/pages/overview_page.h"
#include "gui/widgets/device_card.h"
#include "support/ups_simulator_process.h"

using namespace tessivar;
using namespace tessivar::test;

// A unit on the simulator goes online, then a mains failure turns the overview card's mains icon
// red and adds rows to the current-alarm model, and the mains return undoes both. Polling makes
// each change arrive late, so every check after a command waits for it.
TEST(PagesOnTheSimulator, MainsFailureReachesTheCardAndTheCurrentAlarms)
{
    // Without the simulator program the test cannot run, so it is skipped rather than failed.
    if (!std::filesystem::exists(ups_simulator_program()))
        GTEST_SKIP() << "the UPS simulator is not built";
    // Port 0 lets the system choose a free port; sim.port() reports the one chosen, and the device
    // config below uses it.
    UpsSimulatorProcess sim({"--tcp", "127.0.0.1:0"});
    DialogWorld world(Json::array({{{"device_id", "0"},
                                    {"driver_type", "modbus"},
                                    {"protocol", "Reference UPS 1-1 3kVA"},
                                    {"name", "Office"},
                                    {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", sim.port()},
                                                {"devId", 1}}}}}));
    world.devices().start();
    world.monitor().start();

    gui::OverviewPage overview(world.devices());
    gui::CurrentAlarmPage alarms(world.monitor());
    overview.resize(600, 400);
    alarms.resize(800, 400);
    overview.show();
    alarms.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overview));
    // One configured unit gives exactly one card, so cards().at(0) is that unit's.
    ASSERT_EQ(overview.cards().size(), 1);
    gui::DeviceCard* card = overview.cards().at(0);
    gui::AlarmWindow* window = alarms.alarm_window();
    // The state is read from the stylesheet text, so these checks depend on the exact strings
    // "color: red;" and "color: green;".
    const auto mains_red = [&] { return card->mains_icon()->styleSheet() == "color: red;"; };
    const auto alarm_rows = [&] { return window->model()->rowCount(); };

    // A green communication icon means the first poll has arrived. Only then do a plain mains icon
    // and an empty alarm table show the unit's normal state, not missing data.
    ASSERT_TRUE(wait_until([&] { return card->comm_icon()->styleSheet() == "color: green;"; }))
        << "the unit comes online";
    EXPECT_FALSE(mains_red());
    EXPECT_EQ(alarm_rows(), 0);

    sim.command("mains fail");
    ASSERT_TRUE(wait_until([&] { return mains_red() && alarm_rows() > 0; })) << "failure shown on both pages";
    // The card text is the translated label and the translated state, joined by one separator
    // character.
    EXPECT_EQ(card->mains_text()->text(), qtext("strACPower") + QChar(0xFF1A) + qtext("strDisconnected"));
    bool mains_alarm = false;
    // Every row must carry the unit's name in column 1. Only one row has to hold the mains alarm
    // in column 2, named by the translated strNameKey of the unit's point "1004".
    for (int row = 0; row < alarm_rows(); ++row) {
        EXPECT_EQ(window->model()->data(window->model()->index(row, 1)).toString(), "Office");
        mains_alarm |= window->model()->data(window->model()->index(row, 2)).toString()
            == qtext(world.devices().get_vid_config("0", "1004", std::string("strNameKey"))->get<std::string>().c_str());
    }
    EXPECT_TRUE(mains_alarm) << "the mains failure alarm is listed";

    sim.command("mains restore");
    ASSERT_TRUE(wait_until([&] { return !mains_red() && alarm_rows() == 0; })) << "both clear";

    // Both loops are stopped before world and the pages go out of scope at the end of the test.
    world.devices().stop();
    world.monitor().stop();
}
