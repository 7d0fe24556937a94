#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "gui/component/gauge_item.h"
#include "widget_probe.h"

namespace tessivar::gui {
namespace {

using test::is_green;
using test::is_white;
using test::pixel_at;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A point at a QPainter angle (degrees, counter-clockwise from three o'clock).
QPointF on_circle(QPointF centre, double radius, double painter_degrees)
{
    const double a = painter_degrees * std::numbers::pi / 180;
    return {centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a)};
}

// A point at a screen angle (degrees, clockwise from three o'clock, y down).
QPointF on_screen_circle(QPointF centre, double radius, double screen_degrees)
{
    const double a = screen_degrees * std::numbers::pi / 180;
    return {centre.x() + radius * std::cos(a), centre.y() + radius * std::sin(a)};
}

// Middle of segment i of the ring: it starts at 225 - 8.7 i - 2 (i div 5)
// degrees and runs 8 degrees clockwise.
double segment_middle(int i)
{
    return int((225 - 8.7 * i - 2 * (i / 5)) * 16) / 16.0 - 4;
}

struct GaugeCase {
    const char* name;
    double maximum;
    double value;
    int lit;            // segments drawn in the live green
    int pointer_angle;  // screen degrees: 135 is the 0 label, 270 straight up, 405 the last label
    const char* first_label;
    const char* last_label;
    bool probe_pixels = true;  // false where long scale labels cross the ring
};

const GaugeCase kGaugeCases[] = {
    {"half of 600 points straight up", 600, 300, 15, 270, "0", "600"},
    {"zero points at the 0 label", 600, 0, 0, 135, "0", "600"},
    {"the maximum lights all and points at the last label", 600, 600, 30, 405, "0", "600"},
    {"a maximum of 120 labels in twenties", 120, 60, 15, 270, "0", "120"},
    {"a maximum of 0 shows nothing and labels 0", 0, 50, 0, 135, "0", "0"},
    {"700 of 600 runs five segments past the end", 600, 700, 35, 450, "0", "600"},
    // Bad input: drawn within the scale's reach, never wound round.
    {"a negative value stays at the 0 label", 600, -50, 0, 135, "0", "600"},
    {"NaN reads as 0", 600, kNaN, 0, 135, "0", "600"},
    {"infinity stops five segments past the end", 600, kInf, 35, 450, "0", "600"},
    {"a huge value stops five segments past the end", 600, 1e300, 35, 450, "0", "600"},
    {"a negative maximum shows nothing", -100, 50, 0, 135, "0", "0"},
    {"a NaN maximum shows nothing", kNaN, 50, 0, 135, "0", "0"},
    {"an infinite maximum shows nothing", kInf, 50, 0, 135, "0", "0"},
    {"a huge maximum labels without overflow", 1e300, 5, 0, 135, "0", "1e+300", false},
};

void PrintTo(const GaugeCase& c, std::ostream* os)
{
    *os << c.name;
}

class GaugeItemCases : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(GaugeItemCases, LightsSegmentsAndPointsAsTheScaleSays)
{
    const GaugeCase& c = GetParam();
    GaugeItem gauge;
    gauge.set_data("", c.value, "", c.maximum);
    EXPECT_EQ(gauge.lit_segments(), c.lit);
    EXPECT_EQ(gauge.pointer_angle(), c.pointer_angle);
    const QStringList labels = gauge.tick_labels();
    ASSERT_EQ(labels.size(), 7);
    EXPECT_EQ(labels.front(), c.first_label);
    EXPECT_EQ(labels.back(), c.last_label);

