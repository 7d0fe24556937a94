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

void GaugeItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const int cx = width() / 2;
    const int cy = height() / 2;
    const int gauge_radius = std::min(cx, cy);
    const int r1 = static_cast<int>(0.9 * gauge_radius);

    // Colour band: yellow for the first fifth of the scale, green, red for the last.
    QPen band_pen;
    band_pen.setWidth(r1 / 20);
    band_pen.setCapStyle(Qt::FlatCap);
    const QRect band_circle(cx - r1, cy - r1, 2 * r1, 2 * r1);
    const struct {
        const char* colour;
        int start;
        int span;
    } bands[] = {{"#F9D71C", 225, -54}, {"#00B83F", 171, -162}, {"#FF3333", 9, -54}};
    for (const auto& band : bands) {
        band_pen.setColor(QColor(band.colour));
        painter.setPen(band_pen);
        painter.drawArc(band_circle, band.start * 16, band.span * 16);
    }

    // Segment ring: thirty pale segments, then the lit ones over them.
    const int ring_width = r1 / 5;
    const int r2 = r1 - ring_width + 2;
    const QRect ring_circle(cx - r2, cy - r2, 2 * r2, 2 * r2);
    QPen ring_pen;
    ring_pen.setWidth(ring_width);
    ring_pen.setCapStyle(Qt::FlatCap);
    auto draw_segments = [&](int count, const QColor& colour) {
        ring_pen.setColor(colour);
        painter.setPen(ring_pen);
        for (int i = 0; i < count; ++i) {
            const int start = static_cast<int>((225 - 8.7 * i - 2 * (i / 5)) * 16);
            painter.drawArc(ring_circle, start, -128);
        }
    };
    draw_segments(SEGMENT_COUNT, QColor(0, 162, 59, 77));
    draw_segments(lit_segments(), QColor("#00a23b"));

    // Scale labels, clockwise from lower left to lower right.
    const int label_point_size = std::max(3, r2 / 8);
    const int r3 = r2 - ring_width - 2;
    painter.save();
    painter.translate(cx, cy);
    painter.setPen(QColor("#595959"));
    painter.setFont(default_font_at(label_point_size));
    const QStringList labels = tick_labels();
    for (int k = 0; k < labels.size(); ++k) {
        const double angle = (135.0 + 270.0 * k / 6.0) * std::numbers::pi / 180.0;
        const double x = r3 * std::cos(angle);
        const double y = r3 * std::sin(angle);
        const int box_width = label_point_size * static_cast<int>(labels[k].size());
        const QRect box(static_cast<int>(x - box_width / 2.0), static_cast<int>(y - label_point_size / 2.0), box_width,
                        label_point_size + 1);
        painter.drawText(box, Qt::AlignCenter, labels[k]);
    }

    // Pointer: a triangle from the hub towards the value, on a green hub.
    const int hub = r3 / 9;
    painter.save();
    painter.rotate(135);
    painter.rotate(static_cast<int>(shown_fraction() * 270));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#00a23b"));
    painter.drawPolygon(QPolygon({QPoint(r3, 0), QPoint(0, hub - 1), QPoint(0, -(hub - 1))}));
    painter.drawEllipse(QPoint(0, 0), hub + 1, hub + 1);
    painter.restore();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#FFFFFF"));
    painter.drawEllipse(QPoint(0, 0), hub, hub);
    painter.restore();

    // Value line ending 2G below the top edge, the title directly above it.
    const QFont value_font = default_font_at(std::max(5, r3 / 4));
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
    painter.setFont(default_font_at(std::max(4, r3 / 6)));
    painter.drawText(QRect(static_cast<int>(cx - title_width / 2.0), 2 * gauge_radius - 2 * text_height - 2,
                           title_width, text_height),
                     Qt::AlignCenter, title_);
}

} // namespace tessivar::gui
