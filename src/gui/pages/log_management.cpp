/*
 * Builds the log page: a two-row menu chooses which page a stacked widget shows, either the
 * current alarms or the alarm history. Both pages start their refresh timers when shown and stop
 * them when hidden, so switching the stack decides which one polls. A LANGUAGE_EVENT retranslates
 * the menu texts.
 */
#include "gui/pages/log_management.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QStackedWidget>

#include "gui/events.h"
#include "gui/gui_text.h"
#include "gui/pages/current_alarm_page.h"
#include "gui/pages/history_record_page.h"

namespace tessivar::gui {

// The look of the side menus of the log and device pages.
const char* const kMenuStyle = "QListWidget { border: 1px solid #dcdcdc; outline: none; }"
                               "QListWidget::item { height: 38px; padding-left: 1px; color: #333; }"
                               "QListWidget::item:selected:active, QListWidget::item:selected:!active"
                               " { background: #DADADA; }";

LogManagement::LogManagement(DataMonitor& data_monitor, QWidget* parent) : QWidget(parent)
{
    resize(900, 500);
    // Both pages are created without a parent; adding them to the stack reparents them.
    current_page = new CurrentAlarmPage(data_monitor);
    history = new HistoryRecordPage(data_monitor);

    menu_ = new QListWidget(this);
    // Row i must name the page added to the stack at index i, because the connection below passes
    // the row number straight to setCurrentIndex.
    menu_->addItem(qtr("strCurrentAlarm"));
    menu_->addItem(qtr("strHistAlarm"));
    menu_->setFixedWidth(150);
    menu_->setFocusPolicy(Qt::NoFocus);
    menu_->setSpacing(2);
    menu_->setUniformItemSizes(true);
    menu_->setStyleSheet(QString::fromLatin1(kMenuStyle));

    stack_ = new QStackedWidget(this);
    stack_->addWidget(current_page);
    stack_->addWidget(history);
    stack_->setStyleSheet(QStringLiteral("QStackedWidget { background: white; border: 1px solid #dcdcdc; }"));
    // Selecting no row emits -1, which QStackedWidget ignores as an invalid index.
    connect(menu_, &QListWidget::currentRowChanged, stack_, &QStackedWidget::setCurrentIndex);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(menu_);
    layout->addWidget(stack_, 1);
    // This is called after the connection, so the first row is selected through the same path as a
    // click.
    menu_->setCurrentRow(0);
}

void LogManagement::retranslateUi()
{
    // Items 0 and 1 always exist, because the constructor adds both and nothing removes them.
    menu_->item(0)->setText(qtr("strCurrentAlarm"));
    menu_->item(1)->setText(qtr("strHistAlarm"));
}

bool LogManagement::event(QEvent* event)
{
    if (event->type() == LANGUAGE_EVENT) {
        retranslateUi();
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

} // namespace tessivar::gui
