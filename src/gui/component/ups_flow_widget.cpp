#include "gui/component/ups_flow_widget.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include "gui/widgets/my_icon_font.h"

namespace tessivar::gui {

namespace {

using Status = UpsFlowWidget::FlowStatus;
using W = UpsFlowWidget;

const QColor TRACK_COLOUR("#dddddd");
const QColor LIVE_COLOUR("#00a23b");
constexpr int ICON_POINT_SIZE = 28;

int whole_number(const QVariant& value)
{
    bool ok = false;
    if (value.type() == QVariant::String) {
        const int number = value.toString().trimmed().toInt(&ok);
        if (ok)
            return number;
    } else if (value.canConvert<double>()) {
        const double number = value.toDouble(&ok);
        if (ok && std::isfinite(number) && std::fabs(number) < 2147483648.0)
            return static_cast<int>(number);  // cut towards zero, as int() does
    }
    throw std::invalid_argument("not a whole number: " + value.toString().toStdString());
}

} // namespace

const std::array<UpsFlowWidget::Track, UpsFlowWidget::FLOW_LINE_COUNT>& UpsFlowWidget::tracks()
{
    // Derived from the icon grid: e.g. FlowMainIp is (X1 + IW/2, Y3 - FH/2, X2 - X1 - IW, FH).
    static const std::array<Track, FLOW_LINE_COUNT> table{{
        {QRect(30, 93, 230, 6), FlowDirection::Horizontal},   // FlowByp11
        {QRect(300, 93, 198, 6), FlowDirection::Horizontal},  // FlowByp21
        {QRect(492, 99, 6, 70), FlowDirection::Vertical},     // FlowByp22
        {QRect(498, 163, 52, 6), FlowDirection::Horizontal},  // FlowByp23
        {QRect(30, 163, 100, 6), FlowDirection::Horizontal},  // FlowMainIp
        {QRect(170, 163, 230, 6), FlowDirection::Horizontal}, // FlowRec1
        {QRect(170, 163, 113, 6), FlowDirection::Horizontal}, // FlowRec2
        {QRect(283, 163, 120, 6), FlowDirection::Horizontal}, // FlowRec3
        {QRect(277, 169, 6, 37), FlowDirection::Vertical},    // FlowBatt
        {QRect(440, 163, 110, 6), FlowDirection::Horizontal}, // FlowInv
    }};
    return table;
}

const std::array<UpsFlowWidget::Icon, UpsFlowWidget::ICON_COUNT>& UpsFlowWidget::icons()
{
    static const std::array<Icon, ICON_COUNT> table{{
        {QPoint(X1, Y2), "flow_grid"},  // GRID_TOP
        {QPoint(X1, Y3), "flow_grid"},  // GRID_MAIN
        {QPoint(X2, Y3), "flow_rect"},  // RECTIFIER
        {QPoint(X3, Y2), "flow_byp"},   // BYPASS
        {QPoint(X3, Y4), "flow_bat"},   // BATTERY
        {QPoint(X4, Y3), "flow_inv"},   // INVERTER
        {QPoint(X5, Y3), "flow_load"},  // LOAD
    }};
    return table;
}

UpsFlowWidget::FlowState UpsFlowWidget::flow_state(int supply_source, int battery_status)
{
    const bool charging = battery_status == 1 || battery_status == 2;
    FlowState state;
    auto light = [&state](std::initializer_list<IconType> lit) {
        for (IconType icon : lit)
            state.active_icons[icon] = true;
    };
    if (supply_source == 1 && (battery_status == 0 || charging)) {
        // Mains: grid -> rectifier -> inverter -> load, and down into the battery while charging.
        state.runs = {{FlowInv, Status::FlowPos, 0, 0}, {FlowRec1, Status::FlowPos, 0, -3},
                      {FlowMainIp, Status::FlowPos, 0, 0}};
        light({GRID_MAIN, RECTIFIER, INVERTER, LOAD});
        if (charging) {
            state.runs.push_back({FlowBatt, Status::FlowPos, -1, -3});
            light({BATTERY});
        }
    } else if (supply_source == 1 && battery_status == 3) {
        // On battery: up out of the battery, on to the inverter and the load.
        state.runs = {{FlowInv, Status::FlowPos, 0, 0}, {FlowRec3, Status::FlowPos, -4, 0},
                      {FlowBatt, Status::FlowNeg, -1, -3}};
        light({BATTERY, INVERTER, LOAD});
    } else if (supply_source == 2 && (battery_status == 0 || charging)) {
        // Bypass: top grid -> bypass -> down the riser -> load; the rectifier charges while charging.
        state.runs = {{FlowByp11, Status::FlowPos, 0, 0}, {FlowByp21, Status::FlowPos, -7, -6},
                      {FlowByp22, Status::FlowPos, -3, -4}, {FlowByp23, Status::FlowPos, -3, 0}};
        light({GRID_TOP, BYPASS, LOAD});
        if (charging) {
            state.runs.push_back({FlowBatt, Status::FlowPos, -1, -3});
            state.runs.push_back({FlowRec2, Status::FlowPos, -1, -5});
            state.runs.push_back({FlowMainIp, Status::FlowPos, 0, 0});
            light({GRID_MAIN, RECTIFIER, BATTERY});
        }
    }
    return state;
}

const char* UpsFlowWidget::power_path(int supply_source, int battery_status)
{
    const FlowState state = flow_state(supply_source, battery_status);
    if (state.runs.empty())
        return "none";
    if (supply_source == 2)
        return "bypass";
    return battery_status == 3 ? "battery" : "mains";
}

std::vector<QPointF> UpsFlowWidget::dot_positions(const TrackRun& run, int phase)
{
    const Track& track = tracks()[run.line];
    const QRect& r = track.rect;
    const bool horizontal = track.direction == FlowDirection::Horizontal;
    const int inset = (FH - PH) / 2;
    const int origin = horizontal ? r.x() : r.y();
    const int length = horizontal ? r.width() : r.height();
    auto at = [&](int p) {
        return horizontal ? QPointF(p, r.y() + inset) : QPointF(r.x() + inset, p);
    };

    std::vector<QPointF> dots;
    if (run.status == Status::FlowPos) {
        for (int p = origin + phase + run.start_offset; p <= origin + length + run.end_offset; p += STEPS)
            dots.push_back(at(p));
    } else if (run.status == Status::FlowNeg) {
        for (int p = origin + length - phase + run.start_offset; p >= origin + run.end_offset; p -= STEPS)
            dots.push_back(at(p));
    }
    return dots;
}

UpsFlowWidget::UpsFlowWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("powerFlow"));
    setMinimumSize(10, 10);
    setStyleSheet("background-color:#ffffff");
    setProperty("power_path", QString::fromLatin1(power_path(0, 0)));
    connect(&timer_, &QTimer::timeout, this, &UpsFlowWidget::step_phase);
    // The timer runs only while the widget is shown (showEvent / hideEvent):
    // the device page creates the diagram hidden, and a hidden diagram should
    // cost nothing.
    timer_.setInterval(50);
}

