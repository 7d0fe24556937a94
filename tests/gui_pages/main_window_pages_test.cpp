// The pages in the main window's stack: a card's click opens that very device on
// the device page, whatever the order of the device list.

#include <QListWidget>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "dialog_test_support.h"
#include "gui/main_window.h"
#include "gui/pages/device_list_page.h"
#include "gui/pages/log_management.h"
#include "gui/pages/overview_page.h"
#include "gui/widgets/device_card.h"
#include "support/scripted_driver.h"

using namespace tessivar;
using namespace tessivar::test;

// The devices are listed as 5, 2, 9, so ids differ from positions. Cards are clicked from last to
// first. Each click must switch the stack to the device page at index 1, select that card's id and
// highlight the row at the card's own position. The stack is put back on the overview before the
// next click.
TEST(MainWindowPages, ACardOpensItsDeviceOnTheDevicePage)
{
    ScopedScriptedDriver scripted;
    Json devices = Json::array();
    for (const char* id : {"5", "2", "9"})
        devices.push_back({{"device_id", id},
                           {"driver_type", "modbus"},
                           {"protocol", "Reference UPS 1-1 3kVA"},
                           {"name", std::string("Unit ") + id},
                           {"config", {{"mode", "TCP"}, {"host", std::string("h") + id}, {"port", 502}, {"devId", 1}}}});
    DialogWorld world(devices);
    gui::MainWindow window(world.devices(), world.monitor());
    // The stack is found by its object name, the pages by their type.
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
    auto* overview = window.findChild<gui::OverviewPage*>();
    auto* device_page = window.findChild<gui::DeviceListPage*>();
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(overview, nullptr);
    ASSERT_NE(device_page, nullptr);
    // The stack's order is overview, device page, then log management.
    EXPECT_EQ(stack->widget(0), overview);
    EXPECT_EQ(stack->widget(1), device_page);
    EXPECT_NE(qobject_cast<gui::LogManagement*>(stack->widget(2)), nullptr);

    for (int card = 2; card >= 0; --card) {
        const QString id = overview->cards().at(card)->device_id();
        QTest::mouseClick(overview->cards().at(card), Qt::LeftButton);
        EXPECT_EQ(stack->currentIndex(), 1);
        EXPECT_EQ(device_page->current_device_id(), id);
        EXPECT_EQ(device_page->device_list()->currentRow(), card) << "its row is highlighted";
        stack->setCurrentIndex(0);
    }
}
