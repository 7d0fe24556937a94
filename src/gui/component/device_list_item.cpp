/*
 * Lays out a fixed 10 px dot and the name left-aligned, with a stretch after them. The constructor
 * chooses between the online style and the at-start offline style; setOnline afterwards chooses
 * between online and the later offline style.
 */
#include "gui/component/device_list_item.h"

#include <QHBoxLayout>
#include <QLabel>

namespace tessivar::gui {

DeviceListItem::DeviceListItem(const QString& name, bool online, QWidget* parent)
    : QWidget(parent), status_dot_(new QLabel(this)), name_label_(new QLabel(name, this))
{
    status_dot_->setFixedSize(10, 10);
    status_dot_->setStyleSheet(online ? ONLINE_STYLE : OFFLINE_AT_START_STYLE);
    name_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(6);
    layout->addWidget(status_dot_);
    layout->addWidget(name_label_);
    layout->addStretch();
}

void DeviceListItem::setOnline(bool online)
{
    status_dot_->setStyleSheet(online ? ONLINE_STYLE : OFFLINE_STYLE);
}

} // namespace tessivar::gui
