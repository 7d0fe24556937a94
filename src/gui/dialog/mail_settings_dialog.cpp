/*
 * Edits the mail notifier's configuration: server, security type, account, sender, subject and a
 * table of receivers with their alarm levels. ReceiverEditDialog is the small modal form used to
 * add or change one table row. The receiver table keeps the address in column 0 and the level text
 * in column 1. get_ui_config reads the widgets into the mapping that both test_send_mail and
 * save_config use. save_config checks the required fields when mail is enabled, writes through the
 * notifier and closes the dialog only if that write succeeded.
 */
#include "gui/dialog/mail_settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "alarm_mail_notifier.h"
#include "gui/dialog/dialog_support.h"
#include "lang/language_manager.h"

namespace tessivar::gui {

namespace {

// A stored type that is absent or not in this list gives index -1, which the constructor raises to
// 0, so it shows as "NULL".
const QStringList kSecurityTypes{"NULL", "SSL", "TLS"};

QLineEdit* make_line_edit(const char* name, const QString& text)
{
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    return edit;
}

// The level of a stored receiver as its text ("3" from 3 or "3").
QString level_text(const Json& receiver)
{
    // A missing or null level, or a receiver that is not a mapping, reads as "0", the same level
    // add_receiver starts with.
    if (!receiver.is_object() || !receiver.contains("level") || receiver.at("level").is_null())
        return QStringLiteral("0");
    return to_qstring(key_text(receiver.at("level")));
}

// Failed is the default and is also used when the send threw. Refused means the sender returned
// false.
struct SendOutcome {
    enum class Result { Sent, Refused, Failed } result = Result::Failed;
    QString error;
};

} // namespace

ReceiverEditDialog::ReceiverEditDialog(const QString& email, const QString& level, QWidget* parent) : QDialog(parent)
{
    drop_context_help(*this);
    setWindowTitle(email.isEmpty() ? qtr("strAdd") : qtr("strModify"));
    resize(350, 150);
    email_ = make_line_edit("emailEdit", email);
    level_ = new QComboBox;
    level_->setObjectName("levelCombo");
    level_->addItems(level_options());
    // A level not in the options, such as "20", gives indexOf -1, which is raised to 0.
    level_->setCurrentIndex(std::max(0, static_cast<int>(level_options().indexOf(level))));

    auto* form = new QFormLayout;
    form->addRow(qtr("strEnterEmail"), email_);
    form->addRow(qtr("strEventLevel"), level_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // OK is the default button so Enter accepts the form; Cancel rejects.
    QPushButton* sure = add_sure_and_esc(*this, *buttons).sure;
    sure->setDefault(true);
    connect(sure, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch();
    layout->addLayout(buttons);
}

// The address is trimmed so that "  a@b " and "a@b" count as the same address in address_taken.
std::pair<QString, QString> ReceiverEditDialog::get_result() const
{
    return {email_->text().trimmed(), level_->currentText()};
}

// notifier_ is a reference, so the notifier must outlive the dialog; save_config writes through
// it.
MailSettingsDialog::MailSettingsDialog(AlarmEmailNotifier& notifier, QWidget* parent)
    : QDialog(parent), notifier_(notifier)
{
    drop_context_help(*this);
    setWindowTitle(qtr("strMailCfg"));
    resize(700, 550);

    const Json config = notifier_.get_mail_config();
    enabled_ = new QCheckBox;
    enabled_->setObjectName("enabledCheck");
    enabled_->setChecked(json_truthy(config.value("enabled", Json(false))));
    server_ = make_line_edit("serverEdit", text_member(config, "server"));
    port_ = new QSpinBox;
    port_->setObjectName("portSpin");
    port_->setRange(1, 65535);
    // The range is set before the value so a stored port above 99 is not clamped by the spin box's
    // initial range. Ports outside 1–65535 are clamped, and 25 is used when the member is absent.
    port_->setValue(int_member(config, "port", 25));
    type_ = new QComboBox;
    type_->setObjectName("typeCombo");
    type_->addItems(kSecurityTypes);
    type_->setCurrentIndex(std::max(0, static_cast<int>(kSecurityTypes.indexOf(text_member(config, "type")))));
    account_ = make_line_edit("accountEdit", text_member(config, "account"));
    password_ = make_line_edit("passwordEdit", text_member(config, "password"));
    password_->setEchoMode(QLineEdit::Password);
    from_addr_ = make_line_edit("fromAddrEdit", text_member(config, "from_addr"));
    sender_name_ = make_line_edit("senderNameEdit", text_member(config, "sender_name"));
    subject_ = make_line_edit("subjectEdit", text_member(config, "subject"));

    receivers_ = new QTableWidget(0, 2);
    receivers_->setObjectName("receiverTable");
    receivers_->setHorizontalHeaderLabels({qtr("strEmail"), qtr("strEventLevel")});
    receivers_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    receivers_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // Cells change only through the Modify dialog, so the empty and duplicate checks always apply.
    receivers_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    receivers_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    receivers_->verticalHeader()->setVisible(false);
    // Each stored receiver becomes one row. A receiver without an email text shows an empty
    // address.
    if (config.contains("receiver") && config.at("receiver").is_array()) {
        for (const auto& receiver : config.at("receiver"))
            append_receiver(text_member(receiver, "email"), level_text(receiver));
    }

    auto* table_buttons = new QHBoxLayout;
    const auto add_button = [&](const char* key, const char* name, void (MailSettingsDialog::*slot)()) {
        auto* button = new QPushButton(qtr(key));
        button->setObjectName(name);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, slot);
        table_buttons->addWidget(button);
    };
    add_button("strAdd", "addReceiverButton", &MailSettingsDialog::add_receiver);
    add_button("strModify", "editReceiverButton", &MailSettingsDialog::edit_receiver);
    add_button("strDelete", "deleteReceiverButton", &MailSettingsDialog::remove_receiver);
    table_buttons->addStretch();

    auto* form = new QFormLayout;
    form->addRow(qtr("strMailEnabled"), enabled_);
    form->addRow(qtr("strEmailServer"), server_);
    form->addRow(qtr("strPort"), port_);
    form->addRow(qtr("strSecure"), type_);
    form->addRow(qtr("strAccount"), account_);
    form->addRow(qtr("strESXiPassword"), password_);
    form->addRow(qtr("strSendEmail"), from_addr_);
    form->addRow(qtr("strSendName"), sender_name_);
    form->addRow(qtr("strMailSub"), subject_);
    form->addRow(qtr("strReceiverEm"), receivers_);
    form->addRow(QString(), table_buttons);

    auto* buttons = new QHBoxLayout;
    test_button_ = new QPushButton(qtr("strSendTestMail"));
    test_button_->setObjectName("testMailButton");
    test_button_->setAutoDefault(false);
    connect(test_button_, &QPushButton::clicked, this, &MailSettingsDialog::test_send_mail);
    buttons->addWidget(test_button_);
    buttons->addStretch();
    const auto [sure, esc] = add_sure_and_esc(*this, *buttons);
    sure->setAutoDefault(false);
    esc->setAutoDefault(false);
    // OK goes through save_config, which accepts the dialog only after the configuration has been
    // written.
    connect(sure, &QPushButton::clicked, this, &MailSettingsDialog::save_config);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form, 1);
    layout->addLayout(buttons);
}

// Every row gets both cells here, and no other code inserts rows. That is why address_taken and
// get_ui_config can read item(row, 0) and item(row, 1) without a null check. Callers validate the
// address beforehand.
void MailSettingsDialog::append_receiver(const QString& email, const QString& level)
{
    const int row = receivers_->rowCount();
    receivers_->insertRow(row);
    receivers_->setItem(row, 0, new QTableWidgetItem(email));
    receivers_->setItem(row, 1, new QTableWidgetItem(level));
}

// skip_row leaves out the row being edited, so saving it with its own address is not a duplicate;
// -1 checks every row. The comparison is exact, so "A@x" and "a@x" are different addresses.
bool MailSettingsDialog::address_taken(const QString& email, int skip_row) const
{
    for (int row = 0; row < receivers_->rowCount(); ++row) {
        if (row != skip_row && receivers_->item(row, 0)->text() == email)
            return true;
    }
    return false;
}

// The level is written as the text shown, for example "3" rather than 3. The security type is the
// combo text, so it is always one of kSecurityTypes.
Json MailSettingsDialog::get_ui_config() const
{
    Json config = Json::object();
    config["enabled"] = enabled_->isChecked();
    config["server"] = to_std(server_->text().trimmed());
    config["port"] = port_->value();
    config["type"] = to_std(type_->currentText());
    config["account"] = to_std(account_->text().trimmed());
    config["password"] = to_std(password_->text().trimmed());
    config["from_addr"] = to_std(from_addr_->text().trimmed());
    config["sender_name"] = to_std(sender_name_->text().trimmed());
    Json receivers = Json::array();
    for (int row = 0; row < receivers_->rowCount(); ++row)
        receivers.push_back({{"email", to_std(receivers_->item(row, 0)->text())},
                             {"level", to_std(receivers_->item(row, 1)->text())}});
    config["receiver"] = std::move(receivers);
    config["subject"] = to_std(subject_->text().trimmed());
    return config;
}

std::optional<QString> MailSettingsDialog::missing_required() const
{
    // Every test runs; the warning names the last one that failed.
    const char* missing = nullptr;
    if (server_->text().trimmed().isEmpty())
        missing = "strEmailServer";
    if (port_->value() == 0)
        missing = "strPort";
    if (account_->text().trimmed().isEmpty())
        missing = "strMailAccount";
    // For example, a blank server and an empty table give "strReceiverEm", because the table test
    // comes last.
    if (receivers_->rowCount() == 0)
        missing = "strReceiverEm";
    if (missing == nullptr)
        return std::nullopt;
    return not_empty_text(missing);
}

void MailSettingsDialog::add_receiver()
{
    // A new receiver starts at level "0". After an empty or duplicate address the entry is
    // discarded, and the user has to open the form again.
    ReceiverEditDialog dialog(QString(), QStringLiteral("0"), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto [email, level] = dialog.get_result();
    if (email.isEmpty()) {
        message_presenter().warning(this, qtr("strWarning"), qtr("strEmailNotEmpty"));
        return;
    }
    if (address_taken(email, -1)) {
        message_presenter().warning(this, qtr("strWarning"), qtr("strEmailAlreadyExists"));
        return;
    }
    append_receiver(email, level);
}

void MailSettingsDialog::edit_receiver()
{
    const auto selected = receivers_->selectedItems();
    if (selected.isEmpty())
        return;
    // Only the row of the first selected item is edited, even when several rows are selected.
    const int row = selected.first()->row();
    ReceiverEditDialog dialog(receivers_->item(row, 0)->text(), receivers_->item(row, 1)->text(), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto [email, level] = dialog.get_result();
    if (email.isEmpty()) {
        message_presenter().warning(this, qtr("strWarning"), qtr("strEmailNotEmpty"));
        return;
    }
    if (address_taken(email, row)) {
        message_presenter().warning(this, qtr("strWarning"), qtr("strEmailAlreadyExists"));
        return;
    }
    receivers_->item(row, 0)->setText(email);
    receivers_->item(row, 1)->setText(level);
}

void MailSettingsDialog::remove_receiver()
{
    QList<int> rows;
    // A selected row yields one item per selected cell, so rows are collected without repeats.
    for (const auto* item : receivers_->selectedItems()) {
        if (!rows.contains(item->row()))
            rows << item->row();
    }
    // Rows are removed from highest to lowest so that each removal leaves the lower indices
    // unchanged. For example, with rows 1 and 3 selected, removing 1 first would move the old row
    // 3 to row 2, and the second removal would then hit the wrong row.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (const int row : rows)
        receivers_->removeRow(row);
}

void MailSettingsDialog::test_send_mail()
{
    // A test mail needs the same fields as saving does, even while mail is disabled.
    if (const auto missing = missing_required()) {
        message_presenter().warning(this, qtr("strWarning"), *missing);
        return;
    }
    const Json config = get_ui_config();
    std::vector<std::string> addresses;
    for (const auto& receiver : config.at("receiver"))
        addresses.push_back(receiver.at("email").get<std::string>());
    const std::string account = config.at("account").get<std::string>();
    const std::string from_addr = config.at("from_addr").get<std::string>();
    // The body is English text with the translated application name and the local time stamp of
    // the moment the test was started.
    const std::string content = "This is a test email from " + tessivar::tr("strAppName") + ".\n"
                                + to_std(QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss"));

    // The send can take the whole mail time-out: it runs on its own thread so the
    // desktop, its countdown included, keeps answering; the button says so.
    test_button_->setEnabled(false);
    test_button_->setText(qtr("strSending"));
    // Everything is captured by value because the detached thread can outlive the dialog and its
    // widgets.
    std::function<SendOutcome()> work = [config, addresses, account, from_addr, content,
                                         options = sender_options_] {
        SendOutcome outcome;
        try {
            // An empty sender address falls back to the account name.
            MailSender sender(config.at("server").get<std::string>(), config.at("port"),
                              config.at("type").get<std::string>(), account,
                              config.at("password").get<std::string>(), from_addr.empty() ? account : from_addr,
                              config.at("sender_name").get<std::string>(), options);
            outcome.result = sender.send(addresses, config.at("subject").get<std::string>(), content)
                                 ? SendOutcome::Result::Sent
                                 : SendOutcome::Result::Refused;
        } catch (const std::exception& error) {
            outcome.result = SendOutcome::Result::Failed;
            outcome.error = to_qstring(error.what());
        }
        return outcome;
    };
    // The button is restored and the outcome reported only if the dialog still exists when the
    // send finishes.
    run_off_ui_thread<SendOutcome>(this, std::move(work), [this](SendOutcome outcome) {
        test_button_->setEnabled(true);
        test_button_->setText(qtr("strSendTestMail"));
        switch (outcome.result) {
        case SendOutcome::Result::Sent:
            message_presenter().information(this, qtr("strSuccess"), qtr("strMpltSuc"));
            break;
        case SendOutcome::Result::Refused:
            // A refusal has no exception text, so only the failure title and text are shown.
            message_presenter().critical(this, qtr("strOperationFailed"), qtr("strOperationFailed"));
            break;
        case SendOutcome::Result::Failed:
            message_presenter().critical(this, qtr("strOperationFailed"),
                                         qtr("strOperationFailed") + QStringLiteral(": ") + outcome.error);
            break;
        }
    });
}

void MailSettingsDialog::save_config()
{
    const Json config = get_ui_config();
    // Required fields are checked only when mail is enabled, so a disabled configuration is saved
    // even with blanks.
    if (config.at("enabled").get<bool>()) {
        if (const auto missing = missing_required()) {
            message_presenter().warning(this, qtr("strWarning"), *missing);
            return;
        }
    }
    try {
        notifier_.update_mail_config(config);
    } catch (const std::exception& error) {
        // Settings that could not be written are not reported as saved.
        message_presenter().critical(this, qtr("strOperationFailed"),
                                     qtr("strOperationFailed") + QStringLiteral(": ") + to_qstring(error.what()));
        return;
    }
    // The success note and accept come only after update_mail_config returned without throwing.
    message_presenter().information(this, qtr("strSuccess"), qtr("strMpltSuc"));
    accept();
}

} // namespace tessivar::gui
