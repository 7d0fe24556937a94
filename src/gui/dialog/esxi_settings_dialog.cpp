/*
 * Shows the "esxi" shutdown settings as a form, lets the user edit the virtual machine shutdown
 * order and test a login, and reads the widgets back into a mapping. The constructor fills every
 * widget from the defaults overlaid by the stored settings; get_shutdown_config reads them back,
 * and both accept and test_connection work only from that reading. accept closes the dialog only
 * after the required fields pass. test_connection runs the probe on a detached thread, and its
 * result comes back to the GUI thread to update the button and the order list.
 */
#include "gui/dialog/esxi_settings_dialog.h"

#include <chrono>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "data_monitor.h"
#include "gui/dialog/dialog_support.h"
#include "monitor_vocabulary.h"
#include "script/esxi/esxi_probe.h"

namespace tessivar::gui {

namespace {

// setRange comes before setValue because a new QSpinBox only allows 0–99, so a stored 180 set
// first would be clamped to 99. A stored value outside 1–3600 is clamped by the spin box, so 0
// shows as 1 and 5000 shows as 3600.
QSpinBox* make_timeout_spin(const char* name, int value)
{
    auto* spin = new QSpinBox;
    spin->setObjectName(name);
    spin->setRange(1, 3600);
    spin->setValue(value);
    return spin;
}

// The object name lets tests find the field without relying on layout position.
QLineEdit* make_line_edit(const char* name, const QString& text)
{
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    return edit;
}

// Carries the probe's result from the worker thread to the GUI thread. ok stays false and error
// holds the exception text when the probe threw. When ok is true, names may still be empty.
struct ProbeOutcome {
    bool ok = false;
    QStringList names;
    QString error;
};

} // namespace

EsxiShutdownSettingsDialog::EsxiShutdownSettingsDialog(DataMonitor& data_monitor, QWidget* parent) : QDialog(parent)
{
    drop_context_help(*this);
    setWindowTitle(qtr("strEsxiShutdownCfg"));
    resize(650, 450);

    // The defaults come first and each member of a stored "esxi" object overwrites its default. A
    // member absent from the stored settings therefore keeps its default value. Members the form
    // does not show are not part of get_shutdown_config's result.
    Json esxi = default_esxi_config();
    const Json settings = data_monitor.get_config();
    // An "esxi" value that is not an object is ignored entirely, so the form shows only the
    // defaults.
    if (settings.contains("esxi") && settings.at("esxi").is_object()) {
        for (const auto& [member, value] : settings.at("esxi").items())
            esxi[member] = value;
    }

    enabled_ = new QCheckBox;
    enabled_->setObjectName("enabledCheck");
    enabled_->setChecked(json_truthy(esxi.value("enabled", Json(false))));
    host_ = make_line_edit("hostEdit", text_member(esxi, "host"));
    username_ = make_line_edit("usernameEdit", text_member(esxi, "username"));
    password_ = make_line_edit("passwordEdit", text_member(esxi, "password"));
    password_->setEchoMode(QLineEdit::Password);
    run_mode_ = new QComboBox;
    run_mode_->setObjectName("runModeCombo");
    run_mode_->addItems({qtr("strExternalMode"), qtr("strVmMode")});
    // Only exactly "external" selects index 0; any other value, including a misspelt one, shows
    // the VM mode. close_way follows the same rule, where anything but "shutdown" shows suspend.
    run_mode_->setCurrentIndex(esxi.value("run_mode", Json("external")) == Json("external") ? 0 : 1);
    close_way_ = new QComboBox;
    close_way_->setObjectName("closeWayCombo");
    close_way_->addItems({qtr("strShutdown"), qtr("strSuspend")});
    close_way_->setCurrentIndex(esxi.value("close_way", Json("shutdown")) == Json("shutdown") ? 0 : 1);
    agent_vm_name_ = make_line_edit("agentVmEdit", text_member(esxi, "agent_vm_name"));
    vm_order_ = new QListWidget;
    vm_order_->setObjectName("vmOrderList");
    // Extended selection lets remove_vm delete several rows at once; the move buttons act on the
    // current row only.
    vm_order_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Entries that are not strings are shown through key_text rather than skipped, so they keep
    // their place in the order.
    if (esxi.contains("vm_shutdown_order") && esxi.at("vm_shutdown_order").is_array()) {
        for (const auto& name : esxi.at("vm_shutdown_order"))
            vm_order_->addItem(to_qstring(name.is_string() ? name.get<std::string>() : key_text(name)));
    }
    // 180 and 120 are used when the member is absent or not a number.
    graceful_timeout_ = make_timeout_spin("gracefulTimeoutSpin", int_member(esxi, "graceful_timeout", 180));
    force_timeout_ = make_timeout_spin("forceTimeoutSpin", int_member(esxi, "force_timeout", 120));

    auto* list_buttons = new QHBoxLayout;
    // Auto-default is turned off so that pressing Enter in a line edit does not click one of these
    // list buttons.
    const auto add_button = [&](const char* key, const char* name, void (EsxiShutdownSettingsDialog::*slot)()) {
        auto* button = new QPushButton(qtr(key));
        button->setObjectName(name);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, slot);
        list_buttons->addWidget(button);
    };
    add_button("strAdd", "addVmButton", &EsxiShutdownSettingsDialog::add_vm);
    add_button("strDelete", "deleteVmButton", &EsxiShutdownSettingsDialog::remove_vm);
    list_buttons->addSpacing(10);
    add_button("strMoveUp", "moveUpButton", &EsxiShutdownSettingsDialog::move_vm_up);
    add_button("strMoveDown", "moveDownButton", &EsxiShutdownSettingsDialog::move_vm_down);
    list_buttons->addStretch();

