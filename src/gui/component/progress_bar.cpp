#include "gui/component/progress_bar.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

namespace tessivar::gui {

namespace {

// NaN and anything at or below 0 become a fresh 0, anything at or above 100 a fresh 100, so a
// clamped value prints as the whole bound; values in between keep their own text.
DisplayNumber clamped_percent(DisplayNumber value)
{
    if (std::isnan(value.value()) || value.value() <= 0)
        return DisplayNumber(0);
    if (value.value() >= 100)
        return DisplayNumber(100);
    return value;
}

} // namespace

// The constructor shows the title as given; only set_data adds the trailing colon.
ProgressBar::ProgressBar(const QString& title, DisplayNumber value, QWidget* parent)
    : QWidget(parent),
      title_label_(new QLabel(title, this)),
      bar_(new QProgressBar(this)),
      percent_label_(new QLabel(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    title_label_->setStyleSheet("border: none; font-weight: bold;");
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    bar_->setStyleSheet("QProgressBar { background-color: #eeeeee; border-radius: 2px; padding: 0px; }"
                        "QProgressBar::chunk { background-color: #4CAF50; }");
    percent_label_->setStyleSheet("margin-left: 10px; border: none; font-weight: bold;");

    layout->addWidget(title_label_);
    layout->addWidget(bar_);
    layout->addWidget(percent_label_);
    show_value(value);
}

void ProgressBar::set_data(const QString& title, DisplayNumber value)
{
    title_label_->setText(title + ':');
    show_value(value);
}

void ProgressBar::show_value(DisplayNumber value)
{
    const DisplayNumber shown = clamped_percent(value);
    // The cast drops the fraction: 45.6 fills the bar to 45 while the label still reads "45.6 %".
    bar_->setValue(static_cast<int>(shown.value()));
    percent_label_->setText(shown.text() + " %");
}

} // namespace tessivar::gui
