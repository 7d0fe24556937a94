#define QTEST_QPA_MOUSE_HANDLING  // QTest mouse moves as real window-system moves
#include <QTest>
#include <QToolTip>
#include <QApplication>

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gui/component/bar_chart_item.h"
#include "widget_probe.h"

namespace tessivar::gui {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// At 400 x 200: title band 50, plot from x0 = 80, y0 = 50, 240 wide, 120 high.
const QSize kSize(400, 200);

struct ExpectedBar {
    std::optional<QRect> rect;  // nullopt: not drawn, cannot be hovered
    const char* tooltip;
};

struct BarCase {
    const char* name;
    double maximum;
    QList<QVariantMap> bars;
    std::vector<ExpectedBar> expected;
};

QVariantMap bar(const QVariant& label, const QVariant& value, const QVariant& unit)
{
    QVariantMap map;
    if (label.isValid())
        map["label"] = label;
    if (value.isValid())
        map["value"] = value;
    if (unit.isValid())
        map["unit"] = unit;
    return map;
}

const QVariant none;

std::vector<BarCase> bar_cases()
{
    // Three bars: slot 48, bar width 9, centres 152, 200, 248.
    return {
        {"three phases; 229.5 of 150 is clamped", 150,
         {bar("L1", 229.5, "V"), bar("L2", 75, "V"), bar("L3", 30.0, "V")},
         {{QRect(147, 50, 9, 120), "L1: 150 V"}, {QRect(195, 110, 9, 60), "L2: 75 V"},
          {QRect(243, 146, 9, 24), "L3: 30.0 V"}}},
        {"over the maximum is full height and shows the maximum", 150,
         {bar("A", 160, "A"), bar("B", -3, "A"), bar("C", kNaN, "A")},
         {{QRect(147, 50, 9, 120), "A: 150 A"}, {std::nullopt, ""}, {std::nullopt, ""}}},
        {"defaults: label i + 1, value 0, no unit; an empty label drops its colon", 150,
         {bar(none, 45.0, none), bar("", 45.0, "kW"), bar(none, none, none)},
         {{QRect(147, 134, 9, 36), "1: 45.0"}, {QRect(195, 134, 9, 36), " 45.0 kW"}, {std::nullopt, ""}}},
        {"infinity is full height", 150, {bar("L1", kInf, "V")}, {{QRect(186, 50, 28, 120), "L1: 150 V"}}},
        {"a maximum of 0 draws no bar", 0, {bar("L1", 10, "V"), bar("L2", 20, "V")},
         {{std::nullopt, ""}, {std::nullopt, ""}}},
        {"a negative maximum draws no bar", -10, {bar("L1", 10, "V")}, {{std::nullopt, ""}}},
    };
}

void PrintTo(const BarCase& c, std::ostream* os)
{
    *os << c.name;
}

class BarChartCases : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarChartCases, DrawsKeepsAndHoversTheBars)
{
    const BarCase& c = GetParam();
    BarChartItem chart("Voltage", c.maximum);
    chart.set_data("Voltage", c.bars);
    chart.resize(kSize);
    chart.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
    const QImage image = test::render_widget(chart, kSize);
    ASSERT_EQ(chart.bar_rects().size(), c.expected.size());

    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        SCOPED_TRACE(i);
        const ExpectedBar& expected = c.expected[i];
        const std::optional<QRect> want = expected.rect;
        EXPECT_EQ(chart.bar_rects()[i], want);
        if (!want)
            continue;
        // Filled by its gradient inside, background just above its top.
        const QColor background = image.pixelColor(kSize.width() - 2, kSize.height() - 2);
        EXPECT_NE(test::pixel_at(image, want->center()), background);
        EXPECT_EQ(test::pixel_at(image, QPointF(want->center().x(), want->top() - 3)), background);

        QTest::mouseMove(&chart, want->center());
        EXPECT_EQ(chart.hovered_index(), int(i));
        const QString tooltip(expected.tooltip);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QToolTip::isVisible() && QToolTip::text() == tooltip; }, 2000))
            << QToolTip::text().toStdString();
    }
    // Off every bar: no hovered bar, the tooltip goes.
    QTest::mouseMove(&chart, QPoint(5, kSize.height() - 5));
    EXPECT_EQ(chart.hovered_index(), -1);
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
}

