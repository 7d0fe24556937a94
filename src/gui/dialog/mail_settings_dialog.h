#pragma once

// The alarm mail settings: SMTP server and security, account, sender, subject
// and the receivers with the level from which each is mailed. A test mail goes
// out with the values on the screen, off the GUI thread; accepting saves
// through the mail notifier.

#include <optional>
#include <utility>

#include <QDialog>

#include "utils/json_util.h"
#include "utils/mail_sender.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace tessivar {
class AlarmEmailNotifier;
}

namespace tessivar::gui {

class ReceiverEditDialog : public QDialog {
    Q_OBJECT

public:
    explicit ReceiverEditDialog(const QString& email = {}, const QString& level = QStringLiteral("0"),
                                QWidget* parent = nullptr);

    // The trimmed address and the chosen level text.
    std::pair<QString, QString> get_result() const;

private:
    QLineEdit* email_ = nullptr;
    QComboBox* level_ = nullptr;
};

class MailSettingsDialog : public QDialog {
    Q_OBJECT

public:
    MailSettingsDialog(AlarmEmailNotifier& notifier, QWidget* parent = nullptr);

    Json get_ui_config() const;

    void add_receiver();
    void edit_receiver();
    void remove_receiver();
    void test_send_mail();
    void save_config();

    // How the test mail reaches the server (tests: a test CA, a short time-out).
    void set_sender_options(MailSender::Options options) { sender_options_ = std::move(options); }

private:
    void append_receiver(const QString& email, const QString& level);
    // The translated warning for the first missing required item, or nothing.
    std::optional<QString> missing_required() const;
    // Whether another row than skip_row holds exactly this address.
    bool address_taken(const QString& email, int skip_row) const;

    AlarmEmailNotifier& notifier_;
    MailSender::Options sender_options_;

    QCheckBox* enabled_ = nullptr;
    QLineEdit* server_ = nullptr;
    QSpinBox* port_ = nullptr;
    QComboBox* type_ = nullptr;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* from_addr_ = nullptr;
    QLineEdit* sender_name_ = nullptr;
    QLineEdit* subject_ = nullptr;
    QTableWidget* receivers_ = nullptr;
    QPushButton* test_button_ = nullptr;
};

} // namespace tessivar::gui
