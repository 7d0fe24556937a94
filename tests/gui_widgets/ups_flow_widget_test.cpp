#include <QTest>

#include <algorithm>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "gui/component/ups_flow_widget.h"
#include "widget_probe.h"

namespace tessivar::gui {
namespace {

using Flow = UpsFlowWidget;
using test::is_green;
using test::is_track_grey;
using test::pixel_at;

// At 800 x 250 the diagram is scaled by 1.2 and moved by (60, -55).
const QSize kSize(800, 250);
QPointF to_widget(double x, double y)
{
    return {60 + 1.2 * x, -55 + 1.2 * y};
}

void advance_phase(Flow& flow, int steps)
{
    for (int i = 0; i < steps; ++i)
        QMetaObject::invokeMethod(&flow, "step_phase");
}

struct DotCase {
    const char* name;
    int supply, battery, phase;
    Flow::FlowLineIndex line;
    std::vector<QPointF> dots;  // top-left corners, diagram units
};

std::vector<QPointF> horizontal_dots(int from, int to, int y)
{
    std::vector<QPointF> dots;
    for (int x = from; x <= to; x += 10)
        dots.emplace_back(x, y);
    return dots;
}

const DotCase kDotCases[] = {
    {"mains, phase 0: twelve dots on the inverter track", 1, 0, 0, Flow::FlowInv, horizontal_dots(440, 550, 164)},
    {"mains, phase 2: eleven dots, moved right", 1, 0, 2, Flow::FlowInv, horizontal_dots(442, 542, 164)},
    {"mains: the rectifier track stops 3 short", 1, 0, 0, Flow::FlowRec1, horizontal_dots(170, 390, 164)},
    {"on battery: dots climb out of the battery", 1, 3, 0, Flow::FlowBatt,
     {{278, 205}, {278, 195}, {278, 185}, {278, 175}}},
    {"on battery, phase 4: higher up", 1, 3, 4, Flow::FlowBatt, {{278, 201}, {278, 191}, {278, 181}, {278, 171}}},
    {"charging: dots run down into the battery", 1, 1, 0, Flow::FlowBatt,
     {{278, 168}, {278, 178}, {278, 188}, {278, 198}}},
    {"bypass: down the riser", 2, 0, 0, Flow::FlowByp22,
     {{493, 96}, {493, 106}, {493, 116}, {493, 126}, {493, 136}, {493, 146}, {493, 156}}},
    {"bypass while charging feeds the battery from the rectifier", 2, 2, 6, Flow::FlowRec2,
     horizontal_dots(175, 275, 164)},
};

void PrintTo(const DotCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlowDots : public ::testing::TestWithParam<DotCase> {};

TEST_P(FlowDots, DotsSitWhereTheStateAndPhasePutThem)
{
    const DotCase& c = GetParam();
    Flow flow;
    flow.set_data(c.supply, c.battery);
    advance_phase(flow, c.phase / 2);
    ASSERT_EQ(flow.phase(), c.phase);

    const Flow::FlowState state = Flow::flow_state(c.supply, c.battery);
    const auto run = std::find_if(state.runs.begin(), state.runs.end(), [&](const auto& r) { return r.line == c.line; });
    ASSERT_NE(run, state.runs.end());
    EXPECT_EQ(Flow::dot_positions(*run, c.phase), c.dots);

    const QImage image = test::render_widget(flow, kSize);
    const bool vertical = Flow::tracks()[c.line].direction == Flow::FlowDirection::Vertical;
    for (const QPointF& dot : c.dots) {
        SCOPED_TRACE(dot.x() * 1000 + dot.y());
        EXPECT_TRUE(is_green(pixel_at(image, to_widget(dot.x() + 2, dot.y() + 2))));
        // Half a spacing on, within the track, there is only the grey track.
        const QPointF gap = vertical ? QPointF(dot.x() + 2, dot.y() + 7) : QPointF(dot.x() + 7, dot.y() + 2);
        const QRect track = Flow::tracks()[c.line].rect;
        if (track.contains(gap.toPoint()) && track.contains((gap + QPointF(1, 1)).toPoint())) {
            EXPECT_TRUE(is_track_grey(pixel_at(image, to_widget(gap.x(), gap.y()))));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FlowDots, ::testing::ValuesIn(kDotCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct IconCase {
    int supply, battery;
    std::vector<Flow::IconType> lit;
};

TEST(UpsFlowWidget, IconsLightAndTracksRunByState)
{
    using I = Flow::IconType;
    const IconCase cases[] = {
        {1, 0, {I::GRID_MAIN, I::RECTIFIER, I::INVERTER, I::LOAD}},
        {1, 2, {I::GRID_MAIN, I::RECTIFIER, I::BATTERY, I::INVERTER, I::LOAD}},
        {1, 3, {I::BATTERY, I::INVERTER, I::LOAD}},
        {2, 0, {I::GRID_TOP, I::BYPASS, I::LOAD}},
        {2, 1, {I::GRID_TOP, I::GRID_MAIN, I::RECTIFIER, I::BYPASS, I::BATTERY, I::LOAD}},
        // Grey only: no supply, bypass on battery, unknown pairs.
        {0, 0, {}},
        {0, 3, {}},
        {2, 3, {}},
        {1, 4, {}},
        {-1, 1, {}},
        {7, 0, {}},
    };
    for (const IconCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.supply) + "," + std::to_string(c.battery));
        Flow flow;
        flow.set_data(c.supply, c.battery);
        const QImage image = test::render_widget(flow, kSize);
        for (int i = 0; i < Flow::ICON_COUNT; ++i) {
            const QPoint centre = Flow::icons()[std::size_t(i)].centre;
            // The icon's box less a margin that a dot at a track's end may reach into.
            const QRectF box(to_widget(centre.x() - 14, centre.y() - 14), to_widget(centre.x() + 14, centre.y() + 14));
            const int green = test::count_pixels(image, box.toRect(), is_green);
            const int grey = test::count_pixels(image, box.toRect(), is_track_grey);
            const bool lit = std::find(c.lit.begin(), c.lit.end(), i) != c.lit.end();
            if (lit) {
                EXPECT_GT(green, 30) << "icon " << i << " should be green";
            } else {
                EXPECT_TRUE(green == 0 && grey > 30) << "icon " << i << " should be grey";
            }
        }
        if (c.lit.empty()) {
            EXPECT_EQ(test::count_pixels(image, image.rect(), is_green), 0);
        }
    }
}

TEST(UpsFlowWidget, ScalesToItsSizeAndKeepsTheWholeDrawingInside)
{
    struct {
        QSize size;
        double scale;  // 1.2 x min(w / 550, h / 250) unless that pushes the drawing out
        QPointF offset;
    } const cases[] = {
        {QSize(800, 250), 1.2, QPointF(60, -55)},
        {QSize(1600, 500), 2.4, QPointF(130, -110)},
        {QSize(1000, 200), 0.96, QPointF(226, -44)},
        // Narrower than about 2.6 : 1 the scale shrinks so that the grid icons
        // (from x -10) and the load icon (to x 590) stay inside.
        {QSize(500, 300), 260.0 / 315, QPointF((500 - 260.0 / 315 * 550) / 2 - 10, (300 - 260.0 / 315 * 250) / 2 - 26 * 250.0 / 315)},
        {QSize(565, 207), 292.5 / 315, QPointF((565 - 292.5 / 315 * 550) / 2 - 10, (207 - 292.5 / 315 * 250) / 2 - 29.25 * 250.0 / 315)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.width());
        Flow flow;
        flow.set_data(1, 0);
        const QImage image = test::render_widget(flow, c.size);
        EXPECT_NEAR(flow.diagram_scale(), c.scale, 1e-9);
        EXPECT_NEAR(flow.diagram_offset().x(), c.offset.x(), 1e-9);
        EXPECT_NEAR(flow.diagram_offset().y(), c.offset.y(), 1e-9);
        // The first dot of the inverter track, wherever the size puts it.
        EXPECT_TRUE(is_green(pixel_at(image, c.offset + QPointF(442, 166) * c.scale)));
        // The whole drawing, x -10 … 590 and y 76 … 246, is inside.
        const QPointF top_left = c.offset + QPointF(-10, 76) * c.scale;
        const QPointF bottom_right = c.offset + QPointF(590, 246) * c.scale;
        EXPECT_GE(top_left.x(), -1e-9);
        EXPECT_GE(top_left.y(), -1e-9);
        EXPECT_LE(bottom_right.x(), c.size.width() + 1e-9);
        EXPECT_LE(bottom_right.y(), c.size.height() + 1e-9);
    }
    Flow tiny;  // the smallest size draws nothing inverted
    tiny.resize(10, 10);
    EXPECT_GE(tiny.diagram_scale(), 0);
    test::render_widget(tiny, QSize(10, 10));
}

TEST(UpsFlowWidget, TimerRunsOnlyWhileShownAndKeepsThePhase)
{
    Flow flow;
    EXPECT_FALSE(flow.animation_timer().isActive());
    flow.resize(kSize);
    flow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&flow));
    EXPECT_TRUE(flow.animation_timer().isActive());
    EXPECT_EQ(flow.animation_timer().interval(), Flow::SHOWN_INTERVAL_MS);
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.phase() == 4; }, 3000));
    flow.hide();
    EXPECT_FALSE(flow.animation_timer().isActive());
    QTest::qWait(450);
    EXPECT_EQ(flow.phase(), 4);
    flow.show();
    EXPECT_TRUE(flow.animation_timer().isActive());
    EXPECT_EQ(flow.phase(), 4);  // the dots go on from where they stopped
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.phase() == 6; }, 3000));
}

