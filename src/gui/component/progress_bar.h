#pragma once

#include <QWidget>

#include "gui/component/display_number.h"

class QLabel;
class QProgressBar;

namespace tessivar::gui {

// A labelled percentage bar (the battery charge): "Title:", the bar, "85.5 %".
class ProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBar(const QString& title = {}, DisplayNumber value = DisplayNumber(80), QWidget* parent = nullptr);

    // The value is clamped to 0 … 100 (NaN counts as 0): the bar shows it with
    // its fraction dropped, the label as the caller wrote it ("45.6 %"), or as
    // the whole bound when it was clamped ("100 %").
    void set_data(const QString& title, DisplayNumber value);

    QLabel* title_label() const { return title_label_; }
    QProgressBar* bar() const { return bar_; }
    QLabel* percent_label() const { return percent_label_; }

private:
    void show_value(DisplayNumber value);

    QLabel* title_label_;
    QProgressBar* bar_;
    QLabel* percent_label_;
};

} // namespace tessivar::gui
