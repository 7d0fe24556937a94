/*
 * Shows the configured devices in a list beside a scrollable pane of six areas, all filled from
 * the selected device. The constructor builds the areas, fills the list and selects a row. Each
 * change of selection stores current_index_ and calls refresh_device_data and
 * refresh_device_status, and a one-second timer repeats both while the page is shown.
 * refresh_device_data writes the device id to shown_id, which the value, name and unit helpers all
 * read. It then picks the single- or three-phase layout from the device's "input_output" field and
 * fills the areas in a fixed order.
 */
#include "gui/pages/device_list_page.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>

#include "data_monitor.h"
#include "device_manager.h"
#include "gui/comps/alarm_entry.h"
#include "gui/component/alarm_list.h"
#include "gui/component/bar_chart_item.h"
#include "gui/component/device_list_item.h"
#include "gui/component/gauge_item.h"
#include "gui/component/grid_table.h"
#include "gui/component/progress_bar.h"
#include "gui/component/ups_flow_widget.h"
#include "gui/events.h"
#include "gui/gui_text.h"
#include "gui/widgets/device_card.h"
#include "utils/json_util.h"

namespace tessivar::gui {

namespace {

// The order matches the titles array and the event handler's loop: input, output, battery, alarms.
const char* const kAreaTitleKeys[4] = {"strMainInput", "strOp", "strBatt", "strCurrentAlarm"};
// Index i pairs with kPhases[i], so every gauge or bar gets the label of the phase whose value it
// shows.
const char* const kPhaseKeys[3] = {"strPhaseA", "strPhaseB", "strPhaseC"};
const char* const kPhases[3] = {VId::PHASE_A, VId::PHASE_B, VId::PHASE_C};

const char* const kListStyle =
    "QListWidget { border: 1px solid #dcdcdc; outline: none; }"
    "QListWidget::item { height: 38px; padding-left: 1px; color: #333; }"
    "QListWidget::item:selected:active, QListWidget::item:selected:!active"
    " { background: #DADADA; color: #CCCCCC; }";

// A value the refresh cannot show (not a number where one is needed).
struct NotANumber : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double decimal(const QString& text)
{
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok)
        throw NotANumber("not a number: " + text.toStdString());
    return number;
}

// "Name(unit)", no space.
QString chart_title(const QString& name, const QString& unit)
{
    // Example: name "Load" and unit "%" give "Load(%)".
    return name + QLatin1Char('(') + unit + QLatin1Char(')');
}

} // namespace