    // The same drawing at two sizes: everything scales with the smaller side.
    for (const QSize size : {QSize(300, 300), QSize(640, 420)}) {
        if (!c.probe_pixels) {
            test::render_widget(gauge, size);
            continue;
        }
        SCOPED_TRACE(size.width());
        const QImage image = test::render_widget(gauge, size);
        const QPointF centre(size.width() / 2, size.height() / 2);
        const QColor face = image.pixelColor(0, 0);  // the window background the dial is drawn on
        const int g = std::min(size.width() / 2, size.height() / 2);
        const int r1 = int(0.9 * g);
        const int ring = r1 / 5;
        const int r2 = r1 - ring + 2;
        const int r3 = r2 - ring - 2;
        for (int i = 0; i < 38; ++i) {
            const QColor colour = pixel_at(image, on_circle(centre, r2, segment_middle(i)));
            if (i < c.lit) {
                EXPECT_TRUE(is_green(colour)) << "segment " << i << " should be lit";
            } else if (i < GaugeItem::SEGMENT_COUNT) {
                EXPECT_TRUE(!is_green(colour) && colour.red() > 150) << "segment " << i << " should be pale";
            } else {
                EXPECT_EQ(colour, face) << "nothing past segment " << i - 1;
            }
        }
        // The pointer runs from the hub to the label circle along its angle ...
        EXPECT_TRUE(is_green(pixel_at(image, on_screen_circle(centre, 0.6 * r3, c.pointer_angle))));
        // ... and nowhere else: a quarter turn away there is only the dial's face.
        EXPECT_EQ(pixel_at(image, on_screen_circle(centre, 0.6 * r3, c.pointer_angle + 90)), face);
        // The hub is white in the middle of its green rim.
        EXPECT_TRUE(is_white(pixel_at(image, centre)));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GaugeItemCases, ::testing::ValuesIn(kGaugeCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(GaugeItem, ScaleLabelsAndValueTexts)
{
    GaugeItem gauge("Input", "V");
    EXPECT_EQ(gauge.tick_labels(), QStringList({"0", "100", "200", "300", "400", "500", "600"}));
    EXPECT_EQ(gauge.value().text(), "0");  // whole until the first set_data

    gauge.set_data("Input", 230, "V", 120);
    EXPECT_EQ(gauge.tick_labels(), QStringList({"0", "20", "40", "60", "80", "100", "120"}));
    EXPECT_EQ(gauge.value().text(), "230.0");  // a decimal from the first set_data on

    gauge.set_data("Input", QStringLiteral(" 229.5 "), "V");
    EXPECT_EQ(gauge.value().text(), "229.5");
    EXPECT_EQ(gauge.maximum(), 600);
    EXPECT_THROW(gauge.set_data("Input", QStringLiteral("n/a"), "V"), std::invalid_argument);
    EXPECT_EQ(gauge.value().text(), "229.5");
}

TEST(GaugeItem, ValueAndTitleSitUnderTheHubEndingAtTwiceTheGaugeRadius)
{
    // 500 x 200: G = 100, so the value line ends on the bottom edge (2 G) and
    // the title sits directly above it, in the gap between the scale's ends.
    GaugeItem gauge;
    gauge.set_data("Output", 230, "V");
    const QImage image = test::render_widget(gauge, QSize(500, 200));
    auto dark_grey = [](const QColor& c) {
        return c.red() < 140 && std::abs(c.red() - c.green()) < 30 && std::abs(c.red() - c.blue()) < 30;
    };
    EXPECT_GT(test::count_pixels(image, QRect(190, 180, 120, 20), dark_grey), 20);  // "230.0 V"
    EXPECT_GT(test::count_pixels(image, QRect(190, 150, 120, 25), dark_grey), 10);  // "Output"
    EXPECT_EQ(test::count_pixels(image, QRect(0, 150, 150, 50), dark_grey), 0);     // centred, not spread
}

TEST(GaugeItem, HugeAndEmptyTextsAndTinySizesPaint)
{
    GaugeItem gauge;
    for (const QString& text : {QString(), QString(5000, QChar(u'伏'))}) {
        gauge.set_data(text, 230, text);
        for (const QSize size : {QSize(1, 1), QSize(8, 8), QSize(30, 400), QSize(1200, 900)})
            test::render_widget(gauge, size);
    }
}

} // namespace
} // namespace tessivar::gui