    auto* form = new QFormLayout;
    form->addRow(qtr("strESXiEnabled"), enabled_);
    form->addRow(qtr("strHostAddress"), host_);
    form->addRow(qtr("strESXiUsername"), username_);
    form->addRow(qtr("strESXiPassword"), password_);
    form->addRow(qtr("strRunMode"), run_mode_);
    form->addRow(qtr("strCloseWay"), close_way_);
    form->addRow(qtr("strAgentVMName"), agent_vm_name_);
    form->addRow(qtr("strVMShutdownOrder"), vm_order_);
    // The empty label puts the button row in the field column, directly under the list.
    form->addRow(QString(), list_buttons);
    form->addRow(qtr("strGracefulTimeout"), graceful_timeout_);
    form->addRow(qtr("strForceTimeout"), force_timeout_);

    auto* buttons = new QHBoxLayout;
    test_button_ = new QPushButton(qtr("strTestConnection"));
    test_button_->setObjectName("testButton");
    test_button_->setAutoDefault(false);
    connect(test_button_, &QPushButton::clicked, this, &EsxiShutdownSettingsDialog::test_connection);
    buttons->addWidget(test_button_);
    buttons->addStretch();
    // Cancel rejects through add_sure_and_esc. OK is wired to the overridden accept so the
    // required fields are checked first. Auto-default is off on both so Enter cannot close the
    // dialog.
    const auto [sure, esc] = add_sure_and_esc(*this, *buttons);
    sure->setAutoDefault(false);
    esc->setAutoDefault(false);
    connect(sure, &QPushButton::clicked, this, &EsxiShutdownSettingsDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form, 1);
    layout->addLayout(buttons);
}

// Builds a fresh mapping from the widgets each time. Text fields are trimmed, so a host of "  "
// becomes "" and fails accept's check. Combo index 0 maps back to "external" and "shutdown", and
// any other index maps to "vm" and "suspend". Order entries are taken as shown, because add_vm
// already trimmed them.
Json EsxiShutdownSettingsDialog::get_shutdown_config() const
{
    Json esxi = Json::object();
    esxi["enabled"] = enabled_->isChecked();
    esxi["host"] = to_std(host_->text().trimmed());
    esxi["username"] = to_std(username_->text().trimmed());
    esxi["password"] = to_std(password_->text().trimmed());
    esxi["run_mode"] = run_mode_->currentIndex() == 0 ? "external" : "vm";
    esxi["close_way"] = close_way_->currentIndex() == 0 ? "shutdown" : "suspend";
    esxi["agent_vm_name"] = to_std(agent_vm_name_->text().trimmed());
    Json order = Json::array();
    for (int i = 0; i < vm_order_->count(); ++i)
        order.push_back(to_std(vm_order_->item(i)->text()));
    esxi["vm_shutdown_order"] = std::move(order);
    esxi["graceful_timeout"] = graceful_timeout_->value();
    esxi["force_timeout"] = force_timeout_->value();
    return esxi;
}