INSTANTIATE_TEST_SUITE_P(Table, BarChartCases, ::testing::ValuesIn(bar_cases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(BarChartItem, AxisTicksLabelsAndLeaving)
{
    BarChartItem chart("Current");
    chart.set_data("Current", {bar("L1", 40, "A")});
    const QImage single = test::render_widget(chart, kSize);
    // Ticks 0, 30 … 150 on grid lines at y = 170, 146, 122, 98, 74, 50.
    for (int y : {170, 146, 122, 98, 74, 50})
        EXPECT_NE(single.pixelColor(300, y), single.pixelColor(300, y + 2)) << y;
    const QColor background = single.pixelColor(kSize.width() - 2, kSize.height() - 2);
    EXPECT_EQ(single.pixelColor(300, 160), background);
    // One bar gets no label under it; three do.
    const QRect under_bars(80, 172, 240, 28);
    auto dark = [](const QColor& c) { return c.red() < 200; };
    EXPECT_EQ(test::count_pixels(single, under_bars, dark), 0);
    chart.set_data("Current", {bar("L1", 40, "A"), bar("L2", 40, "A"), bar("L3", 40, "A")});
    EXPECT_GT(test::count_pixels(test::render_widget(chart, kSize), under_bars, dark), 20);

    // Leaving the widget forgets the hovered bar.
    chart.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
    QTest::mouseMove(&chart, chart.bar_rects()[1]->center());
    EXPECT_EQ(chart.hovered_index(), 1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&chart, &leave);
    EXPECT_EQ(chart.hovered_index(), -1);

    chart.clear();
    EXPECT_TRUE(chart.bars().empty());
    EXPECT_TRUE(chart.bar_rects().empty());
}

TEST(BarChartItem, TickLabelsStayWholeInATallChart)
{
    // 600 x 800: title band 200, tick font 40 px, axis at x0 = 120, top tick at
    // y 200. "150" is about 66 px wide: all of it shows left of the axis, not
    // just the "50" a 25-pixel box would hold.
    BarChartItem chart("Load");
    chart.set_data("Load", {bar("L1", 40, "%")});
    const QImage image = test::render_widget(chart, QSize(600, 800));
    auto text_grey = [](const QColor& c) { return c.red() < 160 && std::abs(c.red() - c.blue()) < 20; };
    EXPECT_GT(test::count_pixels(image, QRect(40, 180, 50, 40), text_grey), 40);  // the "1"
    EXPECT_EQ(test::count_pixels(image, QRect(116, 180, 4, 40), text_grey), 0);    // ends before the axis
}

TEST(BarChartItem, BadSizesAndTextsPaint)
{
    BarChartItem chart("");
    QList<QVariantMap> many;
    for (int i = 0; i < 40; ++i)
        many << bar(QString(1000, QChar(u'相')), i, QString(300, 'V'));
    for (const auto& bars : {QList<QVariantMap>(), many}) {
        chart.set_data(QString(3000, 'T'), bars);
        for (const QSize size : {QSize(1, 1), QSize(30, 30), QSize(2000, 40)})
            test::render_widget(chart, size);
    }
    EXPECT_EQ(chart.minimumSize(), QSize(30, 30));
    EXPECT_TRUE(chart.hasMouseTracking());
}

// The three-phase charts of the device page, from a wide window down to the
// smallest: "Phase A", "Phase B", "Phase C" under their bars used to run into
// each other ("Phase APhase B"). Every label must show whole, apart from its
// neighbours and inside the chart, in English and in Chinese.
TEST(BarChartItem, PhaseLabelsStayApartAndWhole)
{
    const QStringList english{"Phase A", "Phase B", "Phase C"};
    const QStringList chinese{"A相", "B相", "C相"};
    for (const QStringList* labels : {&english, &chinese}) {
        for (const QSize size : {QSize(360, 200), QSize(225, 140), QSize(160, 110), QSize(140, 90)}) {
            SCOPED_TRACE(labels->first().toStdString() + " " + std::to_string(size.width()));
            BarChartItem chart("Output load(%)");
            QList<QVariantMap> bars;
            for (const QString& label : *labels)
                bars << bar(label, 40, "%");
            chart.set_data("Output load(%)", bars);
            test::render_widget(chart, size);
            const std::vector<QRect>& rects = chart.label_rects();
            ASSERT_EQ(rects.size(), 3u);
            for (std::size_t i = 0; i < rects.size(); ++i) {
                EXPECT_FALSE(rects[i].isEmpty()) << i;
                EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(rects[i])) << i;
                // Under its own bar, whose centre it straddles.
                ASSERT_TRUE(chart.bar_rects()[i]);
                EXPECT_LT(rects[i].left(), chart.bar_rects()[i]->center().x()) << i;
                EXPECT_GT(rects[i].right(), chart.bar_rects()[i]->center().x()) << i;
                if (i > 0)
                    EXPECT_GT(rects[i].left(), rects[i - 1].right() + 1) << i;  // a clear gap
            }
        }
    }
}

} // namespace
} // namespace tessivar::gui
