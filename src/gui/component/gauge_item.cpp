#include "gui/component/gauge_item.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>

namespace tessivar::gui {

namespace {

// Past the end of the scale the ring may run on by five segments (700 of 600
// lights 35); beyond that the segments and the pointer would wrap round onto
// the start of the scale and read as a small value.
constexpr double MAX_SHOWN_FRACTION = 7.0 / 6.0;

// A maximum the scale can be drawn from; 0 stands for "no scale".
double usable_maximum(double maximum)
{
    return std::isfinite(maximum) && maximum > 0 ? maximum : 0.0;
}

// The integer part of a scale value as text, safe for values no int can hold.
QString whole_part_text(double value)
{
    const double whole = std::trunc(value);
    if (std::fabs(whole) < 9.0e15)
        return DisplayNumber(static_cast<long long>(whole)).text();
    return DisplayNumber(whole).text();
}

QFont default_font_at(int point_size)
{
    QFont font;
    font.setPointSize(point_size);
    return font;
}

} // namespace

GaugeItem::GaugeItem(const QString& title, const QString& unit, double maximum, QWidget* parent)
    : QWidget(parent), title_(title), unit_(unit), maximum_(maximum)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void GaugeItem::set_data(const QString& title, double value, const QString& unit, double maximum)
{
    title_ = title;
    value_ = DisplayNumber(value);
    unit_ = unit;
    maximum_ = maximum;
    update();
}

void GaugeItem::set_data(const QString& title, const QString& value, const QString& unit, double maximum)
{
    bool ok = false;
    const double number = value.trimmed().toDouble(&ok);
    if (!ok)
        throw std::invalid_argument("not a number: " + value.toStdString());
    set_data(title, number, unit, maximum);
}

double GaugeItem::shown_fraction() const
{
    const double maximum = usable_maximum(maximum_);
    if (maximum == 0.0)
        return 0.0;
    const double fraction = value_.value() / maximum;
    if (std::isnan(fraction) || fraction < 0)
        return 0.0;
    return std::min(fraction, MAX_SHOWN_FRACTION);
}

int GaugeItem::lit_segments() const
{
    return static_cast<int>(shown_fraction() * SEGMENT_COUNT);
}

int GaugeItem::pointer_angle() const
{
    return 135 + static_cast<int>(shown_fraction() * 270);
}

QStringList GaugeItem::tick_labels() const
{
    const double maximum = usable_maximum(maximum_);
    QStringList labels;
    for (int k = 0; k <= 6; ++k)
        labels << whole_part_text(maximum * k / 6.0);
    return labels;
}

namespace {

struct DialGeometry {
    int cx, cy, gauge_radius, r1, ring_width, r2, r3;

    explicit DialGeometry(QSize size)
    {
        cx = size.width() / 2;
        cy = size.height() / 2;
        gauge_radius = std::min(cx, cy);
        r1 = static_cast<int>(0.9 * gauge_radius);
        ring_width = r1 / 5;
        r2 = r1 - ring_width + 2;
        r3 = r2 - ring_width - 2;
    }
    QRect circle(int radius) const { return {cx - radius, cy - radius, 2 * radius, 2 * radius}; }
};

// Segments 0 … count - 1 of the ring; segment i starts at
// 225 - 8.7 i - 2 (i div 5) degrees (a wider gap after every fifth) and runs 8° clockwise.
void draw_segments(QPainter& painter, const DialGeometry& dial, int count, const QColor& colour)
{
    QPen pen(colour);
    pen.setWidth(dial.ring_width);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    const QRect circle = dial.circle(dial.r2);
    for (int i = 0; i < count; ++i) {
        const int start = static_cast<int>((225 - 8.7 * i - 2 * (i / 5)) * 16);
        painter.drawArc(circle, start, -128);
    }
}

} // namespace

void GaugeItem::paint_scale(QPainter& painter, const QStringList& labels) const
{
    const DialGeometry dial(size());

    // Colour band: yellow for the first fifth of the scale, green, red for the last.
    QPen band_pen;
    band_pen.setWidth(dial.r1 / 20);
    band_pen.setCapStyle(Qt::FlatCap);
    const struct {
        const char* colour;
        int start;
        int span;
    } bands[] = {{"#F9D71C", 225, -54}, {"#00B83F", 171, -162}, {"#FF3333", 9, -54}};
    for (const auto& band : bands) {
        band_pen.setColor(QColor(band.colour));
        painter.setPen(band_pen);
        painter.drawArc(dial.circle(dial.r1), band.start * 16, band.span * 16);
    }

    draw_segments(painter, dial, SEGMENT_COUNT, QColor(0, 162, 59, 77));

    // Scale labels, clockwise from lower left to lower right.
    const int label_point_size = std::max(3, dial.r2 / 8);
    painter.save();
    painter.translate(dial.cx, dial.cy);
    painter.setPen(QColor("#595959"));
    painter.setFont(default_font_at(label_point_size));
    for (int k = 0; k < labels.size(); ++k) {
        const double angle = (135.0 + 270.0 * k / 6.0) * std::numbers::pi / 180.0;
        const double x = dial.r3 * std::cos(angle);
        const double y = dial.r3 * std::sin(angle);
        const int box_width = label_point_size * static_cast<int>(labels[k].size());
        const QRect box(static_cast<int>(x - box_width / 2.0), static_cast<int>(y - label_point_size / 2.0), box_width,
                        label_point_size + 1);
        painter.drawText(box, Qt::AlignCenter, labels[k]);
    }
    painter.restore();
}

void GaugeItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DialGeometry dial(size());

