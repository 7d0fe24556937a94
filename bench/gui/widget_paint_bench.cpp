// Paint cost per frame of each dashboard widget at the device page's usual
// sizes (a 1280 x 800 window), offscreen: median and worst of 1,000 synchronous
// repaints, against a plain widget of the same area painted in the same run.
// Goals: the flow diagram under 1 ms a frame, a device page's widgets under
// 3 ms a refresh (the desktop with the page open under 1 % of one core).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QGridLayout>
#include <QVBoxLayout>

#include "gui/component/bar_chart_item.h"
#include "gui/component/device_list_item.h"
#include "gui/component/gauge_item.h"
#include "gui/component/grid_table.h"
#include "gui/component/progress_bar.h"
#include "gui/component/ups_flow_widget.h"
#include "gui/widgets/my_icon_font.h"

using namespace tessivar::gui;

namespace {

constexpr int FRAMES = 1000;

struct Figures {
    double median_ms;
    double worst_ms;
};

// Repaints the shown widget FRAMES times; before each frame `change` may feed
// it new values, as the page's refresh does.
Figures measure(QWidget& widget, const std::function<void(int)>& change = {})
{
    widget.show();
    QCoreApplication::processEvents();
    std::vector<double> times;
    times.reserve(FRAMES);
    for (int frame = 0; frame < FRAMES + 20; ++frame) {
        if (change)
            change(frame);
        const auto start = std::chrono::steady_clock::now();
        widget.repaint();
        const auto end = std::chrono::steady_clock::now();
        if (frame >= 20)  // the first frames warm the font and glyph caches
            times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    widget.hide();
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

void report(const char* name, QSize size, Figures figures, Figures baseline)
{
    std::printf("%-28s %4d x %-4d median %7.3f ms (x%5.1f of a plain widget)  worst %7.3f ms\n", name,
                size.width(), size.height(), figures.median_ms, figures.median_ms / baseline.median_ms,
                figures.worst_ms);
}

QList<QVariantMap> three_bars(int frame)
{
    return {{{"label", "A"}, {"value", 3.0 + frame % 7}, {"unit", "kVA"}},
            {{"label", "B"}, {"value", 2.5}, {"unit", "kVA"}},
            {{"label", "C"}, {"value", 4.25}, {"unit", "kVA"}}};
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MyIconFont::loadFont(argc > 1 ? argv[1] : TESSIVAR_FIXTURE_ICON_FONT, 30);

    // Sizes on a 1280 x 800 window: the right-hand grid is about 1130 x 760,
    // two columns, rows stretched 4 : 3 : 4.
    const QSize gauge_size(188, 190), table_size(565, 63), flow_size(565, 207), chart_size(282, 207),
        progress_size(565, 24), battery_table_size(565, 150), row_size(150, 38);

    QWidget plain;
    plain.setAutoFillBackground(true);
    plain.resize(flow_size);
    const Figures baseline = measure(plain);
    std::printf("plain widget %d x %d: median %.3f ms, worst %.3f ms (the baseline)\n", flow_size.width(),
                flow_size.height(), baseline.median_ms, baseline.worst_ms);

    GaugeItem gauge;
    gauge.resize(gauge_size);
    report("GaugeItem", gauge_size,
           measure(gauge, [&](int frame) { gauge.set_data("Phase A", 228.0 + frame % 5, "V", 600); }), baseline);

    BarChartItem chart;
    chart.resize(chart_size);
    report("BarChartItem (3 bars)", chart_size,
           measure(chart, [&](int frame) { chart.set_data("Output power(kVA)", three_bars(frame)); }), baseline);

    ProgressBar progress;
    progress.resize(progress_size);
    report("ProgressBar", progress_size,
           measure(progress, [&](int frame) { progress.set_data("Battery", 80.5 + frame % 3); }), baseline);

    GridTable table(2, 4);
    table.resize(table_size);
    report("GridTable 2 x 4", table_size, measure(table, [&](int frame) {
               table.set_data({{"Voltage", QString("%1/229/231 V").arg(228 + frame % 3), "Current", "3.5/3.6/3.4 A"},
                               {"Frequency", "50.0/50.0/50.0 Hz"}});
           }),
           baseline);

    UpsFlowWidget flow;
    flow.resize(flow_size);
    flow.set_data(1, 3);
    const Figures flow_figures = measure(flow);
    report("UpsFlowWidget (1,3)", flow_size, flow_figures, baseline);

    DeviceListItem row("Server room UPS", false);
    row.resize(row_size);
    report("DeviceListItem", row_size, measure(row, [&](int frame) { row.setOnline(frame % 2 == 0); }), baseline);

    // The device page's widgets together: one refresh feeds and repaints all.
    QWidget page;
    page.resize(1130, 760);
    auto* grid = new QGridLayout(&page);
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    std::vector<GaugeItem*> gauges;
    std::vector<GridTable*> tables;
    for (int column = 0; column < 2; ++column) {
        auto* area = new QWidget;
        auto* column_layout = new QVBoxLayout(area);
        auto* gauge_row = new QHBoxLayout;
        for (int i = 0; i < 3; ++i) {
            gauges.push_back(new GaugeItem);
            gauge_row->addWidget(gauges.back());
        }
        column_layout->addLayout(gauge_row, 3);
        tables.push_back(new GridTable(2, 4));
        column_layout->addWidget(tables.back(), 1);
        grid->addWidget(area, 0, column);
    }
    auto* page_flow = new UpsFlowWidget;
    grid->addWidget(page_flow, 1, 0);
    auto* charts = new QWidget;
    auto* chart_row = new QHBoxLayout(charts);
    auto* power_chart = new BarChartItem;
    auto* load_chart = new BarChartItem;
    chart_row->addWidget(power_chart);
    chart_row->addWidget(load_chart);
    grid->addWidget(charts, 1, 1);
    auto* battery = new QWidget;
    auto* battery_layout = new QVBoxLayout(battery);
    auto* page_progress = new ProgressBar;
    auto* battery_table = new GridTable(3, 4);
    battery_layout->addWidget(page_progress);
    battery_layout->addWidget(battery_table);
    grid->addWidget(battery, 2, 0);
    grid->setRowStretch(0, 4);
    grid->setRowStretch(1, 3);
    grid->setRowStretch(2, 4);
    page_flow->set_data(1, 0);
    const Figures page_figures = measure(page, [&](int frame) {
        for (GaugeItem* g : gauges)
            g->set_data("Phase A", 228.0 + frame % 5, "V", 600);
        for (GridTable* t : tables)
            t->set_data({{"Voltage", "228/229/231 V", "Current", "3.5/3.6/3.4 A"}, {"Frequency", "50.0 Hz"}});
        power_chart->set_data("Output power(kVA)", three_bars(frame));
        load_chart->set_data("Load(%)", three_bars(frame + 1));
        page_progress->set_data("Battery", 80.5);
        battery_table->set_data({{"Voltage", "54.2 V", "Time", "37 min"}, {"Temperature", "25.0 C"}});
    });
    report("device page, all widgets", page.size(), page_figures, baseline);
    // The window itself (background and the offscreen flush of 1130 x 760)
    // costs the same with any content: measured empty and taken off.
    QWidget empty_page;
    empty_page.resize(page.size());
    const Figures window_only = measure(empty_page);
    report("empty window of that size", empty_page.size(), window_only, baseline);
    const double page_widgets_ms = page_figures.median_ms - window_only.median_ms;
    std::printf("device page widgets per refresh (page - empty window): %.3f ms\n", page_widgets_ms);

    std::printf("\ngoals: flow %.3f ms < 1 ms (%s); device page widgets %.3f ms < 3 ms (%s)\n",
                flow_figures.median_ms, flow_figures.median_ms < 1 ? "met" : "MISSED", page_widgets_ms,
                page_widgets_ms < 3 ? "met" : "MISSED");
    // One refresh a second for the whole page and five flow frames a second.
    std::printf("share of one core with the device page open: %.2f %%\n",
                (page_figures.median_ms + 5 * flow_figures.median_ms) / 1000 * 100);
    if (FILE* load = std::fopen("/proc/loadavg", "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, load))
            std::printf("load average during the run: %s", text);
        std::fclose(load);
    }
    std::printf("earlier figures: device page 1.8 ms, flow 0.095 ms (median)\n");
    return 0;
}
