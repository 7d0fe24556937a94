// Draws every dashboard widget in its main states into one PNG, so a person can
// look at them all at once: tessivar-widget-gallery OUT.png [ICON_FONT.ttf]
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "gui/component/bar_chart_item.h"
#include "gui/component/device_list_item.h"
#include "gui/component/gauge_item.h"
#include "gui/component/grid_table.h"
#include "gui/component/progress_bar.h"
#include "gui/component/ups_flow_widget.h"
#include "gui/widgets/my_icon_font.h"

using namespace tessivar::gui;

namespace {

struct Cell {
    QString caption;
    QImage image;
};

QImage render(QWidget& widget, QSize size)
{
    widget.resize(size);
    widget.show();  // styles, layouts and resize handling as on a page
    QCoreApplication::processEvents();
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    widget.render(&image);
    widget.hide();
    return image;
}

struct Texts {
    QString input_voltage, output_current, frequency, phase_voltage, load, battery, battery_table[4], device;
};

const Texts EN{"Input voltage", "Output current", "Frequency", "Phase voltage", "Load", "Battery",
               {"Battery voltage", "Remaining time", "Temperature", "Status"}, "Server room UPS"};
const Texts CN{"输入电压", "输出电流", "频率", "相电压", "负载", "电池容量",
               {"电池电压", "剩余时间", "温度", "状态"}, "机房 UPS"};

QList<QVariantMap> phases(double a, double b, double c, const char* unit)
{
    return {{{"label", "L1"}, {"value", a}, {"unit", unit}},
            {{"label", "L2"}, {"value", b}, {"unit", unit}},
            {{"label", "L3"}, {"value", c}, {"unit", unit}}};
}

// The gallery's rows at one scale of the device page's sizes (1280 x 800 window).
std::vector<std::vector<Cell>> build_rows(double factor)
{
    auto scaled = [factor](int w, int h) { return QSize(int(w * factor), int(h * factor)); };
    const QString pct = QString::number(int(factor * 100)) + " %";
    std::vector<std::vector<Cell>> rows;

    std::vector<Cell> gauges;
    for (const Texts* t : {&EN, &CN}) {
        GaugeItem gauge;
        gauge.set_data(t->input_voltage, 229.5, "V", 300);
        gauges.push_back({"gauge " + pct, render(gauge, scaled(188, 190))});
        gauge.set_data(t->output_current, 0, "A", 0);
        gauges.push_back({"max 0", render(gauge, scaled(188, 190))});
    }
    GaugeItem alarm;
    alarm.set_data(EN.frequency, 700, "Hz", 600);
    gauges.push_back({"over range", render(alarm, scaled(188, 190))});
    rows.push_back(std::move(gauges));

    std::vector<Cell> charts;
    for (const Texts* t : {&EN, &CN}) {
        BarChartItem chart;
        chart.set_data(t->phase_voltage, phases(120.5, 118, 121.25, "V"));
        charts.push_back({"bar chart " + pct, render(chart, scaled(282, 207))});
        BarChartItem overload("", 100);
        overload.set_data(t->load, phases(104, 0, -3, "%"));
        charts.push_back({"over max, 0, negative", render(overload, scaled(282, 207))});
    }
    rows.push_back(std::move(charts));

    // The progress bar and the device rows are laid out with the application
    // font: only their width follows the page (the rows are fixed in a list 150 wide).
    for (const Texts* t : {&EN, &CN}) {
        std::vector<Cell> bars;
        ProgressBar progress;
        progress.set_data(t->battery, 85.5);
        const QSize size(int(565 * factor), progress.sizeHint().height());
        bars.push_back({"progress " + pct, render(progress, size)});
        progress.set_data(t->battery, 123.4);
        bars.push_back({"progress over 100", render(progress, size)});
        rows.push_back(std::move(bars));
    }
    std::vector<Cell> small;
    for (const Texts* t : {&EN, &CN}) {
        auto list = std::make_unique<QWidget>();
        list->setStyleSheet("background:#ffffff");
        DeviceListItem online(t->device, true, list.get());
        DeviceListItem red(t->device + " 2", false, list.get());
        DeviceListItem black(t->device + " 3", false, list.get());
        black.setOnline(false);
        constexpr int row_height = 38;
        for (auto [item, y] : {std::pair{&online, 0}, {&red, 1}, {&black, 2}})
            item->setGeometry(0, y * row_height, 150, row_height);
        small.push_back({"device rows", render(*list, QSize(150, 3 * row_height))});
    }
    rows.push_back(std::move(small));

    std::vector<Cell> tables;
    for (const Texts* t : {&EN, &CN}) {
        GridTable table(2, 4);
        table.set_data({{t->battery_table[0], "54.2 V", t->battery_table[1], "37 min"},
                        {t->battery_table[2], "25.0 C", t->battery_table[3], t == &EN ? "Charging" : "充电"}});
        tables.push_back({"grid table 2 x 4 " + pct, render(table, scaled(565, 63))});
    }
    rows.push_back(std::move(tables));

    const struct {
        int supply, battery;
        const char* caption;
    } states[] = {{1, 0, "flow mains (1,0)"}, {1, 3, "on battery (1,3)"}, {2, 1, "bypass charging (2,1)"},
                  {0, 0, "no supply (0,0)"}};
    for (int half = 0; half < 2; ++half) {
        std::vector<Cell> flows;
        for (const auto& s : {states[2 * half], states[2 * half + 1]}) {
            UpsFlowWidget flow;
            flow.set_data(s.supply, s.battery);
            flows.push_back({QString(s.caption) + " " + pct, render(flow, scaled(565, 207))});
        }
        if (half == 1 && factor == 1.0) {
            UpsFlowWidget wide;
            wide.set_data(1, 3);
            flows.push_back({"on battery, 800 x 250", render(wide, QSize(800, 250))});
        }
        rows.push_back(std::move(flows));
    }
    return rows;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The font a Linux desktop session gives Qt by default (offscreen would pick 12 pt).
    QApplication::setFont(QFont("DejaVu Sans", 9));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [ICON_FONT.ttf]\n", argv[0]);
        return 2;
    }
    try {
        MyIconFont::loadFont(argc > 2 ? argv[2] : TESSIVAR_FIXTURE_ICON_FONT, 30);
    } catch (const IconFontError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    std::vector<std::vector<Cell>> rows;
    for (double factor : {1.0, 0.5, 2.0})
        for (auto& row : build_rows(factor))
            rows.push_back(std::move(row));

    constexpr int gap = 12, caption_height = 18;
    int width = 0, height = gap;
    for (const auto& row : rows) {
        int row_width = gap, row_height = 0;
        for (const Cell& cell : row) {
            row_width += cell.image.width() + gap;
            row_height = std::max(row_height, cell.image.height());
        }
        width = std::max(width, row_width);
        height += caption_height + row_height + gap;
    }

    QImage canvas(width, height, QImage::Format_RGB32);
    canvas.fill(QColor("#f0f0f0"));
    QPainter painter(&canvas);
    QFont caption_font("DejaVu Sans");
    caption_font.setPixelSize(12);
    painter.setFont(caption_font);
    int y = gap;
    for (const auto& row : rows) {
        int x = gap, row_height = 0;
        for (const Cell& cell : row) {
            painter.setPen(QColor("#555555"));
            painter.drawText(QRect(x, y, cell.image.width() + gap, caption_height), Qt::AlignLeft | Qt::AlignVCenter,
                             cell.caption);
            painter.drawImage(x, y + caption_height, cell.image);
            painter.setPen(QColor("#c0c0c0"));
            painter.drawRect(x - 1, y + caption_height - 1, cell.image.width() + 1, cell.image.height() + 1);
            x += cell.image.width() + gap;
            row_height = std::max(row_height, cell.image.height());
        }
        y += caption_height + row_height + gap;
    }
    painter.end();
    if (!canvas.save(argv[1])) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %d x %d\n", argv[1], width, height);
    return 0;
}