// Checks run only while enabled is ticked, so a disabled configuration is accepted even with blank
// fields. Only the first blank field in the order host, username, password, agent name is named.
// The agent name is required only in VM mode. For example, a blank username and password warn
// about the username only. Returning early keeps the dialog open.
void EsxiShutdownSettingsDialog::accept()
{
    const Json esxi = get_shutdown_config();
    if (esxi.at("enabled").get<bool>()) {
        const char* missing = nullptr;
        if (esxi.at("host").get<std::string>().empty())
            missing = "strESXiHost";
        else if (esxi.at("username").get<std::string>().empty())
            missing = "strESXiUsername";
        else if (esxi.at("password").get<std::string>().empty())
            missing = "strESXiPassword";
        else if (esxi.at("run_mode") == "vm" && esxi.at("agent_vm_name").get<std::string>().empty())
            missing = "strAgentVMName";
        if (missing != nullptr) {
            message_presenter().warning(this, qtr("strWarning"), not_empty_text(missing));
            return;
        }
    }
    QDialog::accept();
}

// A cancelled or all-blank input adds nothing. Names are appended at the end without any duplicate
// check.
void EsxiShutdownSettingsDialog::add_vm()
{
    const auto name = message_presenter().text_input(this, qtr("strAdd"), qtr("strEnterName"));
    if (name && !name->trimmed().isEmpty())
        vm_order_->addItem(name->trimmed());
}

// Each selected item's row is looked up again because every removal shifts the rows below it.
// takeItem gives up ownership, so the item is deleted here.
void EsxiShutdownSettingsDialog::remove_vm()
{
    for (auto* item : vm_order_->selectedItems())
        delete vm_order_->takeItem(vm_order_->row(item));
}

// With no current row (-1) or a target past either end, nothing moves. For example, with 3 items
// and the current row 2, step +1 gives target 3, which is not below the count. Setting the current
// row afterwards keeps the moved item selected, so repeated clicks keep moving it.
void EsxiShutdownSettingsDialog::move_current(int step)
{
    const int row = vm_order_->currentRow();
    const int target = row + step;
    if (row < 0 || target < 0 || target >= vm_order_->count())
        return;
    QListWidgetItem* item = vm_order_->takeItem(row);
    vm_order_->insertItem(target, item);
    vm_order_->setCurrentRow(target);
}

void EsxiShutdownSettingsDialog::move_vm_up()
{
    move_current(-1);
}

void EsxiShutdownSettingsDialog::move_vm_down()
{
    move_current(+1);
}

// Needs host, username and password, checked in that order; the agent name is not needed for a
// login test. The button stays disabled until the result arrives, so a second probe cannot start
// meanwhile.
void EsxiShutdownSettingsDialog::test_connection()
{
    const Json esxi = get_shutdown_config();
    for (const auto& [member, key] : {std::pair{"host", "strESXiHost"}, std::pair{"username", "strESXiUsername"},
                                      std::pair{"password", "strESXiPassword"}}) {
        if (esxi.at(member).get<std::string>().empty()) {
            message_presenter().warning(this, qtr("strWarning"), not_empty_text(key));
            return;
        }
    }
    test_button_->setEnabled(false);
    test_button_->setText(qtr("strTesting"));
    // Copies of the settings and the connection options are captured because the detached thread
    // can outlive the dialog.
    std::function<ProbeOutcome()> work = [esxi, options = connection_options_] {
        ProbeOutcome outcome;
        try {
            for (const auto& name : list_virtual_machine_names(esxi, options))
                outcome.names << to_qstring(name);
            outcome.ok = true;
        } catch (const std::exception& error) {
            outcome.error = to_qstring(error.what());
        }
        return outcome;
    };
    // The callback runs on the GUI thread and only while the dialog still exists, which is why it
    // can use this.
    run_off_ui_thread<ProbeOutcome>(this, std::move(work), [this](ProbeOutcome outcome) {
        test_button_->setEnabled(true);
        test_button_->setText(qtr("strTestConnection"));
        // The message is the translated failure text, ": ", and the exception's own text.
        if (!outcome.ok) {
            message_presenter().critical(this, qtr("strOperationFailed"),
                                         qtr("strOperationFailed") + QStringLiteral(": ") + outcome.error);
            return;
        }
        if (outcome.names.isEmpty()) {
            message_presenter().information(this, qtr("strTestConnection"), qtr("strEsxiConnected"));
            return;
        }
        // Names picked here are appended to the end of the order as returned, even if they are
        // already listed.
        const auto picked = message_presenter().pick_items(this, qtr("strTestConnection"),
                                                           qtr("strEsxiConnected") + '\n' + qtr("strPickVmsToAdd"),
                                                           outcome.names);
        if (picked) {
            for (const QString& name : *picked)
                vm_order_->addItem(name);
        }
    });
}

} // namespace tessivar::gui
