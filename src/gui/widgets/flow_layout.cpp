#include "gui/widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace tessivar::gui {

FlowLayout::FlowLayout(QWidget* parent, int margin, int spacing) : QLayout(parent)
{
    setContentsMargins(margin, margin, margin, margin);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items (not their widgets, which belong to the parent widget).
    while (!items.isEmpty())
        delete items.takeFirst();
}

void FlowLayout::addItem(QLayoutItem* item)
{
    items.append(item);
}

int FlowLayout::count() const
{
    return items.size();
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < items.size() ? items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < items.size() ? items.takeAt(index) : nullptr;
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : items)
        size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    const QMargins margins = contentsMargins();
    const int gap = spacing();
    int x = rect.x() + margins.left();
    int y = rect.y() + margins.top();
    int line_height = 0;
    int lowest = y;
    for (QLayoutItem* item : items) {
        // A card is never laid out below its minimum size.
        const QSize size = item->sizeHint().expandedTo(item->minimumSize());
        // Tested for every item, also the first of a line: an item wider than the
        // whole line still moves down one line and is clipped at the right.
        if (x + size.width() > rect.right() - margins.right()) {
            x = rect.x() + margins.left();
            y += line_height + gap;
            line_height = 0;
        }
        item->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + gap;
        line_height = std::max(line_height, size.height());
        lowest = std::max(lowest, y + size.height());
    }
    const int total_height = lowest + margins.bottom();
    if (QWidget* owner = parentWidget(); owner && owner->minimumHeight() != total_height)
        owner->setMinimumHeight(total_height);
}

void FlowLayout::clear()
{
    while (!items.isEmpty()) {
        QLayoutItem* item = items.takeFirst();
        if (QWidget* widget = item->widget()) {
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    if (QWidget* owner = parentWidget())
        owner->setMinimumHeight(0);
}

} // namespace tessivar::gui