DeviceListPage::DeviceListPage(DeviceManager& device_manager, DataMonitor& data_monitor, QWidget* parent)
    : QWidget(parent), device_manager(device_manager), data_monitor(data_monitor)
{
    resize(1000, 600);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    list = new QListWidget(this);
    list->setFixedWidth(DEVICE_LIST_WIDTH);
    list->setFocusPolicy(Qt::NoFocus);
    list->setSpacing(2);
    list->setUniformItemSizes(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setStyleSheet(QString::fromLatin1(kListStyle));
    layout->addWidget(list);

    // With setWidgetResizable the content follows the viewport size and only scrolls once the
    // viewport is smaller than the content's minimum size.
    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { border: none; }"));
    auto* content = new QWidget();
    content->setStyleSheet(QStringLiteral("QWidget { background: white; border: 1px solid #dcdcdc; }"));
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(12);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    // The areas must exist before the list is filled, because the selection below calls
    // on_device_changed, and that writes into every gauge, table and chart.
    content_layout->addLayout(build_areas());

    // This is connected before reload_device_list, so the row chosen during that reload refreshes
    // the details through this slot.
    connect(list, &QListWidget::currentRowChanged, this, &DeviceListPage::on_device_changed);
    timer.setInterval(TIMER_INTERVAL);
    // Each tick first refreshes the selected device's values, then the online dot of every row.
    connect(&timer, &QTimer::timeout, this, [this] {
        refresh_device_data();
        refresh_device_status();
    });
    reload_device_list();
    if (list->count() > 0)
        list->setCurrentRow(0);
}

// The frame is created without a parent; the grid that build_areas fills reparents it.
DeviceListPage::Area DeviceListPage::make_area(const char* title_key)
{
    Area area;
    area.frame = new QFrame();
    area.frame->setStyleSheet(
        QStringLiteral("QFrame { background-color: #ffffff; border-radius: 2px; padding: 0px; }"));
    // No fixed minimum: the frame is as small as its content allows, so a narrow
    // window scrolls the page rather than cutting the texts of its grids.
    area.frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    area.layout = new QVBoxLayout(area.frame);
    // An untitled area leaves area.title null. Only the four titled areas are stored in titles, so
    // the language handler never touches a null label.
    if (title_key) {
        auto* band = new QFrame(area.frame);
        band->setStyleSheet(QStringLiteral("QFrame { border-top: 2px solid #cbf5e7; border-bottom: 2px solid #cbf5e7;"
                                           " border-left: none; border-right: none; border-radius: 0px; }"));
        auto* band_layout = new QHBoxLayout(band);
        band_layout->setContentsMargins(0, 2, 0, 2);
        band_layout->setSpacing(0);
        area.title = new QLabel(qtr(title_key), band);
        area.title->setStyleSheet(QStringLiteral(
            "QLabel { color: #ffffff; font-size: 10px; font-weight: bold; padding: 6px 10px; border: none;"
            " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #00a23b, stop:1 #FFFFFF); }"));
        band_layout->addWidget(area.title);
        area.layout->addWidget(band);
    }
    return area;
}

// The grid has three rows and two columns: input and output, flow and charts, battery and alarms.
// It is returned without a parent and goes into the content layout.
QGridLayout* DeviceListPage::build_areas()
{
    auto* grid = new QGridLayout();
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);

    // Each gauge's maximum comes from GAUGE_MAX_VALS in order (600, 120, 120). The row gets
    // stretch 3 against the table's 1, so the gauges take three quarters of the area's spare
    // height.
    const auto gauge_row = [](Area& area, GaugeItem* (&gauges)[3]) {
        auto* row = new QHBoxLayout();
        row->setSpacing(0);
        row->setContentsMargins(0, 0, 0, 0);
        for (int i = 0; i < 3; ++i) {
            gauges[i] = new GaugeItem(QString(), QString(), GAUGE_MAX_VALS[i], area.frame);
            row->addWidget(gauges[i]);
        }
        area.layout->addLayout(row, 3);
    };

    Area input = make_area(kAreaTitleKeys[0]);
    titles[0] = input.title;
    gauge_row(input, input_gauges);
    input_table = new GridTable(2, 4, input.frame);
    input.layout->addWidget(input_table, 1);

    Area output = make_area(kAreaTitleKeys[1]);
    titles[1] = output.title;
    gauge_row(output, output_gauges);
    output_table = new GridTable(2, 4, output.frame);
    output.layout->addWidget(output_table, 1);

    Area flow_area = make_area(nullptr);
    flow = new UpsFlowWidget(flow_area.frame);
    flow_area.layout->addWidget(flow);

    Area chart = make_area(nullptr);
    auto* charts = new QHBoxLayout();
    // Both charts start untitled and empty; refresh_charts gives them titles and bars.
    power_chart_ = new BarChartItem(QString(), CHART_MAX, chart.frame);
    load_chart_ = new BarChartItem(QString(), CHART_MAX, chart.frame);
    charts->addWidget(power_chart_);
    charts->addWidget(load_chart_);
    chart.layout->addLayout(charts);

    Area battery = make_area(kAreaTitleKeys[2]);
    titles[2] = battery.title;
    battery_progress = new ProgressBar(QString(), DisplayNumber(80), battery.frame);
    battery.layout->addWidget(battery_progress, 5);
    battery_table = new GridTable(3, 4, battery.frame);
    battery.layout->addWidget(battery_table, 3);

    Area alarm = make_area(kAreaTitleKeys[3]);
    titles[3] = alarm.title;
    alarms = new AlarmList(alarm.frame);
    alarm.layout->addWidget(alarms);

    grid->addWidget(input.frame, 0, 0);
    grid->addWidget(output.frame, 0, 1);
    grid->addWidget(flow_area.frame, 1, 0);
    grid->addWidget(chart.frame, 1, 1);
    grid->addWidget(battery.frame, 2, 0);
    grid->addWidget(alarm.frame, 2, 1);
    // Stretch 4:3:4 gives the middle row 3/11 of the spare height and each outer row 4/11.
    const int row_stretch[] = {4, 3, 4};
    for (int row = 0; row < 3; ++row)
        grid->setRowStretch(row, row_stretch[row]);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    return grid;
}

QString DeviceListPage::current_device_id() const
{
    // Returns an empty string when the index points past the rows. This happens after a reload
    // that finds no devices, because that reload leaves current_index_ unchanged.
    return current_index_ >= 0 && current_index_ < row_ids.size() ? row_ids.at(current_index_) : QString();
}

