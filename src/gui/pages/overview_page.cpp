/*
 * Shows one DeviceCard for each configured device, in a flow layout inside a scroll area that only
 * scrolls vertically. The cards come from the device manager's device list. A click on a card is
 * passed on as sigDeviceClicked with that card's id. reloadDevices retires the current cards
 * before clearing the layout and building new ones.
 */
#include "gui/pages/overview_page.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "device_manager.h"
#include "gui/widgets/device_card.h"
#include "gui/widgets/flow_layout.h"
#include "utils/json_util.h"

namespace tessivar::gui {

OverviewPage::OverviewPage(DeviceManager& device_manager, QWidget* parent)
    : QWidget(parent), device_manager(device_manager)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    // With horizontal scrolling off, the flow layout wraps the cards to the page width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setStyleSheet(QStringLiteral("border: none;"));
    content_ = new QWidget();
    flow = new FlowLayout(content_, 10, 15);
    scroll->setWidget(content_);
    layout->addWidget(scroll);
    add_cards_from_list();
}

void OverviewPage::add_cards_from_list()
{
    const Json devices = device_manager.get_devices();
    for (const Json& entry : devices) {
        // A non-object entry gets no card. A name that is not a string gives the card an empty
        // name.
        if (!entry.is_object())
            continue;
        const Json id = entry.value("device_id", Json());
        const Json name = entry.value("name", Json(""));
        addDeviceCard(QString::fromStdString(key_text(id)),
                      name.is_string() ? QString::fromStdString(name.get<std::string>()) : QString());
    }
}

void OverviewPage::addDeviceCard(const QString& device_id, const QString& name)
{
    // The card is parented to the scroll content, so it is deleted with the page unless the layout
    // clears it earlier.
    auto* card = new DeviceCard(device_manager, device_id, name, content_);
    connect(card, &DeviceCard::clicked, this, &OverviewPage::navigateToDeviceList);
    flow->addWidget(card);
}

void OverviewPage::reloadDevices()
{
    // A card on its way out reads nothing more, even before it is deleted.
    for (DeviceCard* card : cards())
        card->retire();
    flow->clear();
    add_cards_from_list();
}

QList<DeviceCard*> OverviewPage::cards() const
{
    QList<DeviceCard*> found;
    // Only DeviceCard widgets are collected. An item with no widget gives null, and qobject_cast
    // passes null through, so that item is skipped.
    for (int i = 0; i < flow->count(); ++i)
        if (auto* card = qobject_cast<DeviceCard*>(flow->itemAt(i)->widget()))
            found.append(card);
    return found;
}

void OverviewPage::navigateToDeviceList(const QString& device_id)
{
    emit sigDeviceClicked(device_id);
}

void OverviewPage::resizeEvent(QResizeEvent* event)
{
    // The base handler runs first. Then invalidating and activating the flow layout re-wraps the
    // cards to the new width at once.
    QWidget::resizeEvent(event);
    flow->invalidate();
    flow->activate();
}

} // namespace tessivar::gui
