/*
 * Paints a bar chart from bars that set_data builds out of variant maps, clamping each value to
 * the usable maximum and filling in defaults. paintEvent lays out the title band, a y axis with
 * Y_AXIS_TICK_COUNT ticks, the bars and their labels from the widget size, and records each bar's
 * rectangle and label rectangle. mouseMoveEvent hit-tests those stored rectangles, so hovering
 * follows the last paint rather than the current data; a miss or leaving the widget hides the
 * tooltip.
 */
#include "gui/component/bar_chart_item.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace tessivar::gui {

const std::pair<const char*, const char*> BarChartItem::DEFAULT_COLORS[4] = {
    {"#00a23b", "#d1fbe0"}, {"#007bff", "#cce5ff"}, {"#ffc107", "#fff3cd"}, {"#dc3545", "#f8d7da"}};

namespace {

// A maximum the axis can be drawn from; 0 stands for "no scale" (0, negative,
// NaN or infinite), which draws every bar as 0 and every tick as 0.
double usable_maximum(double maximum)
{
    return std::isfinite(maximum) && maximum > 0 ? maximum : 0.0;
}

DisplayNumber maximum_as_number(double maximum)
{
    // A whole maximum below 9.0e15 becomes an integer number so it prints as "150" rather than
    // "150.0"; anything else stays decimal.
    if (maximum == std::trunc(maximum) && std::fabs(maximum) < 9.0e15)
        return DisplayNumber(static_cast<long long>(maximum));
    return DisplayNumber(maximum);
}

QFont font_of_pixel_size(int pixels)
{
    QFont font;
    font.setPixelSize(pixels);
    return font;
}

} // namespace

BarChartItem::BarChartItem(const QString& title, double maximum, QWidget* parent)
    : QWidget(parent), title_(title), maximum_(maximum)
{
    setMinimumSize(MIN_SIZE, MIN_SIZE);
    setMouseTracking(true);
    setStyleSheet("QToolTip { background-color: white; color: #00a23b; padding: 1px; border-radius: 4px; "
                  "font-size: 12px; }");
}

void BarChartItem::set_data(const QString& title, const QList<QVariantMap>& bars)
{
    title_ = title;
    bars_.clear();
    bar_rects_.clear();
    label_rects_.clear();
    const double maximum = usable_maximum(maximum_);
    for (int i = 0; i < bars.size(); ++i) {
        const QVariantMap& given = bars[i];
        Bar bar;
        bar.label = given.contains("label") ? given.value("label").toString() : QString::number(i + 1);
        DisplayNumber value(0);
        // A missing value stays 0, and a value that from_variant cannot read is set back to 0.
        if (given.contains("value") && !DisplayNumber::from_variant(given.value("value"), value))
            value = DisplayNumber(0);
        // With maximum 150, a value of 200 becomes the whole 150 and -3 or NaN becomes 0; every
        // value becomes 0 when the maximum is unusable.
        if (maximum == 0.0 || std::isnan(value.value()) || value.value() < 0)
            value = DisplayNumber(0);
        else if (value.value() > maximum)
            value = maximum_as_number(maximum);
        bar.value = value;
        bar.unit = given.value("unit").toString();
        // Colours repeat every four bars, so bar 5 takes the pair of bar 1; a given colour text
        // overrides either end.
        const auto& [top, bottom] = DEFAULT_COLORS[i % 4];
        bar.color_start = QColor(given.contains("color_start") ? given.value("color_start").toString() : top);
        bar.color_end = QColor(given.contains("color_end") ? given.value("color_end").toString() : bottom);
        bars_.push_back(bar);
    }
    update();
}

void BarChartItem::clear()
{
    bars_.clear();
    bar_rects_.clear();
    label_rects_.clear();
    update();
}

QString BarChartItem::tooltip_text(int index) const
{
    const Bar& bar = bars_.at(static_cast<std::size_t>(index));
    // Trimming drops the trailing blank when there is no unit, so "L1: 80" ends without a space.
    QString text = (bar.label + ": " + bar.value.text() + ' ' + bar.unit).trimmed();
    if (text.startsWith(':'))
        text.remove(0, 1);  // an unnamed bar reads " 45.0 kW"
    return text;
}

void BarChartItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const int w = width();
    const int h = height();
    const int title_band = static_cast<int>(TITLE_HEIGHT_RATIO * h);
    const int left_margin = static_cast<int>(LEFT_MARGIN_RATIO * w);
    const int right_margin = static_cast<int>(RIGHT_MARGIN_RATIO * w);
    const int bottom_margin = static_cast<int>(BOTTOM_MARGIN_RATIO * h);
    const int label_column = static_cast<int>(Y_AXIS_LABEL_WIDTH_RATIO * w);
    const int x0 = left_margin + label_column;
    const int y0 = title_band;
    const int plot_width = std::max(0, w - left_margin - right_margin - label_column);
    const double maximum = usable_maximum(maximum_);

    const auto count = static_cast<int>(bars_.size());
    // The bars share 60% of the plot width in equal slots; each bar is a fifth of its slot and at
    // least 2 px wide.
    double slot = count > 0 ? static_cast<int>(TOTAL_BAR_AREA_RATIO * plot_width) / double(count) : 0.0;
    const int bar_width = count > 0 ? std::max(2, static_cast<int>(0.2 * slot)) : 0;

    // Each label under a bar has the room between its neighbours' centres, less a
    // gap. Too little room ("Phase A" in a narrow chart) first spreads the bars out
    // to at most the whole plot width, then makes the font smaller (down to
    // MIN_LABEL_PIXELS), and last breaks the label between its words - labels that
    // run into each other read as one.
    QFont label_font = font_of_pixel_size(std::max(8, static_cast<int>(0.2 * title_band)));
    if (count > 1) {
        auto widest = [this](const QFont& font) {
            const QFontMetrics metrics(font);
            int width = 0;
            for (const Bar& bar : bars_)
                width = std::max(width, metrics.horizontalAdvance(bar.label));
            return width;
        };
        // One pixel to spare: the painted text may be a fraction wider than its advance.
        const double most = plot_width / double(count);
        // With a 400 px widget the plot is 240 px wide, three bars get 48 px slots and 9 px bars.
        // A widest label of 60 px widens the slots to 67, which stays under the cap of 80.
        slot = std::min(most, std::max(slot, double(widest(label_font) + LABEL_GAP + 1)));
        // The font shrinks one pixel at a time until the widest label plus one fits the slot less
        // the gap, or the minimum size is reached. In the example, 61 fits 61, so the font does
        // not shrink.
        while (label_font.pixelSize() > MIN_LABEL_PIXELS && widest(label_font) + 1 > static_cast<int>(slot) - LABEL_GAP)
            label_font.setPixelSize(label_font.pixelSize() - 1);
    }
    const int label_room = std::max(1, static_cast<int>(slot) - LABEL_GAP);
    const int label_flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
    // The plot ends above the labels, also when they take two lines.
    int label_height = 0;
    // Labels are measured only when there are two or more bars, since a single bar is drawn
    // without a label; otherwise only the bottom margin is kept below the plot.
    if (count > 1) {
        const QFontMetrics metrics(label_font);
        for (const Bar& bar : bars_)
            label_height = std::max(label_height, metrics.boundingRect(QRect(0, 0, label_room, h), label_flags,
                                                                       bar.label).height());
    }
    const int plot_height = std::max(0, h - title_band - std::max(bottom_margin, label_height + 3));

    if (!title_.isEmpty()) {
        painter.setPen(QColor("#000000"));
        painter.setFont(font_of_pixel_size(std::max(8, static_cast<int>(0.3 * title_band))));
        painter.drawText(QRect(0, 0, w, title_band), Qt::AlignLeft | Qt::AlignTop, title_);
    }

    const QColor grid_colour(221, 221, 221, 128);
    painter.setPen(grid_colour);
    painter.drawLine(x0, y0 - 15, x0, y0 + plot_height);
    const QFont tick_font = font_of_pixel_size(std::max(7, static_cast<int>(0.2 * title_band)));
    const QFontMetrics tick_metrics(tick_font);
    painter.setFont(tick_font);
    const int tick_steps = Y_AXIS_TICK_COUNT - 1;
    for (int k = 0; k < Y_AXIS_TICK_COUNT; ++k) {
        // Ticks run from 0 to the maximum in equal steps, e.g. 0, 30, 60, 90, 120, 150 for 150.
        // With no usable maximum every tick reads 0, but share still spaces the lines evenly.
        const double tick_value = k * maximum / tick_steps;
        const double share = maximum > 0 ? tick_value / maximum : double(k) / tick_steps;
        const int y = static_cast<int>(y0 + plot_height - share * plot_height);
        // The label ends 5 pixels left of the axis in a box 25 x 12 around its
        // tick; a larger font (a tall chart) widens and heightens the box, since
        // a fixed one would cut "150" down to "50" and misstate the scale.
        const QString tick_text = maximum_as_number(std::trunc(tick_value)).text();
        const int box_width = std::max(25, tick_metrics.horizontalAdvance(tick_text));
        const int box_height = std::max(12, tick_metrics.height());
        painter.setPen(QColor("#595959"));
        painter.drawText(QRect(x0 - 5 - box_width, y - box_height / 2, box_width, box_height),
                         Qt::AlignRight | Qt::AlignVCenter, tick_text);
        painter.setPen(grid_colour);
        painter.drawLine(x0, y, x0 + plot_width, y);
    }

    painter.setFont(label_font);
    // Both vectors are reset to one entry per bar on each paint, so their indices match bars_.
    bar_rects_.assign(bars_.size(), std::nullopt);
    label_rects_.assign(bars_.size(), QRect());
    // Any width the slots leave is split evenly on both sides; in the example, (240 - 3 × 67) / 2
    // gives an offset of 19.5 px.
    const double offset = (plot_width - count * slot) / 2;
    for (int i = 0; i < count; ++i) {
        const Bar& bar = bars_[static_cast<std::size_t>(i)];
        const double centre = x0 + offset + i * slot + slot / 2;
        const int left = static_cast<int>(centre - bar_width / 2.0);
        // A bar of 0, or any bar when the maximum is unusable, is not painted and keeps nullopt,
        // so it gets no tooltip. A value of 75 of 150 in a 120 px plot draws 60 px tall.
        if (bar.value.value() > 0 && maximum > 0) {
            const int bar_height = static_cast<int>(bar.value.value() / maximum * plot_height);
            const int top = static_cast<int>(y0 + plot_height - bar_height);
            const QRect rect(left, top, bar_width, bar_height);
            QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
            gradient.setColorAt(0, bar.color_start);
            gradient.setColorAt(1, bar.color_end);
            painter.setPen(Qt::NoPen);
            painter.fillRect(rect, gradient);
            bar_rects_[static_cast<std::size_t>(i)] = rect;
        }
        if (count > 1 && !bar.label.isEmpty()) {
            painter.setPen(QColor("#666666"));
            // drawText writes the rectangle the text actually took into label_rects_.
            painter.drawText(QRect(static_cast<int>(centre - label_room / 2.0), y0 + plot_height + 2, label_room, h),
                             label_flags, bar.label, &label_rects_[static_cast<std::size_t>(i)]);
        }
    }
}

void BarChartItem::mouseMoveEvent(QMouseEvent* event)
{
    hovered_index_ = -1;
    for (std::size_t i = 0; i < bar_rects_.size(); ++i) {
        // The first stored rectangle holding the mouse wins, and its tooltip appears 10 px below
        // and to the right of the pointer.
        if (bar_rects_[i] && bar_rects_[i]->contains(event->pos())) {
            hovered_index_ = static_cast<int>(i);
            QToolTip::showText(event->globalPos() + QPoint(10, 10), tooltip_text(hovered_index_), this);
            break;
        }
    }
    if (hovered_index_ < 0)
        QToolTip::hideText();
    QWidget::mouseMoveEvent(event);
}

void BarChartItem::leaveEvent(QEvent* event)
{
    QToolTip::hideText();
    hovered_index_ = -1;
    QWidget::leaveEvent(event);
}

} // namespace tessivar::gui
