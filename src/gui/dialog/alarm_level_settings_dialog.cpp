/*
 * Lets the user set, per device, an alarm level for each alarm variable, ten to a page, with a
 * combo box in each row. Changing device or page rebuilds the table from the device manager's
 * stored levels, with the unsaved choices in choices_ laid over them. Each row's combo writes its
 * index into choices_ as it changes. save_config gathers the shown page, writes alarm_levels for
 * the shown device and for every other device with choices, reports one message and closes.
 */
#include "gui/dialog/alarm_level_settings_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "data_monitor.h"
#include "device_manager.h"
#include "gui/dialog/dialog_support.h"

namespace tessivar::gui {

namespace {

// The choice a stored level shows: its decimal text when that is among the
// choices, else "0".
int level_index(const Json& level)
{
    const QString text = level.is_number_integer() ? QString::number(level.get<long long>()) : QString();
    // indexOf answers -1 for a text that is not a choice, and max lifts that to 0.
    return std::max(0, static_cast<int>(level_options().indexOf(text)));
}

} // namespace

AlarmLevelSettingsDialog::AlarmLevelSettingsDialog(DeviceManager& device_manager, DataMonitor& /*data_monitor*/,
                                                   QWidget* parent)
    : QDialog(parent), device_manager_(device_manager)
{
    drop_context_help(*this);
    setWindowTitle(qtr("strAlarmSet"));
    resize(500, 435);

    auto* layout = new QVBoxLayout(this);
    auto* device_row = new QHBoxLayout;
    device_row->addWidget(new QLabel(qtr("strSelectDevice")));
    device_combo_ = new QComboBox;
    device_combo_->setObjectName("deviceCombo");
    device_row->addWidget(device_combo_);
    device_row->addStretch();
    layout->addLayout(device_row);

    table_ = new QTableWidget(0, 2);
    table_->setObjectName("levelTable");
    table_->setHorizontalHeaderLabels({qtr("strEvent"), qtr("strEventLevel")});
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table_->verticalHeader()->setVisible(false);
    // Compact rows, so that a page of ten fits the dialog's initial height.
    table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 5);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table_, 1);

    auto* paging = new QHBoxLayout;
    paging->addStretch();
    prev_button_ = new QPushButton(qtr("strPrevPage"));
    prev_button_->setObjectName("prevButton");
    page_label_ = new QLabel;
    page_label_->setObjectName("pageLabel");
    page_spin_ = new QSpinBox;
    page_spin_->setObjectName("pageSpin");
    next_button_ = new QPushButton(qtr("strNextPage"));
    next_button_->setObjectName("nextButton");
    // With autoDefault off, none of these buttons becomes the dialog's default button when it
    // takes focus.
    for (auto* button : {prev_button_, next_button_})
        button->setAutoDefault(false);
    paging->addWidget(prev_button_);
    paging->addWidget(page_label_);
    paging->addWidget(page_spin_);
    paging->addWidget(next_button_);
    layout->addLayout(paging);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    const auto [sure, esc] = add_sure_and_esc(*this, *buttons);
    sure->setAutoDefault(false);
    esc->setAutoDefault(false);
    layout->addLayout(buttons);

    // The target page is not checked here: build_page brings it into 1…total_pages_.
    connect(prev_button_, &QPushButton::clicked, this, [this] { go_to_page(current_page_ - 1); });
    connect(next_button_, &QPushButton::clicked, this, [this] { go_to_page(current_page_ + 1); });
    connect(page_spin_, qOverload<int>(&QSpinBox::valueChanged), this, [this](int page) {
        if (page >= 1 && page <= total_pages_)
            go_to_page(page);
    });
    connect(sure, &QPushButton::clicked, this, &AlarmLevelSettingsDialog::save_config);

    for (const auto& entry : device_manager_.get_devices())
        device_combo_->addItem(text_member(entry, "name"), to_qstring(key_text(entry.value("device_id", Json("")))));
    connect(device_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &AlarmLevelSettingsDialog::on_device_changed);
    // The items were added before the connection, so no handler ran. This call builds the first
    // page.
    on_device_changed();
}

std::vector<std::pair<std::string, Json>> AlarmLevelSettingsDialog::read_alarm_list(const std::string& device_id) const
{
    std::vector<std::pair<std::string, Json>> list;
    Json levels;
    try {
        levels = device_manager_.get_alarm_levels(device_id);
    } catch (const std::exception&) {
        return list; // a device whose protocol cannot be read has nothing to set
    }
    if (!levels.is_object())
        return list;
    for (const auto& [vid, level] : levels.items())
        list.emplace_back(vid, level);
    return list;
}

Json AlarmLevelSettingsDialog::levels_with_choices(const std::string& device_id,
                                                   const std::vector<std::pair<std::string, Json>>& stored) const
{
    const auto chosen = choices_.find(device_id);
    Json levels = Json::object();
    // Only variables in stored appear, so a choice for a variable the device no longer lists is
    // left out. A choice replaces the stored level with the combo index.
    for (const auto& [vid, level] : stored) {
        levels[vid] = level;
        if (chosen == choices_.end())
            continue;
        if (const auto it = chosen->second.find(vid); it != chosen->second.end())
            levels[vid] = it->second;
    }
    return levels;
}

