/*
 * A paging alarm view: an AlarmTableModel in a read-only QTableView, above previous/next buttons,
 * a "page/total" label and a page-size spin box. Records come either from a whole list kept in
 * total_alarms (updateAlarms) or from a PageSource callback whose total arrives through
 * updateTotal. Whether source is set decides the mode. Navigation keeps current_page_ within
 * bounds, then show_current_page_data fetches the slice, hands it to the model and refreshes the
 * label and buttons.
 */
#include "gui/comps/alarm_window.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/comps/alarm_table_model.h"
#include "gui/events.h"
#include "gui/gui_text.h"

namespace tessivar::gui {

namespace {
constexpr int kSeqColumnWidth = 100;
}

AlarmWindow::AlarmWindow(QWidget* parent) : QWidget(parent)
{
    model_ = new AlarmTableModel(this);
    table_ = new QTableView(this);
    table_->setModel(model_);
    table_->setAlternatingRowColors(true);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setFocusPolicy(Qt::NoFocus);
    // Column 0 keeps 100 pixels; the other three share the rest evenly.
    QHeaderView* header = table_->horizontalHeader();
    header->setMinimumSectionSize(20);
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->resizeSection(0, kSeqColumnWidth);

    prev_button_ = new QPushButton(this);
    page_label_ = new QLabel(this);
    page_label_->setAlignment(Qt::AlignCenter);
    next_button_ = new QPushButton(this);
    page_size_label_ = new QLabel(this);
    page_size_box_ = new QSpinBox(this);
    page_size_box_->setRange(5, 50);
    page_size_box_->setValue(page_size_);

    auto* controls = new QHBoxLayout();
    controls->addWidget(prev_button_);
    controls->addWidget(page_label_, 1);
    controls->addWidget(next_button_);
    controls->addWidget(page_size_label_);
    controls->addWidget(page_size_box_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(table_);
    layout->addLayout(controls);

    connect(prev_button_, &QPushButton::clicked, this, &AlarmWindow::prev_page);
    connect(next_button_, &QPushButton::clicked, this, &AlarmWindow::next_page);
    // The spin box value was set before this connection, so building the window does not call
    // change_page_size.
    connect(page_size_box_, qOverload<int>(&QSpinBox::valueChanged), this, &AlarmWindow::change_page_size);
    retranslate_controls();
    show_current_page_data();
}

void AlarmWindow::updateAlarms(const QList<AlarmEntry>& alarms)
{
    // Dropping the source switches to list mode, so total_records counts this list rather than
    // source_total.
    source = nullptr;
    total_alarms = alarms;
    // Keeps the page valid when the list shrinks: 23 records at size 10 make 3 pages, so page 5
    // becomes 3.
    current_page_ = std::clamp(current_page_, 1, get_total_pages());
    show_current_page_data();
}

void AlarmWindow::set_page_source(PageSource page_source)
{
    source = std::move(page_source);
    // The table keeps its old page until updateTotal or a navigation call shows data from the new
    // source.
    total_alarms.clear();
}

void AlarmWindow::updateTotal(long long total)
{
    source_total = std::max(0LL, total);
    current_page_ = std::clamp(current_page_, 1, get_total_pages());
    show_current_page_data();
}

long long AlarmWindow::total_records() const
{
    return source ? source_total : total_alarms.size();
}

int AlarmWindow::get_total_pages() const
{
    const long long total = total_records();
    // An empty table still has one page, so the label reads "1/1" and clamping to 1…pages stays
    // well-formed.
    if (total == 0)
        return 1;
    // Ceiling division: 23 records at 10 a page give (23+9)/10 = 3. The result is capped at
    // INT_MAX to fit the int page number.
    return static_cast<int>(std::min<long long>((total + page_size_ - 1) / page_size_, INT_MAX));
}

void AlarmWindow::prev_page()
{
    if (current_page_ > 1) {
        --current_page_;
        show_current_page_data();
    }
}

void AlarmWindow::next_page()
{
    if (current_page_ < get_total_pages()) {
        ++current_page_;
        show_current_page_data();
    }
}

void AlarmWindow::go_to_page(int page)
{
    current_page_ = std::clamp(page, 1, get_total_pages());
    show_current_page_data();
}

void AlarmWindow::change_page_size(int size)
{
    page_size_ = std::clamp(size, 5, 50);
    // Any size change restarts at page 1 rather than mapping the old offset onto the new size.
    current_page_ = 1;
    show_current_page_data();
}

void AlarmWindow::show_current_page_data()
{
    // Page 3 at size 10 starts at offset 20. In list mode an offset past the end leaves the page
    // empty, and mid shortens the last page (offset 20 of 23 records gives 3).
    const long long offset = static_cast<long long>(current_page_ - 1) * page_size_;
    QList<AlarmEntry> page;
    if (source)
        page = source(offset, page_size_);
    else if (offset < total_alarms.size())
        page = total_alarms.mid(static_cast<int>(offset), page_size_);
    model_->updateAlarms(page, current_page_, page_size_);
    update_pagination_status();
}

void AlarmWindow::update_pagination_status()
{
    const int total_pages = get_total_pages();
    page_label_->setText(QStringLiteral("%1/%2").arg(current_page_).arg(total_pages));
    prev_button_->setEnabled(current_page_ > 1);
    next_button_->setEnabled(current_page_ < total_pages);
}

void AlarmWindow::retranslate_controls()
{
    prev_button_->setText(qtr("strPrevPage"));
    next_button_->setText(qtr("strNextPage"));
    page_size_label_->setText(qtr("strPageSize") + QLatin1Char(':'));
}

bool AlarmWindow::event(QEvent* event)
{
    if (event->type() == LANGUAGE_EVENT) {
        model_->retranslateUi();
        retranslate_controls();
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

} // namespace tessivar::gui