void DeviceListPage::reload_device_list()
{
    // The row position is kept, not the device. For example, row 5 remembered with only three
    // devices left selects row 2.
    const int remembered = current_index_;
    reloading = true; // the row changes of emptying the list leave the current index alone
    list->clear();
    row_ids.clear();
    const Json devices = device_manager.get_devices();
    // A non-object entry is skipped for both row_ids and the list, so row i of the list always
    // matches row_ids[i].
    for (const Json& entry : devices) {
        if (!entry.is_object())
            continue;
        const QString id = QString::fromStdString(key_text(entry.value("device_id", Json())));
        const Json name = entry.value("name", Json(""));
        // A name that is not a string is passed to title_for as an empty QString.
        const QString shown = DeviceCard::title_for(id, name.is_string() ? QString::fromStdString(name.get<std::string>())
                                                                          : QString());
        row_ids.append(id);
        auto* item = new QListWidgetItem(list);
        item->setSizeHint(QSize(140, 40));
        item->setData(Qt::UserRole, id);
        // setItemWidget gives the list ownership of the parentless row widget.
        list->setItemWidget(item, new DeviceListItem(shown, device_manager.get_is_online(id.toStdString())));
    }
    reloading = false;
    if (list->count() > 0) {
        current_index_ = std::min(remembered, list->count() - 1);
        // setCurrentRow does not signal when the row is unchanged, so the slot is called directly:
        // the same row may now hold a different device.
        if (list->currentRow() == current_index_)
            on_device_changed(current_index_);
        else
            list->setCurrentRow(current_index_);
    }
    // This runs on an empty list too, so that the list and the detail pane are hidden.
    refresh_device_status();
}

// An id that is not in the list is ignored. The same-row case calls the slot directly for the same
// reason as in reload_device_list.
void DeviceListPage::select_device_by_id(const QString& device_id)
{
    const int row = static_cast<int>(row_ids.indexOf(device_id));
    if (row < 0)
        return;
    if (list->currentRow() == row)
        on_device_changed(row);
    else
        list->setCurrentRow(row);
}

void DeviceListPage::on_device_changed(int row)
{
    // Clearing the list during a reload emits row changes, including -1, and they must not
    // overwrite the remembered index. A row of -1 also means that no row is current.
    if (reloading || row < 0)
        return;
    current_index_ = row;
    refresh_device_data();
    refresh_device_status();
}

void DeviceListPage::refresh_device_status()
{
    // With no devices, both the list and the detail pane are hidden.
    const bool any = list->count() > 0;
    list->setVisible(any);
    scroll->setVisible(any);
    if (!any)
        return;
    // row_ids.at(row) relies on row_ids staying aligned with the list rows. qobject_cast gives
    // null for a row widget of another type, and that row is skipped.
    for (int row = 0; row < list->count(); ++row)
        if (auto* item = qobject_cast<DeviceListItem*>(list->itemWidget(list->item(row))))
            item->setOnline(device_manager.get_is_online(row_ids.at(row).toStdString()));
}

QString DeviceListPage::value(const std::string& vid) const
{
    // When there is no value, or json_truthy rejects it, the text is "0". That keeps decimal
    // working: a missing battery capacity shows 0 instead of throwing.
    const auto data = device_manager.get_data(shown_id, Json(vid));
    if (!data || !json_truthy(*data))
        return QStringLiteral("0");
    return QString::fromStdString(key_text(*data));
}

QString DeviceListPage::name(const std::string& vid) const
{
    // The translated name key from the point's configuration is used. A missing or non-string key
    // gives an empty name. unit follows the same rule.
    const auto key = device_manager.get_vid_config(shown_id, vid, std::string("strNameKey"));
    return key && key->is_string() ? qtr(key->get<std::string>()) : QString();
}

QString DeviceListPage::unit(const std::string& vid) const
{
    const auto key = device_manager.get_vid_config(shown_id, vid, std::string("strUnitKey"));
    return key && key->is_string() ? qtr(key->get<std::string>()) : QString();
}

QString DeviceListPage::value_with_unit(const std::string& vid) const
{
    // For example, "230" with unit "V" gives "230 V". An empty unit leaves a trailing space: "230
    // ".
    return value(vid) + QLatin1Char(' ') + unit(vid);
}