void AlarmLevelSettingsDialog::on_device_changed()
{
    const QVariant data = device_combo_->currentData();
    // With no devices the combo has no current data, so no device is selected and the table stays
    // empty.
    if (data.isValid())
        selected_device_id_ = to_std(data.toString());
    else
        selected_device_id_.reset();
    current_page_ = 1;
    build_page();
}

void AlarmLevelSettingsDialog::go_to_page(int page)
{
    current_page_ = page;
    build_page();
}

void AlarmLevelSettingsDialog::build_page()
{
    // The stored levels are read again from the device manager on every rebuild, page turns
    // included.
    alarm_list_ = selected_device_id_ ? read_alarm_list(*selected_device_id_) : decltype(alarm_list_){};
    const Json shown = selected_device_id_ ? levels_with_choices(*selected_device_id_, alarm_list_) : Json::object();
    const int count = static_cast<int>(alarm_list_.size());
    // Ceiling division: 23 variables give (23+9)/10 = 3 pages. With no variables there are 0
    // pages, current_page_ still becomes 1, and the label reads "1/0".
    total_pages_ = (count + page_size - 1) / page_size;
    current_page_ = std::max(1, std::min(current_page_, total_pages_));

    table_->setRowCount(0);
    const int first = (current_page_ - 1) * page_size;
    for (int i = first; i < count && i < first + page_size; ++i) {
        const std::string& vid = alarm_list_[static_cast<std::size_t>(i)].first;
        // levels_with_choices copies every vid of alarm_list_, so at finds each one.
        const Json& level = shown.at(vid);
        QString name = QStringLiteral("VID_") + to_qstring(vid);
        if (const auto key = device_manager_.get_vid_config(*selected_device_id_, vid, "strNameKey");
            key && key->is_string() && !key->get<std::string>().empty())
            name = qtr(key->get<std::string>());
        const int row = table_->rowCount();
        table_->insertRow(row);
        auto* name_item = new QTableWidgetItem(name);
        name_item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        table_->setItem(row, 0, name_item);
        auto* combo = new QComboBox;
        combo->addItems(level_options());
        // The index is set before the connection, so showing a row does not enter it into
        // choices_.
        combo->setCurrentIndex(level_index(level));
        connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
                [this, device_id = *selected_device_id_, vid](int index) { choices_[device_id][vid] = index; });
        table_->setCellWidget(row, 1, combo);
    }

    // With signals blocked, setRange and setValue cannot call go_to_page and start a rebuild
    // inside this one.
    const QSignalBlocker blocker(page_spin_);
    page_spin_->setRange(1, std::max(1, total_pages_));
    page_spin_->setValue(current_page_);
    page_label_->setText(QStringLiteral("%1/%2").arg(current_page_).arg(total_pages_));
    prev_button_->setEnabled(current_page_ > 1);
    next_button_->setEnabled(current_page_ < total_pages_);
}

void AlarmLevelSettingsDialog::save_config()
{
    if (!selected_device_id_) {
        accept(); // nothing to save without a device
        return;
    }
    // Every row of the page shown counts as chosen, as it shows.
    for (int row = 0; row < table_->rowCount(); ++row) {
        // Row 3 on page 2 maps to alarm_list_ index 13.
        const auto index = static_cast<std::size_t>((current_page_ - 1) * page_size + row);
        if (const auto* combo = qobject_cast<QComboBox*>(table_->cellWidget(row, 1)); combo && index < alarm_list_.size())
            choices_[*selected_device_id_][alarm_list_[index].first] = combo->currentIndex();
    }
    // The shown device, and every other device whose levels were changed here.
    std::vector<std::string> devices{*selected_device_id_};
    for (const auto& [device_id, chosen] : choices_) {
        if (device_id != *selected_device_id_ && !chosen.empty())
            devices.push_back(device_id);
    }
    bool all_saved = true;
    for (const auto& device_id : devices) {
        // Other devices are read again, so their variables without a choice keep their stored
        // levels.
        const auto stored = device_id == *selected_device_id_ ? alarm_list_ : read_alarm_list(device_id);
        auto entry = device_manager_.get_device(device_id);
        // A device the manager no longer returns, or an update that throws or answers false, marks
        // the save as failed. The remaining devices are still written.
        bool saved = false;
        if (entry) {
            (*entry)["alarm_levels"] = levels_with_choices(device_id, stored);
            try {
                saved = device_manager_.update_device(device_id, *entry);
            } catch (const std::exception&) {
                saved = false;
            }
        }
        all_saved = all_saved && saved;
    }
    if (all_saved)
        message_presenter().information(this, qtr("strSuccess"), qtr("strMpltSuc"));
    else
        message_presenter().warning(this, qtr("strError"), qtr("strOperationFailed"));
    // The dialog closes whether or not every device was saved.
    accept();
}

} // namespace tessivar::gui
