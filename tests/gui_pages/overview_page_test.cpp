// The overview page: the flow layout's placement, the cards' three rows, the
// click-through and the reload that drops cards.

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "dialog_test_support.h"
#include "gui/pages/overview_page.h"
#include "gui/widgets/device_card.h"
#include "gui/widgets/flow_layout.h"
#include "support/scripted_driver.h"

using namespace tessivar;
using namespace tessivar::test;
using gui::DeviceCard;
using gui::FlowLayout;
using gui::OverviewPage;

namespace {

// The name key is added only when name is not null, so an unnamed device can be built. Hosts
// default to "unit", the host the scripted store is fetched by.
Json modbus_entry(const std::string& id, const Json& name, const std::string& host = "unit")
{
    Json entry = {{"device_id", id}, {"driver_type", "modbus"}, {"protocol", "Reference UPS 1-1 3kVA"},
                  {"config", {{"mode", "TCP"}, {"host", host}, {"port", 502}, {"devId", 1}}}};
    if (!name.is_null())
        entry["name"] = name;
    return entry;
}

// A widget of a fixed size hint, as a card is to the layout.
class Box : public QWidget {
public:
    // Both size hints return the given size, so the layout places the box at exactly that size.
    explicit Box(QSize hint, QWidget* parent) : QWidget(parent), hint(hint) {}
    QSize sizeHint() const override { return hint; }
    QSize minimumSizeHint() const override { return hint; }

private:
    QSize hint;
};

} // namespace

// A line ends at the host's right edge less the margin, width - 1 - 10: that is 519 on a 530 host
// and 494 on a 505 host. A wrapped line starts the tallest item's height plus 15 below the line
// before, so 10 + 150 + 15 = 175. The host's minimum height is the bottom of the last line plus
// the margin, 175 + 150 + 10 = 335. A first item too wide for the line still wraps from an empty
// line of height 0, landing at 10 + 15 = 25.
TEST(FlowLayout, PlacesItemsByTheirSizeAndWraps)
{
    struct Case {
        const char* what;
        int width;
        std::vector<QSize> items;
        std::vector<QPoint> places;
        int minimum_height;
    };
    // Margin 10, spacing 15, as on the overview page.
    const std::vector<Case> cases = {
        {"empty: only the margins", 530, {}, {}, 20},
        {"two cards of 235 on a 530 line (10 + 235 + 15 + 235 = 495 <= 519)", 530,
         {{235, 150}, {235, 150}}, {{10, 10}, {260, 10}}, 170},
        {"the third card wraps one spacing below the tallest", 530,
         {{235, 150}, {235, 120}, {235, 150}}, {{10, 10}, {260, 10}, {10, 175}}, 335},
        {"a card wider than the line still starts a new line, even the first", 300,
         {{400, 150}}, {{10, 25}}, 185},
        {"one pixel short of fitting wraps (10 + 235 + 15 + 235 = 495 > 494)", 505,
         {{235, 150}, {235, 150}}, {{10, 10}, {10, 175}}, 335},
    };
    // Each case builds a fresh host whose children are the layout and the boxes, so all of them go
    // with the host at the end of the iteration. setGeometry places the items without showing the
    // host.
    for (const Case& c : cases) {
        QWidget host;
        auto* layout = new FlowLayout(&host, 10, 15);
        std::vector<Box*> boxes;
        for (const QSize& size : c.items) {
            boxes.push_back(new Box(size, &host));
            layout->addWidget(boxes.back());
        }
        layout->setGeometry(QRect(0, 0, c.width, 600));
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i]->pos(), c.places[i]) << c.what << ", item " << i;
            EXPECT_EQ(boxes[i]->size(), c.items[i]) << c.what << ": items keep their size";
        }
        EXPECT_EQ(host.minimumHeight(), c.minimum_height) << c.what;
    }
}