TEST(UpsFlowWidget, SetDataTakesWholeNumbersAndRefusesTheRest)
{
    Flow flow;
    flow.set_data(QVariant(1), QVariant(3.9));
    EXPECT_EQ(flow.supply_source(), 1);
    EXPECT_EQ(flow.battery_status(), 3);
    flow.set_data(QVariant(" 2 "), QVariant(qlonglong(1)));
    EXPECT_EQ(flow.supply_source(), 2);
    EXPECT_EQ(flow.battery_status(), 1);
    for (const QVariant& bad : {QVariant("abc"), QVariant("2.5"), QVariant(std::numeric_limits<double>::quiet_NaN()),
                                QVariant(std::numeric_limits<double>::infinity()), QVariant(1e30), QVariant()}) {
        EXPECT_THROW(flow.set_data(bad, QVariant(0)), std::invalid_argument) << bad.toString().toStdString();
        EXPECT_EQ(flow.supply_source(), 2);  // the last good values stay
    }
}

// Tools that read the window (the GUI drill) learn the drawn path from the
// widget's "power_path" property; it must name what is drawn, never a stale state.
TEST(UpsFlowWidget, PowerPathPropertyNamesTheDrawnPath)
{
    struct Case {
        int supply, battery;
        const char* path;
    };
    const Case cases[] = {{1, 0, "mains"}, {1, 2, "mains"}, {1, 3, "battery"}, {2, 0, "bypass"},
                          {2, 1, "bypass"}, {2, 3, "none"}, {0, 0, "none"}, {1, 4, "none"}};
    Flow flow;
    EXPECT_EQ(flow.property("power_path").toString(), QStringLiteral("none"));
    for (const Case& c : cases) {
        flow.set_data(c.supply, c.battery);
        EXPECT_EQ(flow.property("power_path").toString(), QString::fromLatin1(c.path)) << c.supply << "/" << c.battery;
        const auto runs = Flow::flow_state(c.supply, c.battery).runs;
        const bool battery_feeds = std::any_of(runs.begin(), runs.end(), [](const Flow::TrackRun& run) {
            return run.line == Flow::FlowBatt && run.status == Flow::FlowStatus::FlowNeg;
        });
        EXPECT_EQ(battery_feeds, std::string(c.path) == "battery") << c.supply << "/" << c.battery;
    }
}

} // namespace
} // namespace tessivar::gui