// "229/230/231 V": the three phase values, then the unit of the A key.
QString DeviceListPage::joined_phases(const std::string& base) const
{
    QStringList values;
    for (const char* phase : kPhases)
        values.append(value(VId::phase(base, phase)));
    return values.join(QLatin1Char('/')) + QLatin1Char(' ') + unit(VId::phase(base, VId::PHASE_A));
}

void DeviceListPage::refresh_device_data()
{
    // An index outside row_ids, as after an empty reload, leaves every area unchanged.
    if (current_index_ < 0 || current_index_ >= row_ids.size())
        return;
    // shown_id must be set before any helper runs, because all of them read the device id from it.
    shown_id = row_ids.at(current_index_).toStdString();
    try {
        const auto entry = device_manager.get_device(shown_id);
        std::optional<UpsPhaseMode> mode;
        // A missing or non-string "input_output" falls back to single-in single-out.
        if (entry && entry->is_object() && entry->contains("input_output") && (*entry)["input_output"].is_string())
            mode = UpsPhaseMode::from_text((*entry)["input_output"].get<std::string>());
        phase_mode_ = mode.value_or(UpsPhaseMode::SINGLE_IN_SINGLE_OUT);

        // Any exception here skips the areas that come after it, and they keep their previous
        // contents. Only the charts have their own catch, so a non-numeric chart value is printed
        // while the battery and alarms still update.
        refresh_input(phase_mode_.in_phase());
        refresh_output(phase_mode_.out_phase());
        flow->set_data(QVariant(value(VId::SUPPLY_SOURCE)), QVariant(value(VId::BATTERY_STATUS)));
        try {
            refresh_charts(phase_mode_.out_phase());
        } catch (const std::exception& error) {
            std::printf("device page charts: %s\n", error.what());
        }
        refresh_battery();
        // These are only the alarms of the shown device, newest first as the call's name says.
        alarms->set_data(alarm_entries(data_monitor.get_all_alarms_sorted_by_time(shown_id)));
    } catch (const std::exception&) {
        // The areas already updated keep their contents; the next tick tries again.
    }
}

void DeviceListPage::refresh_input(PhaseType phase)
{
    // In three-phase mode the gauges show the A/B/C voltages. All three use phase A's voltage unit
    // and the voltage maximum GAUGE_MAX_VALS[0].
    if (phase == PhaseType::THREE) {
        const std::string voltage_a = VId::phase(VId::INPUT_VOLTAGE, VId::PHASE_A);
        const QString volt_unit = unit(voltage_a);
        for (int i = 0; i < 3; ++i)
            input_gauges[i]->set_data(qtr(kPhaseKeys[i]), value(VId::phase(VId::INPUT_VOLTAGE, kPhases[i])),
                                      volt_unit, GAUGE_MAX_VALS[0]);
        // Row one holds voltage and current, row two holds frequency. Each is labelled with the
        // phase-A key's name and shows all three phases joined.
        input_table->set_data(
            {{name(voltage_a), joined_phases(VId::INPUT_VOLTAGE), name(VId::phase(VId::INPUT_CURRENT, VId::PHASE_A)),
              joined_phases(VId::INPUT_CURRENT)},
             {name(VId::phase(VId::INPUT_FREQUENCY, VId::PHASE_A)), joined_phases(VId::INPUT_FREQUENCY)}});
        return;
    }
    // The order voltage, current, frequency matches GAUGE_MAX_VALS, so the gauges get 600, 120 and
    // 120.
    const char* const vids[3] = {VId::INPUT_VOLTAGE, VId::INPUT_CURRENT, VId::INPUT_FREQUENCY};
    for (int i = 0; i < 3; ++i)
        input_gauges[i]->set_data(name(vids[i]), value(vids[i]), unit(vids[i]), GAUGE_MAX_VALS[i]);
    input_table->set_data({{name(vids[0]), value_with_unit(vids[0]), name(vids[1]), value_with_unit(vids[1])},
                           {name(vids[2]), value_with_unit(vids[2])}});
}