// Out-of-range indexes give null from itemAt and takeAt. One 50 x 50 box needs 50 + 2 * 10 = 70 in
// each direction.
TEST(FlowLayout, IndexingAndClearing)
{
    QWidget host;
    auto* layout = new FlowLayout(&host, 10, 15);
    QPointer<QWidget> box = new Box({50, 50}, &host);
    layout->addWidget(box);
    EXPECT_EQ(layout->count(), 1);
    EXPECT_EQ(layout->itemAt(-1), nullptr);
    EXPECT_EQ(layout->itemAt(1), nullptr);
    EXPECT_EQ(layout->takeAt(5), nullptr);
    EXPECT_EQ(layout->minimumSize(), QSize(70, 70));
    layout->setGeometry(QRect(0, 0, 200, 200));
    EXPECT_EQ(host.minimumHeight(), 70);
    // clear empties the layout and resets the host's minimum height. The widget loses its parent
    // at once but is deleted only when deferred deletions run, which the QPointer lets the test
    // observe.
    layout->clear();
    EXPECT_EQ(layout->count(), 0);
    EXPECT_EQ(host.minimumHeight(), 0);
    EXPECT_EQ(box->parent(), nullptr) << "detached at once";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull()) << "and deleted later";
}

// The card reads the store of host "unit". Each case clears the store, sets only the delivered
// keys and calls updateStatus directly. Key 1004 at 0, or absent, shows mains Normal in green,
// while 1 or 2 shows Disconnected in red. Battery capacity below 20 is red and 20 or above is
// green; an absent capacity reads 0% in red. 85.0 keeps its decimal as given.
TEST(DeviceCard, RowsFollowTheDeviceValues)
{
    ScopedScriptedDriver scripted;
    DialogWorld world(Json::array({modbus_entry("0", "Office")}));
    DeviceData* store = scripted.state("unit")->store;
    ASSERT_NE(store, nullptr);
    DeviceCard card(world.devices(), "0", "Office");

    struct Case {
        Json mains;   // null: not delivered
        Json charge;  // null: not delivered
        const char* mains_text;
        const char* mains_colour;
        const char* battery_text;
        const char* battery_colour;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, "Normal", "green", "0%", "red"},
        {0, 19, "Normal", "green", "19%", "red"},
        {0, 20, "Normal", "green", "20%", "green"},
        {1, 85.5, "Disconnected", "red", "85.5%", "green"},
        {2, 85.0, "Disconnected", "red", "85.0%", "green"},
    };
    // The labels join each name and value with the full-width colon U+FF1A.
    const QString colon(QChar(0xFF1A));
    for (const Case& c : cases) {
        store->clear();
        if (!c.mains.is_null())
            store->set("1004", c.mains);
        if (!c.charge.is_null())
            store->set("battery.capacity", c.charge);
        card.updateStatus();
        const std::string what = c.mains.dump() + " / " + c.charge.dump();
        EXPECT_EQ(card.mains_text()->text(), qtext("strACPower") + colon + qtext(c.mains_text == std::string("Normal")
                                                                                     ? "strNormal"
                                                                                     : "strDisconnected"))
            << what;
        EXPECT_EQ(card.mains_icon()->styleSheet(), QStringLiteral("color: %1;").arg(c.mains_colour)) << what;
        EXPECT_EQ(card.battery_text()->text(), qtext("strBattery") + colon + c.battery_text) << what;
        EXPECT_EQ(card.battery_icon()->styleSheet(), QStringLiteral("color: %1;").arg(c.battery_colour)) << what;
        EXPECT_EQ(card.comm_icon()->styleSheet(), QStringLiteral("color: grey;")) << "never polled: offline";
        EXPECT_EQ(card.comm_text()->text(), qtext("strComm") + colon + qtext("strDisconnected"));
    }
}

