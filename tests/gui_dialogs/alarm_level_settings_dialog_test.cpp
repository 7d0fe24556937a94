// The alarm level dialog: paging over a device's alarm variables, the names it
// shows, choices that outlive a change of page until saved or cancelled, and the
// levels it stores in the device list entry through the device manager.

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialog_test_support.h"
#include "gui/dialog/alarm_level_settings_dialog.h"

using namespace tessivar;
using namespace tessivar::test;
using gui::AlarmLevelSettingsDialog;

namespace {

// A Modbus protocol "Many" with alarm_count alarm variables 1000, 1001, …, their
// level their number modulo 5; variable 1004 has no name key. "Quiet" has none.
std::vector<std::pair<std::string, Json>> protocols(int alarm_count)
{
    // The non-alarm variable "input.voltage" has no "alevel". It is not among the alarm variables,
    // since 23 alarm variables give 23 stored levels.
    Json many = Json::object();
    many["input.voltage"] = {{"strNameKey", "strInputVoltage"}, {"rFunc", 4}, {"rAddr", 0}, {"type", "uint16_b"}};
    for (int i = 0; i < alarm_count; ++i) {
        // The level is i modulo 5; for example, 1022 gets 22 % 5 = 2, as the saved-levels test
        // expects.
        Json variable = {{"alevel", i % 5}, {"rFunc", 2}, {"rAddr", i}, {"bytes", 1}};
        // Variable 1004 gets no name key, so the dialog falls back to "VID_1004".
        if (i != 4)
            variable["strNameKey"] = "strAlmMainsFailure";
        many[std::to_string(1000 + i)] = variable;
    }
    // "Quiet" copies only the voltage variable, so it has no alarm variables.
    const Json quiet = {{"input.voltage", many["input.voltage"]}};
    const Json file = {{"proto_list", Json::array({{{"name", "Many"}, {"input_output", "1-1"}, {"config", many}},
                                                   {{"name", "Quiet"}, {"input_output", "1-1"}, {"config", quiet}}})}};
    // The name of a protocol file with its contents, as handed to DialogWorld.
    return {{"protocol_modbus.json", file}};
}

Json device(const char* id, const char* name, const char* protocol)
{
    return {{"device_id", id},
            {"name", name},
            {"driver_type", "modbus"},
            {"protocol", protocol},
            {"config", {{"mode", "TCP"}, {"host", "192.0.2.1"}, {"port", 502}, {"devId", 1}}}};
}

// The level chooser is the widget in column 1 of the table row; column 0 holds the name.
QComboBox* level_combo(AlarmLevelSettingsDialog& dialog, int row)
{
    return qobject_cast<QComboBox*>(child<QTableWidget>(&dialog, "levelTable")->cellWidget(row, 1));
}

QString page_label(AlarmLevelSettingsDialog& dialog)
{
    return child<QLabel>(&dialog, "pageLabel")->text();
}

} // namespace

// 23 alarm variables at ten per page make three pages of 10, 10 and 3. Row 3 is variable 1003, so
// it shows level 3. The chooser offers 16 levels.
TEST(AlarmLevelSettingsDialog, PagesOfTenWithNamesAndLevels)
{
    PresenterScope presenter;
    DialogWorld world(Json::array({device("0", "Big", "Many"), device("1", "Silent", "Quiet")}), protocols(23));
    AlarmLevelSettingsDialog dialog(world.devices(), world.monitor());
    auto* table = child<QTableWidget>(&dialog, "levelTable");
    auto* prev = child<QPushButton>(&dialog, "prevButton");
    auto* next = child<QPushButton>(&dialog, "nextButton");
    EXPECT_EQ(dialog.total_pages(), 3);
    EXPECT_EQ(page_label(dialog), "1/3");
    EXPECT_EQ(table->rowCount(), 10);
    EXPECT_FALSE(prev->isEnabled());
    EXPECT_TRUE(next->isEnabled());
    EXPECT_EQ(table->item(0, 0)->text(), qtext("strAlmMainsFailure"));
    EXPECT_EQ(table->item(4, 0)->text(), "VID_1004");
    EXPECT_EQ(level_combo(dialog, 3)->currentText(), "3");
    EXPECT_EQ(level_combo(dialog, 3)->count(), 16);

    click(next);
    click(next);
    EXPECT_EQ(page_label(dialog), "3/3");
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_FALSE(next->isEnabled());
    // Setting the page spin box jumps straight to that page and updates the buttons.
    child<QSpinBox>(&dialog, "pageSpin")->setValue(2);
    EXPECT_EQ(page_label(dialog), "2/3");
    EXPECT_TRUE(prev->isEnabled());

    // Another device: page 1 again; a protocol without alarm variables shows nothing.
    choose(&dialog, "deviceCombo", "Silent");
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(page_label(dialog), "1/0");
    EXPECT_FALSE(prev->isEnabled());
    EXPECT_FALSE(next->isEnabled());
}