void UpsFlowWidget::set_data(int supply_source, int battery_status)
{
    supply_source_ = supply_source;
    battery_status_ = battery_status;
    const QString path = QString::fromLatin1(power_path(supply_source, battery_status));
    if (property("power_path").toString() != path)
        setProperty("power_path", path);
    update();
}

void UpsFlowWidget::set_data(const QVariant& supply_source, const QVariant& battery_status)
{
    set_data(whole_number(supply_source), whole_number(battery_status));
}

double UpsFlowWidget::diagram_scale() const
{
    const double w = width();
    const double h = height();
    const double preferred = std::min(w / DW, h / DH) * 1.2;
    // The drawing spans x -10 ... 590 and y 76 ... 246; with the offsets below
    // these limits keep all of it inside the widget. The preferred scale alone
    // cuts the grid and load icons off in the device page's usual cell
    // (about 565 x 207) and in any cell less than about 2.6 times as wide as
    // high; a wide cell (800 x 250) keeps the preferred scale.
    const double fits_left = (w / 2 - 10) / 285;
    const double fits_right = (w / 2 + 10) / 315;
    const double fits_height = h / 192;
    return std::max(0.0, std::min({preferred, fits_left, fits_right, fits_height}));
}

QPointF UpsFlowWidget::diagram_offset() const
{
    const double scale = diagram_scale();
    return {(width() - scale * DW) / 2 - 10, (height() - scale * DH) / 2 - 0.1 * DH * scale};
}

QRect UpsFlowWidget::widget_rect(const QRectF& diagram_rect) const
{
    const double scale = diagram_scale();
    const QPointF offset = diagram_offset();
    const QRectF mapped(offset + diagram_rect.topLeft() * scale, diagram_rect.size() * scale);
    return mapped.toAlignedRect().adjusted(-2, -2, 2, 2); // antialiased edges
}

void UpsFlowWidget::step_phase()
{
    phase_ = (phase_ + 2) % STEPS;
    // Only the tracks with dots change: repainting just them keeps the five
    // frames a second from redrawing the icons (text shaping) every time.
    QRegion moving;
    for (const TrackRun& run : flow_state(supply_source_, battery_status_).runs)
        moving += widget_rect(tracks()[run.line].rect);
    if (!moving.isEmpty())
        update(moving);
}

void UpsFlowWidget::showEvent(QShowEvent* event)
{
    timer_.start(SHOWN_INTERVAL_MS);
    QWidget::showEvent(event);
}

void UpsFlowWidget::hideEvent(QHideEvent* event)
{
    timer_.stop();
    QWidget::hideEvent(event);
}

void UpsFlowWidget::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(diagram_offset());
    const double scale = diagram_scale();
    painter.scale(scale, scale);

    painter.setPen(Qt::NoPen);
    for (const Track& track : tracks())
        painter.fillRect(track.rect, TRACK_COLOUR);

    const FlowState state = flow_state(supply_source_, battery_status_);
    painter.setBrush(LIVE_COLOUR);
    for (const TrackRun& run : state.runs) {
        painter.fillRect(tracks()[run.line].rect, TRACK_COLOUR);
        for (const QPointF& dot : dot_positions(run, phase_))
            painter.drawEllipse(QRectF(dot, QSizeF(PH, PH)));
    }

    QFont icon_font;
    try {
        icon_font = MyIconFont::getFont(ICON_POINT_SIZE);
    } catch (const IconFontError&) {
        return;  // the desktop never starts without its icon font; draw no glyphs rather than end the program
    }
    painter.setFont(icon_font);
    const auto& glyphs = MyIconFont::icons();
    for (int i = 0; i < ICON_COUNT; ++i) {
        const Icon& icon = icons()[static_cast<std::size_t>(i)];
        const QRect box(icon.centre.x() - IW / 2, icon.centre.y() - IW / 2, IW, IW);
        if (!event->region().intersects(widget_rect(box.adjusted(-IW / 4, -IW / 4, IW / 4, IW / 4))))
            continue; // outside what is repainted (the moving dots)
        painter.setPen(state.active_icons[static_cast<std::size_t>(i)] ? LIVE_COLOUR : TRACK_COLOUR);
        painter.drawText(box, Qt::AlignCenter, glyphs.value(icon.glyph));
    }
}

} // namespace tessivar::gui