TEST(DeviceCard, TitleFromTheNameOrTheIdentifier)
{
    // With an empty or blank name the title is UPS followed by the id plus one, so "2" gives UPS3;
    // a real name is used trimmed.
    EXPECT_EQ(DeviceCard::title_for("2", ""), "UPS3");
    EXPECT_EQ(DeviceCard::title_for("0", "   "), "UPS1");
    EXPECT_EQ(DeviceCard::title_for("4", "  Server room "), "Server room");

    // A device the manager does not know still gets a card: offline, mains normal, 0% in red.
    DialogWorld world;
    DeviceCard card(world.devices(), "7", QString());
    EXPECT_EQ(card.title_label()->text(), "UPS8");
    EXPECT_EQ(card.mains_icon()->styleSheet(), "color: green;");
    EXPECT_TRUE(card.battery_text()->text().endsWith("0%"));
    EXPECT_EQ(card.battery_icon()->styleSheet(), "color: red;");
}

// The shadow is off while the card is hidden (it lets go of the picture of the
// card it keeps) and must be back, as it was, whenever the card shows.
TEST(DeviceCard, ShadowWhileShown)
{
    DialogWorld world;
    DeviceCard card(world.devices(), "0", "Office");
    auto* shadow = card.findChild<QGraphicsDropShadowEffect*>();
    ASSERT_NE(shadow, nullptr);
    // Two rounds show the shadow comes back, with the same blur, offset and colour, after a hide
    // and not only on the first show.
    for (int round = 0; round < 2; ++round) {
        card.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
        EXPECT_TRUE(shadow->isEnabled()) << "round " << round;
        EXPECT_EQ(shadow->blurRadius(), 20);
        EXPECT_EQ(shadow->offset(), QPointF(0, 3));
        EXPECT_EQ(shadow->color(), QColor(0, 0, 0, 60));
        card.hide();
        EXPECT_FALSE(shadow->isEnabled()) << "round " << round;
    }
}

TEST(OverviewPage, CardsInListOrderClickAndReload)
{
    ScopedScriptedDriver scripted;
    // The devices come as 2, 0, 1, so the card order follows the list, not the ids. The unnamed
    // and blank-named devices fall back to UPS3 and UPS2.
    DialogWorld world(Json::array({modbus_entry("2", nullptr, "a"), modbus_entry("0", "Office", "b"),
                                   modbus_entry("1", " ", "c")}));
    OverviewPage page(world.devices());
    page.resize(800, 600);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    QStringList titles;
    for (DeviceCard* card : page.cards())
        titles.append(card->title_label()->text());
    EXPECT_EQ(titles, QStringList({"UPS3", "Office", "UPS2"}));
    EXPECT_EQ(page.scroll_area()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QSignalSpy clicked(&page, &OverviewPage::sigDeviceClicked);
    // Card 1 is device 0, the id the signal must carry.
    QTest::mouseClick(page.cards().at(1), Qt::RightButton); // any button counts
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toString(), "0");

    // Reload after two devices went: their cards go and their timers never fire again.
    QList<QPointer<DeviceCard>> old_cards;
    // The QPointers let the test see the old cards after the reload without keeping them alive.
    for (DeviceCard* card : page.cards()) {
        EXPECT_TRUE(card->refresh_timer().isActive()) << "a shown card refreshes";
        old_cards.append(card);
    }
    ASSERT_TRUE(world.devices().remove_device("2"));
    ASSERT_TRUE(world.devices().remove_device("1"));
    page.reloadDevices();
    // Every old card is still alive but stopped, including device 0's. The reload replaces every
    // card, so the one left afterwards is a new card.
    for (const auto& card : old_cards) {
        ASSERT_FALSE(card.isNull());
        EXPECT_FALSE(card->refresh_timer().isActive()) << "stopped before it is deleted";
    }
    QTest::qWait(1200); // past a timer period: a stale card would have refreshed
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto& card : old_cards)
        EXPECT_TRUE(card.isNull());
    ASSERT_EQ(page.cards().size(), 1);
    EXPECT_EQ(page.cards().at(0)->title_label()->text(), "Office");
    // After a short wait the new card's timer is expected to be running.
    QTest::qWait(50);
    EXPECT_TRUE(page.cards().at(0)->refresh_timer().isActive());

    // While the page is hidden the cards read nothing.
    page.hide();
    EXPECT_FALSE(page.cards().at(0)->refresh_timer().isActive());
}