    // The band, the pale ring and the labels change only with the size and the
    // maximum; they are most of the cost of a frame, so they are drawn once
    // into a pixmap and reused by the page's refreshes.
    const QStringList labels = tick_labels();
    const qreal ratio = devicePixelRatioF();
    if (scale_layer_.isNull() || scale_layer_size_ != size() || scale_layer_labels_ != labels
        || scale_layer_.devicePixelRatioF() != ratio) {
        scale_layer_ = QPixmap(size() * ratio);
        scale_layer_.setDevicePixelRatio(ratio);
        scale_layer_.fill(Qt::transparent);
        QPainter layer(&scale_layer_);
        layer.setRenderHint(QPainter::Antialiasing);
        paint_scale(layer, labels);
        scale_layer_size_ = size();
        scale_layer_labels_ = labels;
    }
    painter.drawPixmap(0, 0, scale_layer_);

    draw_segments(painter, dial, lit_segments(), QColor("#00a23b"));

    // Pointer: a triangle from the hub towards the value, on a green hub.
    const int hub = dial.r3 / 9;
    painter.save();
    painter.translate(dial.cx, dial.cy);
    painter.save();
    painter.rotate(135);
    painter.rotate(static_cast<int>(shown_fraction() * 270));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#00a23b"));
    painter.drawPolygon(QPolygon({QPoint(dial.r3, 0), QPoint(0, hub - 1), QPoint(0, -(hub - 1))}));
    painter.drawEllipse(QPoint(0, 0), hub + 1, hub + 1);
    painter.restore();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#FFFFFF"));
    painter.drawEllipse(QPoint(0, 0), hub, hub);
    painter.restore();

    // Value line ending 2G below the top edge, the title directly above it.
    const int cx = dial.cx;
    const int gauge_radius = dial.gauge_radius;
    const QFont value_font = default_font_at(std::max(5, dial.r3 / 4));
    const QFontMetrics value_metrics(value_font);
    const QString value_text = value_.text() + ' ' + unit_;
    const int text_width = value_metrics.horizontalAdvance(value_text);
    const int text_height = value_metrics.height();
    painter.setPen(QColor("#333333"));
    painter.setFont(value_font);
    painter.drawText(QRect(static_cast<int>(cx - text_width / 2.0), 2 * gauge_radius - text_height, text_width,
                           text_height),
                     Qt::AlignCenter, value_text);

    const int title_width = value_metrics.horizontalAdvance(title_);
    painter.setFont(default_font_at(std::max(4, dial.r3 / 6)));
    painter.drawText(QRect(static_cast<int>(cx - title_width / 2.0), 2 * gauge_radius - 2 * text_height - 2,
                           title_width, text_height),
                     Qt::AlignCenter, title_);
}

} // namespace tessivar::gui
