#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QList>
#include <QRect>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include "gui/component/display_number.h"

namespace tessivar::gui {

// A painted bar chart, one bar per phase, with a y axis and a tooltip for the
// bar under the mouse. The page feeds titles and bar mappings; the chart keeps
// the rectangles of its last paint so that hovering follows what was drawn.
class BarChartItem : public QWidget {
    Q_OBJECT
public:
    static constexpr double DEFAULT_MAX_VAL = 150;
    static constexpr int MIN_SIZE = 30;
    static constexpr double TOTAL_BAR_AREA_RATIO = 0.6;
    static constexpr double TITLE_HEIGHT_RATIO = 0.25;
    static constexpr double BOTTOM_MARGIN_RATIO = 0.15;
    static constexpr double LEFT_MARGIN_RATIO = 0.1;
    static constexpr double RIGHT_MARGIN_RATIO = 0.2;
    static constexpr double Y_AXIS_LABEL_WIDTH_RATIO = 0.1;
    static constexpr int Y_AXIS_TICK_COUNT = 6;
    static constexpr int LABEL_GAP = 6;          // pixels at least between two bar labels
    static constexpr int MIN_LABEL_PIXELS = 7;
    // Gradient (top colour, bottom colour) of bar i: entry i mod 4.
    static const std::pair<const char*, const char*> DEFAULT_COLORS[4];

    struct Bar {
        QString label;
        DisplayNumber value;   // clamped to 0 … maximum
        QString unit;
        QColor color_start;
        QColor color_end;
    };

    explicit BarChartItem(const QString& title = {}, double maximum = DEFAULT_MAX_VAL, QWidget* parent = nullptr);

    // Each mapping may carry "label", "value", "unit", "color_start" and
    // "color_end"; what it lacks takes the defaults (label i + 1, value 0, no
    // unit, the default colours). Values are clamped to 0 … maximum.
    void set_data(const QString& title, const QList<QVariantMap>& bars);
    void clear();

    QString title() const { return title_; }
    double maximum() const { return maximum_; }
    const std::vector<Bar>& bars() const { return bars_; }
    // Rectangles of the last paint, one per bar; nullopt for a bar not drawn.
    const std::vector<std::optional<QRect>>& bar_rects() const { return bar_rects_; }
    // Where the last paint put each bar's label text; an empty rectangle for none.
    const std::vector<QRect>& label_rects() const { return label_rects_; }
    int hovered_index() const { return hovered_index_; }
    // The tooltip text of bar i ("L1: 229.5 V").
    QString tooltip_text(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString title_;
    double maximum_;
    std::vector<Bar> bars_;
    std::vector<std::optional<QRect>> bar_rects_;
    std::vector<QRect> label_rects_;
    int hovered_index_ = -1;
};

} // namespace tessivar::gui
