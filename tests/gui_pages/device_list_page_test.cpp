// The device page: single-phase, three-phase and mixed layouts from the values
// of a device (0 for what it has not delivered), selection by identifier,
// reload, the refresh timer and the area titles on a language switch.

#include <array>

#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include "dialog_test_support.h"
#include "gui/component/bar_chart_item.h"
#include "gui/component/gauge_item.h"
#include "gui/component/grid_table.h"
#include "gui/component/progress_bar.h"
#include "gui/events.h"
#include "gui/pages/device_list_page.h"
#include "lang/language_manager.h"
#include "support/scripted_driver.h"

using namespace tessivar;
using namespace tessivar::test;
using gui::DeviceListPage;

namespace {

// Builds one Modbus TCP device entry whose host is "unit" plus the id, the host the scripted store
// is fetched by. input_output is set only when given, and it overrides the protocol's phase
// layout.
Json entry(const std::string& id, const std::string& name, const std::string& protocol,
           const std::optional<std::string>& input_output = std::nullopt)
{
    Json device = {{"device_id", id}, {"driver_type", "modbus"}, {"protocol", protocol}, {"name", name},
                   {"config", {{"mode", "TCP"}, {"host", "unit" + id}, {"port", 502}, {"devId", 1}}}};
    if (input_output)
        device["input_output"] = *input_output;
    return device;
}

// A missing item reads as an empty string, so unfilled grid cells compare as "".
QString cell(gui::GridTable* grid, int row, int column)
{
    const QTableWidgetItem* item = grid->item(row, column);
    return item ? item->text() : QString();
}

QStringList row_texts(gui::GridTable* grid, int row)
{
    QStringList texts;
    for (int column = 0; column < grid->columnCount(); ++column)
        texts.append(cell(grid, row, column));
    return texts;
}

} // namespace

TEST(DeviceListPage, SinglePhaseValuesAndZeroForWhatIsNotDelivered)
{
    // Values go into the scripted store before the page is built; every key left unset is expected
    // to show as 0.
    ScopedScriptedDriver scripted;
    DialogWorld world(Json::array({entry("0", "Office", "Reference UPS 1-1 3kVA")}));
    DeviceData* store = scripted.state("unit0")->store;
    store->set("input.voltage", 229.5);
    store->set("input.current", 3);
    store->set("output.kva_phase", 1.25);
    store->set("battery.capacity", 85);
    DeviceListPage page(world.devices(), world.monitor());

    EXPECT_EQ(page.phase_mode().text(), "1-1");
    EXPECT_EQ(page.input_gauge(0)->title(), qtext("strInputVoltage"));
    EXPECT_EQ(page.input_gauge(0)->value().text(), "229.5");
    EXPECT_EQ(page.input_gauge(0)->unit(), qtext("strUnitV"));
    // A gauge shows one decimal, so a missing value reads 0.0, while grid cells print the value as
    // stored, so 3 reads "3".
    EXPECT_EQ(page.input_gauge(2)->value().text(), "0.0") << "not delivered: a gauge reads 0.0";
    EXPECT_EQ(page.input_gauge(1)->maximum(), 120);
    EXPECT_EQ(row_texts(page.input_grid(), 0),
              QStringList({qtext("strInputVoltage"), "229.5 " + qtext("strUnitV"), qtext("strInputCurrent"),
                           "3 " + qtext("strUnitA")}));
    // Each grid row holds two name and value pairs; the input items run out after frequency, so
    // the second pair of row 1 stays empty.
    EXPECT_EQ(row_texts(page.input_grid(), 1),
              QStringList({qtext("strInputFrequency"), "0 " + qtext("strUnitHz"), "", ""}));
    EXPECT_EQ(row_texts(page.output_grid(), 1),
              QStringList({qtext("strOutputFrequency"), "0 " + qtext("strUnitHz"), qtext("strOutputKva"),
                           "1.25 " + qtext("strUnitKVA")}));
    ASSERT_EQ(page.power_chart()->bars().size(), 1u);
    // A chart's title is the quantity's name followed by its unit in parentheses.
    EXPECT_EQ(page.power_chart()->title(), qtext("strOutputKva") + "(" + qtext("strUnitKVA") + ")");
    EXPECT_EQ(page.power_chart()->bars()[0].value.value(), 1.25);
    EXPECT_EQ(page.load_chart()->bars()[0].value.value(), 0) << "not delivered: the chart reads 0";
    // Only the first two characters are compared, so whatever follows 85 in the label is not
    // checked.
    EXPECT_EQ(page.battery_bar()->percent_label()->text().left(2), "85");
    EXPECT_EQ(cell(page.battery_grid(), 1, 3), "85 " + qtext("strUnitPercent"));
    EXPECT_EQ(cell(page.battery_grid(), 2, 1), "0 " + qtext("strUnitMin"));
}

