#pragma once

#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "gui/component/display_number.h"

namespace tessivar::gui {

// A painted dial for one voltage, current or frequency: a yellow-green-red band,
// a ring of thirty segments lit in proportion to the value, seven scale labels,
// a pointer, and the value and title under the centre. Everything scales with
// the widget's size; the page feeds it values and knows the device, not this.
class GaugeItem : public QWidget {
    Q_OBJECT
public:
    static constexpr double DEFAULT_MAXIMUM = 600;
    static constexpr int SEGMENT_COUNT = 30;

    explicit GaugeItem(const QString& title = {}, const QString& unit = {}, double maximum = DEFAULT_MAXIMUM,
                       QWidget* parent = nullptr);

    // Stores all four and repaints; the value is shown as a decimal number from
    // here on (230 prints as 230.0).
    void set_data(const QString& title, double value, const QString& unit = {}, double maximum = DEFAULT_MAXIMUM);
    // The same for a value given as text ("230"); throws std::invalid_argument
    // when the text is not a number.
    void set_data(const QString& title, const QString& value, const QString& unit = {},
                  double maximum = DEFAULT_MAXIMUM);

    QString title() const { return title_; }
    QString unit() const { return unit_; }
    double maximum() const { return maximum_; }
    DisplayNumber value() const { return value_; }

    // The fraction of the scale the segments and the pointer show, kept within
    // 0 … 7/6: below 0, NaN, or with no usable maximum it is 0; above it stops
    // five segments past the end, so an absurd value cannot wind the pointer round.
    double shown_fraction() const;
    int lit_segments() const;
    // The pointer's screen angle in degrees (135 = the 0 label, 405 = the last).
    int pointer_angle() const;
    // The seven scale label texts.
    QStringList tick_labels() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The colour band, the pale ring and the scale labels.
    void paint_scale(QPainter& painter, const QStringList& labels) const;

    QString title_;
    QString unit_;
    double maximum_;
    DisplayNumber value_{0};
    QPixmap scale_layer_;  // paint_scale's drawing for the size and labels below
    QSize scale_layer_size_;
    QStringList scale_layer_labels_;
};

} // namespace tessivar::gui
