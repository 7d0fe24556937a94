#pragma once

#include <array>
#include <vector>

#include <QPointF>
#include <QRect>
#include <QTimer>
#include <QVariant>
#include <QWidget>

namespace tessivar::gui {

// The power path of one UPS: grid feeds, rectifier, bypass, battery, inverter
// and load as icon-font glyphs joined by grey tracks, with green dots running
// along the tracks that carry power. The page passes the supply source and the
// battery status; the drawing lives in fixed diagram units scaled to the widget.
class UpsFlowWidget : public QWidget {
    Q_OBJECT
public:
    enum class FlowDirection { Horizontal, Vertical };
    enum class FlowStatus { FlowNone, FlowPos, FlowNeg };
    enum FlowLineIndex {
        FlowByp11,
        FlowByp21,
        FlowByp22,
        FlowByp23,
        FlowMainIp,
        FlowRec1,
        FlowRec2,
        FlowRec3,
        FlowBatt,
        FlowInv,
        FLOW_LINE_COUNT
    };
    enum IconType { GRID_TOP, GRID_MAIN, RECTIFIER, BYPASS, BATTERY, INVERTER, LOAD, ICON_COUNT };

    // Diagram units.
    static constexpr int DW = 550, DH = 250;
    static constexpr int IW = 40, FH = 6, PH = 4, STEPS = 10;
    static constexpr int X1 = 10, X2 = 150, X3 = 280, X4 = 420, X5 = 570;
    static constexpr int Y2 = 96, Y3 = 166, Y4 = 226;
    static constexpr int SHOWN_INTERVAL_MS = 200;

    struct Track {
        QRect rect;
        FlowDirection direction;
    };
    struct Icon {
        QPoint centre;
        const char* glyph;  // name in the icon font's glyph table
    };
    // One track of a state: its status and start and end offsets.
    struct TrackRun {
        FlowLineIndex line;
        FlowStatus status;
        int start_offset;
        int end_offset;
    };
    struct FlowState {
        std::vector<TrackRun> runs;
        std::array<bool, ICON_COUNT> active_icons{};
    };

    static const std::array<Track, FLOW_LINE_COUNT>& tracks();
    static const std::array<Icon, ICON_COUNT>& icons();
    // The tracks that run and the icons that light for (supply source, battery
    // status); an unknown pair gives none of either.
    static FlowState flow_state(int supply_source, int battery_status);
    // The path the diagram draws for (supply source, battery status) in one
    // word: "mains", "battery", "bypass" or "none". The widget also carries it
    // as its dynamic property "power_path", for tools that read the window.
    static const char* power_path(int supply_source, int battery_status);
    // Top-left corners (diagram units) of the dots of one track at a phase.
    static std::vector<QPointF> dot_positions(const TrackRun& run, int phase);

    explicit UpsFlowWidget(QWidget* parent = nullptr);

    void set_data(int supply_source, int battery_status);
    // Values as the device gives them (whole numbers, decimals cut to whole,
    // numeric texts); throws std::invalid_argument for anything else.
    void set_data(const QVariant& supply_source, const QVariant& battery_status);

    int supply_source() const { return supply_source_; }
    int battery_status() const { return battery_status_; }
    int phase() const { return phase_; }
    const QTimer& animation_timer() const { return timer_; }

    // Diagram-to-widget mapping for the current size: scale, then offset. The
    // scale is 1.2 x the smaller of width / DW and height / DH, reduced where
    // that would push part of the drawing out of the widget.
    double diagram_scale() const;
    QPointF diagram_offset() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    // One timer tick: the dots move on by 2 units.
    void step_phase();

private:
    // A rectangle in diagram units as widget pixels, a little larger.
    QRect widget_rect(const QRectF& diagram_rect) const;

    int supply_source_ = 0;
    int battery_status_ = 0;
    int phase_ = 0;
    QTimer timer_;
};

} // namespace tessivar::gui