void DeviceListPage::refresh_output(PhaseType phase)
{
    // This is the same layout as refresh_input, except that the second table row adds the
    // per-phase output kVA.
    if (phase == PhaseType::THREE) {
        const std::string voltage_a = VId::phase(VId::OUTPUT_VOLTAGE, VId::PHASE_A);
        const QString volt_unit = unit(voltage_a);
        for (int i = 0; i < 3; ++i)
            output_gauges[i]->set_data(qtr(kPhaseKeys[i]), value(VId::phase(VId::OUTPUT_VOLTAGE, kPhases[i])),
                                       volt_unit, GAUGE_MAX_VALS[0]);
        output_table->set_data(
            {{name(voltage_a), joined_phases(VId::OUTPUT_VOLTAGE), name(VId::phase(VId::OUTPUT_CURRENT, VId::PHASE_A)),
              joined_phases(VId::OUTPUT_CURRENT)},
             {name(VId::phase(VId::OUTPUT_FREQUENCY, VId::PHASE_A)), joined_phases(VId::OUTPUT_FREQUENCY),
              name(VId::phase(VId::OUTPUT_KVA_PHASE, VId::PHASE_A)), joined_phases(VId::OUTPUT_KVA_PHASE)}});
        return;
    }
    const char* const vids[3] = {VId::OUTPUT_VOLTAGE, VId::OUTPUT_CURRENT, VId::OUTPUT_FREQUENCY};
    for (int i = 0; i < 3; ++i)
        output_gauges[i]->set_data(name(vids[i]), value(vids[i]), unit(vids[i]), GAUGE_MAX_VALS[i]);
    output_table->set_data({{name(vids[0]), value_with_unit(vids[0]), name(vids[1]), value_with_unit(vids[1])},
                            {name(vids[2]), value_with_unit(vids[2]), name(VId::OUTPUT_KVA_PHASE),
                             value_with_unit(VId::OUTPUT_KVA_PHASE)}});
}

void DeviceListPage::refresh_charts(PhaseType phase)
{
    // In three-phase mode a chart gets three bars labelled by phase, and its title uses the
    // phase-A key's name and unit. Otherwise it gets one bar, named and titled by the base key. If
    // decimal throws, set_data is never reached and the chart keeps its old bars.
    const auto fill = [&](BarChartItem* chart, const char* base) {
        QList<QVariantMap> bars;
        std::string title_key = base;
        if (phase == PhaseType::THREE) {
            title_key = VId::phase(base, VId::PHASE_A);
            for (int i = 0; i < 3; ++i)
                bars.append({{QStringLiteral("label"), qtr(kPhaseKeys[i])},
                             {QStringLiteral("value"), decimal(value(VId::phase(base, kPhases[i])))}});
        } else {
            bars.append({{QStringLiteral("label"), name(base)}, {QStringLiteral("value"), decimal(value(base))}});
        }
        chart->set_data(chart_title(name(title_key), unit(title_key)), bars);
    };
    // The power chart is filled first, so a throw while filling it also leaves the load chart
    // unchanged.
    fill(power_chart_, VId::OUTPUT_KVA_PHASE);
    fill(load_chart_, VId::OUTPUT_LOAD_PERCENTAGE);
}

void DeviceListPage::refresh_battery()
{
    // decimal is evaluated before the call. A non-numeric capacity therefore throws before the bar
    // or the table changes, and the alarms are skipped as well.
    battery_progress->set_data(name(VId::BATTERY_CAPACITY), DisplayNumber(decimal(value(VId::BATTERY_CAPACITY))));
    battery_table->set_data({{name(VId::BATTERY_VOLTAGE), value_with_unit(VId::BATTERY_VOLTAGE),
                              name(VId::BATTERY_CURRENT), value_with_unit(VId::BATTERY_CURRENT)},
                             {name(VId::BATTERY_TEMPERATURE), value_with_unit(VId::BATTERY_TEMPERATURE),
                              name(VId::BATTERY_CAPACITY), value_with_unit(VId::BATTERY_CAPACITY)},
                             {name(VId::BATTERY_REMAINING_TIME), value_with_unit(VId::BATTERY_REMAINING_TIME)}});
}

void DeviceListPage::showEvent(QShowEvent* event)
{
    // The refresh runs before the timer starts, so values from another device or an earlier moment
    // are not shown for the first second.
    refresh_device_data();
    refresh_device_status();
    timer.start();
    QWidget::showEvent(event);
}

void DeviceListPage::hideEvent(QHideEvent* event)
{
    // While the page is hidden nothing polls the device manager.
    timer.stop();
    QWidget::hideEvent(event);
}

bool DeviceListPage::event(QEvent* event)
{
    // Only the four area titles and the alarm list need retranslating here. Names and units are
    // passed through qtr on every refresh, so they switch at the next tick. Returning true keeps
    // the event away from QWidget.
    if (event->type() == LANGUAGE_EVENT) {
        for (int i = 0; i < 4; ++i)
            titles[i]->setText(qtr(kAreaTitleKeys[i]));
        alarms->retranslateUi();
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

} // namespace tessivar::gui