TEST(DeviceListPage, ThreePhaseAndMixedLayouts)
{
    ScopedScriptedDriver scripted;
    DialogWorld world(Json::array({entry("0", "Server room", "Reference UPS 3-3 20kVA"),
                                   entry("1", "Mixed", "Reference UPS 3-3 20kVA", "3-1")}));
    // Both devices get the same values. Per-phase keys end in .A, .B or .C, and phase B of the
    // input voltage is left unset.
    for (const char* host : {"unit0", "unit1"}) {
        DeviceData* store = scripted.state(host)->store;
        store->set("input.voltage.A", 229);
        store->set("input.voltage.C", 231.5);
        store->set("input.frequency.A", 50.0);
        store->set("output.kva_phase.B", 4.5);
    }
    DeviceListPage page(world.devices(), world.monitor());
    ASSERT_EQ(page.current_device_id(), "0");
    EXPECT_EQ(page.phase_mode().text(), "3-3");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(page.input_gauge(i)->title(), qtext(std::array{"strPhaseA", "strPhaseB", "strPhaseC"}[i]));
        // All three input gauges read phase voltages, so each has the voltage range of 600.
        EXPECT_EQ(page.input_gauge(i)->maximum(), 600) << "every phase gauge reads voltage";
    }
    EXPECT_EQ(page.input_gauge(2)->value().text(), "231.5");
    const QString volt = qtext("strUnitV");
    // Three-phase cells join phases A/B/C with slashes and one unit, with a missing phase reading
    // 0. 229, set as an integer, prints as 229, while 50.0, set as a double, keeps its decimal.
    EXPECT_EQ(cell(page.input_grid(), 0, 1), "229/0/231.5 " + volt);
    EXPECT_EQ(cell(page.input_grid(), 1, 1), "50.0/0/0 " + qtext("strUnitHz")) << "the frequency's own unit";
    EXPECT_EQ(cell(page.output_grid(), 1, 3), "0/4.5/0 " + qtext("strUnitKVA"));
    ASSERT_EQ(page.power_chart()->bars().size(), 3u);
    EXPECT_EQ(page.power_chart()->bars()[1].value.value(), 4.5);
    EXPECT_EQ(page.power_chart()->bars()[0].label, qtext("strPhaseA"));

    // Device 1 has the same protocol but input_output "3-1". Its input stays three-phase, while
    // its output becomes single-phase with a single power bar.
    page.select_device_by_id("1");
    EXPECT_EQ(page.device_list()->currentRow(), 1);
    EXPECT_EQ(page.phase_mode().text(), "3-1");
    EXPECT_EQ(cell(page.input_grid(), 0, 1), "229/0/231.5 " + volt) << "three-phase input";
    // Single-phase output: four output values; this protocol has no unphased keys, so names are empty.
    EXPECT_EQ(row_texts(page.output_grid(), 1), QStringList({"", "0 ", "", "0 "}));
    EXPECT_EQ(page.output_gauge(0)->value().text(), "0.0");
    EXPECT_EQ(page.power_chart()->bars().size(), 1u);

    page.select_device_by_id("9"); // not listed: nothing changes
    EXPECT_EQ(page.current_device_id(), "1");
}

// Device 2 has a blank name. Reloading with the same devices keeps the selection by id. After the
// selected last device is removed, the index clamps to the new last row, 1. With no devices left,
// the list and the detail area hide.
TEST(DeviceListPage, ReloadKeepsOrClampsTheSelectionAndHidesWhenEmpty)
{
    ScopedScriptedDriver scripted;
    DialogWorld world(Json::array({entry("0", "A", "Reference UPS 1-1 3kVA"), entry("1", "B", "Reference UPS 1-1 3kVA"),
                                   entry("2", " ", "Reference UPS 1-1 3kVA")}));
    DeviceListPage page(world.devices(), world.monitor());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_TRUE(page.refresh_timer().isActive());
    page.select_device_by_id("2");
    page.reload_device_list();
    EXPECT_EQ(page.current_device_id(), "2") << "same devices: same row";
    ASSERT_TRUE(world.devices().remove_device("2"));
    page.reload_device_list();
    EXPECT_EQ(page.current_index(), 1) << "the deleted last row gives the new last row";
    EXPECT_EQ(page.device_list()->currentRow(), 1);
    ASSERT_TRUE(world.devices().remove_device("0"));
    ASSERT_TRUE(world.devices().remove_device("1"));
    page.reload_device_list();
    EXPECT_FALSE(page.device_list()->isVisible());
    EXPECT_FALSE(page.detail_area()->isVisible());
    page.hide();
    EXPECT_FALSE(page.refresh_timer().isActive()) << "no refresh while hidden";
}

TEST(DeviceListPage, LanguageSwitchRetitlesTheAreas)
{
    ScopedScriptedDriver scripted;
    DialogWorld world(Json::array({entry("0", "A", "Reference UPS 1-1 3kVA")}));
    DeviceListPage page(world.devices(), world.monitor());
    EXPECT_EQ(page.area_title(0)->text(), qtext("strMainInput"));
    // The event goes only to the page while Chinese is set. Returning the manager to English sends
    // none, so the title keeps the captured Chinese text. The final check shows the two texts
    // differ.
    LanguageManager::instance().set_lang("cn");
    const QString chinese = qtext("strMainInput");
    QEvent event(LANGUAGE_EVENT);
    QCoreApplication::sendEvent(&page, &event);
    LanguageManager::instance().set_lang("en");
    EXPECT_EQ(page.area_title(0)->text(), chinese);
    EXPECT_NE(chinese, qtext("strMainInput"));
}