TEST(AlarmLevelSettingsDialog, ChoicesSurviveAChangeOfPageAndAreSaved)
{
    PresenterScope presenter;
    DialogWorld world(Json::array({device("0", "Big", "Many")}), protocols(23));
    {
        AlarmLevelSettingsDialog dialog(world.devices(), world.monitor());
        // Choices are kept per variable, so they survive paging away and back.
        choose(level_combo(dialog, 1), "9");           // variable 1001, page 1
        click(&dialog, "nextButton");
        choose(level_combo(dialog, 0), "12");          // variable 1010, page 2
        click(&dialog, "prevButton");
        EXPECT_EQ(level_combo(dialog, 1)->currentText(), "9") << "the choice is still shown";
        click(&dialog, "nextButton");
        // Saving shows one message, the success text, and accepts the dialog.
        click(&dialog, "sureButton");
        ASSERT_EQ(presenter->shown.size(), 1u);
        EXPECT_EQ(presenter->shown[0].text, qtext("strMpltSuc"));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // The stored levels are read after the dialog is destroyed.
    const Json levels = world.devices().get_device("0").value()["alarm_levels"];
    // Variables left unchanged are stored with their protocol level, such as 2 for 1022.
    ASSERT_EQ(levels.size(), 23u) << "every listed variable gets its level";
    EXPECT_EQ(levels["1001"], 9);
    EXPECT_EQ(levels["1010"], 12);
    EXPECT_EQ(levels["1022"], 2);
    EXPECT_EQ(levels.begin().key(), "1000") << "in the order the manager lists them";
    // The saved levels are written to the device list file as well.
    const Json file = read_json_file(world.devices_file());
    EXPECT_EQ(file[0]["alarm_levels"], levels);

    // A later opening lists exactly the stored levels; a cancelled choice is gone.
    AlarmLevelSettingsDialog again(world.devices(), world.monitor());
    EXPECT_EQ(level_combo(again, 1)->currentText(), "9");
    choose(level_combo(again, 1), "1");
    // Cancel discards the unsaved change to "1", so the stored 9 stays.
    click(&again, "escButton");
    EXPECT_EQ(world.devices().get_device("0").value()["alarm_levels"]["1001"], 9);
}

TEST(AlarmLevelSettingsDialog, ChoicesForAnotherDeviceAreSavedToo)
{
    PresenterScope presenter;
    DialogWorld world(Json::array({device("0", "First", "Many"), device("1", "Second", "Many")}), protocols(3));
    AlarmLevelSettingsDialog dialog(world.devices(), world.monitor());
    choose(level_combo(dialog, 0), "7");
    // Switching devices keeps the first device's unsaved choice; one OK saves both devices.
    choose(&dialog, "deviceCombo", "Second");
    choose(level_combo(dialog, 2), "8");
    click(&dialog, "sureButton");
    EXPECT_EQ(world.devices().get_device("0").value()["alarm_levels"]["1000"], 7);
    EXPECT_EQ(world.devices().get_device("1").value()["alarm_levels"]["1002"], 8);
}

// With no devices, OK accepts the dialog without a message, and the device list file stays an
// empty array.
TEST(AlarmLevelSettingsDialog, WithoutDevicesOkClosesAndSavesNothing)
{
    PresenterScope presenter;
    DialogWorld world(Json::array(), protocols(3));
    AlarmLevelSettingsDialog dialog(world.devices(), world.monitor());
    EXPECT_EQ(page_label(dialog), "1/0");
    click(&dialog, "sureButton");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(presenter->shown.empty());
    EXPECT_EQ(read_json_file(world.devices_file()), Json::array());
}
