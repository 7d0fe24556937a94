#pragma once

// Page 1 of the main window: the configured devices on the left with an online
// dot, and the selected device on the right in six areas: main input, output,
// power flow, power and load charts, battery, and its current alarms. Single-
// and three-phase input and output follow the device's "input_output" mode.
// Everything is pulled once a second while the page is shown.

#include <QList>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "monitor_vocabulary.h"

class QFrame;
class QGridLayout;
class QLabel;
class QListWidget;
class QScrollArea;
class QVBoxLayout;

namespace tessivar {
class DataMonitor;
class DeviceManager;
}

namespace tessivar::gui {

class AlarmList;
class BarChartItem;
class GaugeItem;
class GridTable;
class ProgressBar;
class UpsFlowWidget;

class DeviceListPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int DEVICE_LIST_WIDTH = 150;
    static constexpr int DEVICE_ITEM_HEIGHT = 38;
    static constexpr int TIMER_INTERVAL = 1000;
    static constexpr double GAUGE_MAX_VALS[3] = {600, 120, 120};
    static constexpr double CHART_MAX = 150;

    DeviceListPage(DeviceManager& device_manager, DataMonitor& data_monitor, QWidget* parent = nullptr);

    void reload_device_list();
    void select_device_by_id(const QString& device_id);
    void refresh_device_data();
    void refresh_device_status();

    // For tests and the screenshots.
    QListWidget* device_list() const { return list; }
    QScrollArea* detail_area() const { return scroll; }
    int current_index() const { return current_index_; }
    QString current_device_id() const;
    const UpsPhaseMode& phase_mode() const { return phase_mode_; }
    GaugeItem* input_gauge(int i) const { return input_gauges[i]; }
    GaugeItem* output_gauge(int i) const { return output_gauges[i]; }
    GridTable* input_grid() const { return input_table; }
    GridTable* output_grid() const { return output_table; }
    GridTable* battery_grid() const { return battery_table; }
    BarChartItem* power_chart() const { return power_chart_; }
    BarChartItem* load_chart() const { return load_chart_; }
    ProgressBar* battery_bar() const { return battery_progress; }
    UpsFlowWidget* flow_widget() const { return flow; }
    AlarmList* alarm_list() const { return alarms; }
    QLabel* area_title(int i) const { return titles[i]; }
    const QTimer& refresh_timer() const { return timer; }

public slots:
    void on_device_changed(int row);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    // One area of the grid: the frame, its content layout, and its title label (titled areas only).
    struct Area {
        QFrame* frame = nullptr;
        QVBoxLayout* layout = nullptr;
        QLabel* title = nullptr;
    };
    Area make_area(const char* title_key);
    QGridLayout* build_areas();

    // The shown device's values and keys (the "0" rule, number text, translated names).
    QString value(const std::string& vid) const;
    QString name(const std::string& vid) const;
    QString unit(const std::string& vid) const;
    QString value_with_unit(const std::string& vid) const;
    QString joined_phases(const std::string& base) const;

    void refresh_input(PhaseType phase);
    void refresh_output(PhaseType phase);
    void refresh_charts(PhaseType phase);
    void refresh_battery();

    DeviceManager& device_manager;
    DataMonitor& data_monitor;
    QStringList row_ids;
    int current_index_ = 0;
    bool reloading = false;
    std::string shown_id; // the device being refreshed
    UpsPhaseMode phase_mode_ = UpsPhaseMode::SINGLE_IN_SINGLE_OUT;
    QTimer timer;

    QListWidget* list = nullptr;
    QScrollArea* scroll = nullptr;
    QLabel* titles[4] = {};
    GaugeItem* input_gauges[3] = {};
    GaugeItem* output_gauges[3] = {};
    GridTable* input_table = nullptr;
    GridTable* output_table = nullptr;
    UpsFlowWidget* flow = nullptr;
    BarChartItem* power_chart_ = nullptr;
    BarChartItem* load_chart_ = nullptr;
    ProgressBar* battery_progress = nullptr;
    GridTable* battery_table = nullptr;
    AlarmList* alarms = nullptr;
};

} // namespace tessivar::gui
