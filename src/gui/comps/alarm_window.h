#pragma once

// A pageable alarm table: the table, then previous / "n/m" / next and the page
// size (5 to 50). It pages either a whole list it is given, or a source that
// hands out one page at a time from a total (a long history is never read whole).

#include <QList>
#include <QWidget>

#include <functional>

#include "gui/comps/alarm_entry.h"

class QLabel;
class QPushButton;
class QSpinBox;
class QTableView;

namespace tessivar::gui {

class AlarmTableModel;

class AlarmWindow : public QWidget {
    Q_OBJECT
public:
    // Hands out up to limit records from offset (newest first).
    using PageSource = std::function<QList<AlarmEntry>(long long offset, int limit)>;

    explicit AlarmWindow(QWidget* parent = nullptr);

    // Keeps the whole list and shows the current page of it.
    void updateAlarms(const QList<AlarmEntry>& alarms);
    // Pages source from here on; total is how many records it holds now.
    void set_page_source(PageSource source);
    void updateTotal(long long total);

    void prev_page();
    void next_page();
    void change_page_size(int size);
    // Shows that page, brought into 1 … the number of pages.
    void go_to_page(int page);
    int get_total_pages() const;

    int current_page() const { return current_page_; }
    int page_size() const { return page_size_; }
    AlarmTableModel* model() const { return model_; }
    QTableView* table() const { return table_; }
    QPushButton* prev_button() const { return prev_button_; }
    QPushButton* next_button() const { return next_button_; }
    QLabel* page_label() const { return page_label_; }
    QLabel* page_size_label() const { return page_size_label_; }
    QSpinBox* page_size_box() const { return page_size_box_; }

protected:
    bool event(QEvent* event) override;

private:
    long long total_records() const;
    void update_pagination_status();
    void show_current_page_data();
    void retranslate_controls();

    AlarmTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QPushButton* prev_button_ = nullptr;
    QLabel* page_label_ = nullptr;
    QPushButton* next_button_ = nullptr;
    QLabel* page_size_label_ = nullptr;
    QSpinBox* page_size_box_ = nullptr;

    int current_page_ = 1;
    int page_size_ = 10;
    QList<AlarmEntry> total_alarms;
    PageSource source;
    long long source_total = 0;
};

} // namespace tessivar::gui
