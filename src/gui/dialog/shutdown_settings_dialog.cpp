/*
 * Builds the shutdown policy form from DataMonitor's stored config once, at construction.
 * get_shutdown_config later reads a fresh mapping back from the widgets, without touching
 * DataMonitor. Each int member is read with its own fallback through int_member, and spin box
 * ranges clamp what is shown. The alarm check box gates its interval spin box, both when the form
 * is built and through on_alarm_enabled_changed. The browse button fills the program path through
 * the message presenter's file picker.
 */
#include "gui/dialog/shutdown_settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "data_monitor.h"
#include "gui/dialog/dialog_support.h"

namespace tessivar::gui {

namespace {

// The spin box is created without a parent. It becomes owned by the dialog once the form layout is
// installed on it.
QSpinBox* make_spin_box(const char* name, int minimum, int maximum, int value)
{
    auto* spin = new QSpinBox;
    spin->setObjectName(name);
    spin->setRange(minimum, maximum);
    spin->setValue(value); // a stored value outside the range shows as the nearest bound
    return spin;
}

} // namespace

MyShutdownSettingsDialog::MyShutdownSettingsDialog(DataMonitor& data_monitor, QWidget* parent) : QDialog(parent)
{
    drop_context_help(*this);
    setWindowTitle(qtr("strShutdownCfg"));
    resize(550, 300);

    const Json config = data_monitor.get_config();

    close_way_ = new QComboBox;
    close_way_->setObjectName("closeWayCombo");
    close_way_->addItems({qtr("strHibernate"), qtr("strShutdown")});
    // Only a stored 0 selects the first entry. Any other value, and a missing member through the
    // fallback of 1, selects index 1, so the combo box never starts empty.
    close_way_->setCurrentIndex(int_member(config, "close_way", 1) == 0 ? 0 : 1);
    mains_wait_ = make_spin_box("mainsWaitSpin", 0, 2880, int_member(config, "mains_dis_wait_time", 0));
    battery_low_wait_ = make_spin_box("batteryLowWaitSpin", 0, 600, int_member(config, "battery_low_wait_time", 0));
    close_soc_ = make_spin_box("closeSocSpin", 0, 99, int_member(config, "close_soc", 0));
    alarm_enabled_ = new QCheckBox;
    alarm_enabled_->setObjectName("alarmEnabledCheck");
    // A missing member counts as off. For a present value, json_truthy decides.
    alarm_enabled_->setChecked(config.contains("alarm_enabled") && json_truthy(config.at("alarm_enabled")));
    // The minimum is 1, so a stored 0 shows as 1 and is saved back as 1 on accept.
    alarm_interval_ = make_spin_box("alarmIntervalSpin", 1, 600, int_member(config, "alarm_interval", 1));
    // The initial state is applied by hand, because toggled is only connected on the next line and
    // does not fire for the value set above.
    alarm_interval_->setEnabled(alarm_enabled_->isChecked());
    connect(alarm_enabled_, &QCheckBox::toggled, this, &MyShutdownSettingsDialog::on_alarm_enabled_changed);

    run_program_ = new QLineEdit;
    run_program_->setObjectName("runProgramEdit");
    // Text is shown only when run_program is a non-empty array whose first entry is a string. In
    // every other case the field starts empty.
    if (config.contains("run_program") && config.at("run_program").is_array() && !config.at("run_program").empty()
        && config.at("run_program").front().is_string())
        run_program_->setText(to_qstring(config.at("run_program").front().get<std::string>()));
    run_program_->setCursorPosition(0); // the start of a long path shows
    auto* browse = new QPushButton(QStringLiteral("..."));
    browse->setObjectName("browseButton");
    browse->setAutoDefault(false);
    // As narrow as its text, so the path field keeps the width.
    browse->setFixedWidth(browse->fontMetrics().horizontalAdvance(browse->text()) + 24);
    connect(browse, &QPushButton::clicked, this, &MyShutdownSettingsDialog::select_program_file);
    auto* program_row = new QHBoxLayout;
    program_row->addWidget(run_program_, 1);
    program_row->addWidget(browse);
    // The range 1 to 30 clamps the stored run time in the same way as the other spin boxes.
    program_timeout_ = make_spin_box("programTimeoutSpin", 1, 30, int_member(config, "program_max_run_time", 1));

    auto* form = new QFormLayout;
    form->addRow(qtr("strCloseWinWay"), close_way_);
    form->addRow(qtr("strMainsWaitTime"), mains_wait_);
    form->addRow(qtr("strBattLowWaitTime"), battery_low_wait_);
    form->addRow(qtr("strCloseSoc"), close_soc_);
    form->addRow(qtr("strAlamPopupEn"), alarm_enabled_);
    form->addRow(qtr("strAlamPopupInvterval"), alarm_interval_);
    form->addRow(qtr("strRunProgram"), program_row);
    form->addRow(qtr("strProgrameTimeout"), program_timeout_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // Only the returned confirm button is connected here, to accept. The store step happens in the
    // caller after exec returns Accepted.
    connect(add_sure_and_esc(*this, *buttons).sure, &QPushButton::clicked, this, &QDialog::accept);

    // Giving this as parent installs the layout on the dialog, which reparents every widget and
    // nested layout created above.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch();
    layout->addLayout(buttons);
}

// The object holds exactly the eight members set below. Whatever else the stored config has is
// left to the store step to keep.
Json MyShutdownSettingsDialog::get_shutdown_config() const
{
    Json config = Json::object();
    config["close_way"] = close_way_->currentIndex();
    config["mains_dis_wait_time"] = mains_wait_->value();
    config["battery_low_wait_time"] = battery_low_wait_->value();
    config["close_soc"] = close_soc_->value();
    // Always a one-entry array. An empty field yields an array holding an empty string.
    config["run_program"] = Json::array({to_std(run_program_->text())});
    config["program_max_run_time"] = program_timeout_->value();
    config["alarm_enabled"] = alarm_enabled_->isChecked();
    // Written even while the check box is off, so the disabled spin box's value is kept.
    config["alarm_interval"] = alarm_interval_->value();
    return config;
}

void MyShutdownSettingsDialog::select_program_file()
{
    // open_file returns nothing when the user cancels, which leaves the field as it was. The
    // picker starts in the process's current directory and filters for .exe files.
    if (const auto chosen = message_presenter().open_file(this, qtr("strSelectProgram"), QDir::currentPath(),
                                                          QStringLiteral("*.exe")))
        run_program_->setText(*chosen);
}

void MyShutdownSettingsDialog::on_alarm_enabled_changed(bool enabled)
{
    alarm_interval_->setEnabled(enabled);
}

} // namespace tessivar::gui
