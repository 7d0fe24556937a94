// The mail settings dialog: its checks and messages, the receivers with their
// levels (added and edited through ReceiverEditDialog as a person would), the
// save through the mail notifier into mail_config.json and the credential store,
// and the test mail against the project's SMTP test server, also a hung one.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alarm_mail_notifier.h"
#include "dialog_test_support.h"
#include "gui/dialog/mail_settings_dialog.h"
#include "gui/dialog/settings_results.h"
#include "support/smtp_peer.h"
#include "utils/credential_store.h"

using namespace tessivar;
using namespace tessivar::test;
using namespace std::chrono_literals;
using gui::MailSettingsDialog;
using gui::ReceiverEditDialog;

namespace {

// Adds a receiver through the buttons and the receiver dialog.
void add_receiver(MailSettingsDialog& dialog, const QString& email, const QString& level)
{
    // The callback is registered before the click because the click is what opens the editor. It
    // types the address, picks the level and confirms, so add_receiver returns only after that
    // receiver was either added or refused.
    when_modal_opens([email, level](QDialog* editor) {
        type_into(editor, "emailEdit", email);
        choose(editor, "levelCombo", level);
        click(editor, "sureButton");
    });
    click(&dialog, "addReceiverButton");
}

QStringList receiver_rows(MailSettingsDialog& dialog)
{
    auto* table = child<QTableWidget>(&dialog, "receiverTable");
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row)
        rows << table->item(row, 0)->text() + "/" + table->item(row, 1)->text();
    return rows;
}

// Points the form at loopback with the given port. The type defaults to "NULL", the choice the
// dialog also falls back to when a stored type is not offered, as the saving test shows with
// "STARTTLS".
void fill_server(MailSettingsDialog& dialog, int port, const char* type = "NULL")
{
    type_into(&dialog, "serverEdit", "127.0.0.1");
    child<QSpinBox>(&dialog, "portSpin")->setValue(port);
    choose(&dialog, "typeCombo", type);
    type_into(&dialog, "accountEdit", "ups@example.com");
    type_into(&dialog, "passwordEdit", "secret");
}

} // namespace

TEST(MailSettingsDialog, RequiredFieldsWarnWithTheLastFailingItem)
{
    // enabled says whether to tick enabledCheck; fill prepares the rest of the form; warning holds
    // the message key expected in the warning, or nullopt when the form must be accepted.
    struct Case {
        const char* what;
        bool enabled;
        std::function<void(MailSettingsDialog&)> fill;
        std::optional<const char*> warning;
    };
    // The checks run in the order server, account, receivers, and the warning names the last one
    // that fails. With everything empty all three fail, and the receivers are named. With only
    // receivers set, both server and account are empty, and the account is named.
    const Case cases[] = {
        {"enabled, everything empty", true, [](auto&) {}, "strReceiverEm"},
        {"enabled, only receivers", true, [](auto& d) { add_receiver(d, "a@example.com", "3"); }, "strMailAccount"},
        {"enabled, server missing only", true, [](auto& d) {
             // Three spaces make the server blank only after trimming, and it still counts as
             // missing.
             type_into(&d, "serverEdit", "   ");
             type_into(&d, "accountEdit", "acc");
             add_receiver(d, "a@example.com", "3");
         }, "strEmailServer"},
        {"enabled, complete", true, [](auto& d) {
             type_into(&d, "serverEdit", "smtp.example");
             type_into(&d, "accountEdit", "acc");
             add_receiver(d, "a@example.com", "3");
         }, std::nullopt},
        {"disabled, everything empty", false, [](auto&) {}, std::nullopt},
    };
    // Each case gets its own presenter and world, so messages and stored settings from one case
    // cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PresenterScope presenter;
        DialogWorld world;
        MailSettingsDialog dialog(world.monitor().mail_notifier());
        // In a fresh world the box starts unticked, so one click enables it. Left unticked, even
        // an empty form is accepted with no warning.
        if (c.enabled)
            click(&dialog, "enabledCheck");
        c.fill(dialog);
        click(&dialog, "sureButton");
        // Exactly one message either way: a warning on refusal, or the success information on
        // acceptance.
        ASSERT_EQ(presenter->shown.size(), 1u);
        if (c.warning) {
            EXPECT_EQ(presenter->shown[0].kind, "warning");
            EXPECT_EQ(presenter->shown[0].title, qtext("strWarning"));
            EXPECT_EQ(presenter->shown[0].text, not_empty(*c.warning));
            // A refused form leaves the dialog open rather than accepted.
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        } else {
            EXPECT_EQ(presenter->shown[0].kind, "information");
            EXPECT_EQ(presenter->shown[0].text, qtext("strMpltSuc"));
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
    }
}

TEST(MailSettingsDialog, ReceiversAreAddedEditedAndRemovedWithTheirChecks)
{
    PresenterScope presenter;
    DialogWorld world;
    MailSettingsDialog dialog(world.monitor().mail_notifier());
    add_receiver(dialog, "  ops@example.com ", "3");
    add_receiver(dialog, "OPS@example.com", "4"); // differs in case only: accepted
    add_receiver(dialog, "ops@example.com", "1");
    add_receiver(dialog, "   ", "1");
    add_receiver(dialog, "boss@example.com", "15");
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[0].text, qtext("strEmailAlreadyExists"));
    EXPECT_EQ(presenter->shown[1].text, qtext("strEmailNotEmpty"));
    EXPECT_EQ(receiver_rows(dialog), (QStringList{"ops@example.com/3", "OPS@example.com/4", "boss@example.com/15"}));

    auto* table = child<QTableWidget>(&dialog, "receiverTable");
    // Editing without changing the address is no duplicate; the level changes.
    table->clearSelection();
    table->item(0, 0)->setSelected(true);
    when_modal_opens([](QDialog* editor) {
        EXPECT_EQ(editor->windowTitle(), qtext("strModify"));
        EXPECT_EQ(child<QLineEdit>(editor, "emailEdit")->text(), "ops@example.com");
        EXPECT_EQ(child<QComboBox>(editor, "levelCombo")->currentText(), "3");
        choose(editor, "levelCombo", "2");
        click(editor, "sureButton");
    });
    // The editor opens titled strModify, filled from row 0. Keeping its own address is not treated
    // as a duplicate of itself.
    click(&dialog, "editReceiverButton");
    // Editing into another row's address is refused.
    table->clearSelection();
    // Row 2 is chosen through its level cell, so editing follows the row of whichever cell is
    // selected, not only column 0.
    table->item(2, 1)->setSelected(true);
    when_modal_opens([](QDialog* editor) {
        type_into(editor, "emailEdit", "OPS@example.com");
        click(editor, "sureButton");
    });
    click(&dialog, "editReceiverButton");
    ASSERT_EQ(presenter->shown.size(), 3u);
    EXPECT_EQ(presenter->shown[2].text, qtext("strEmailAlreadyExists"));
    EXPECT_EQ(receiver_rows(dialog), (QStringList{"ops@example.com/2", "OPS@example.com/4", "boss@example.com/15"}));

    table->clearSelection();
    // Two cells are selected, from rows 0 and 2 and in different columns. Delete removes both
    // rows, leaving only the former row 1.
    table->item(0, 1)->setSelected(true);
    table->item(2, 0)->setSelected(true);
    click(&dialog, "deleteReceiverButton");
    EXPECT_EQ(receiver_rows(dialog), QStringList{"OPS@example.com/4"});
}

TEST(MailSettingsDialog, SavingStoresTheFormAndKeepsThePasswordOutOfTheFile)
{
    PresenterScope presenter;
    DialogWorld world;
    auto& notifier = world.monitor().mail_notifier();
    // The stored type is one the dialog does not offer. The first receiver lacks a level and the
    // second lacks an address, and "extra" is a key the dialog never shows.
    notifier.update_mail_config({{"type", "STARTTLS"},
                                 {"receiver", {{{"email", "old@example.com"}}, {{"level", 2}}}},
                                 {"extra", "kept"}});
    MailSettingsDialog dialog(notifier);
    EXPECT_EQ(child<QComboBox>(&dialog, "typeCombo")->currentText(), "NULL");
    // A missing level is shown as 0 and a missing address as an empty cell.
    EXPECT_EQ(receiver_rows(dialog), (QStringList{"old@example.com/0", "/2"}));
    EXPECT_EQ(child<QLineEdit>(&dialog, "passwordEdit")->echoMode(), QLineEdit::Password);

    click(&dialog, "enabledCheck");
    // The surrounding spaces are trimmed before saving, as the file check below shows.
    type_into(&dialog, "serverEdit", " smtp.example ");
    child<QSpinBox>(&dialog, "portSpin")->setValue(587);
    choose(&dialog, "typeCombo", "TLS");
    type_into(&dialog, "accountEdit", "ups@example.com");
    // The password is trimmed too: " p@ss " reaches the credential store as "p@ss".
    type_into(&dialog, "passwordEdit", " p@ss ");
    type_into(&dialog, "subjectEdit", "UPS 告警");
    click(&dialog, "sureButton");
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    // In the file the password is written empty, levels are written as strings ("0", "2"), and
    // "extra" survives the save.
    const Json file = read_json_file(world.mail_file());
    EXPECT_EQ(file["server"], "smtp.example");
    EXPECT_EQ(file["type"], "TLS");
    EXPECT_EQ(file["password"], "");
    EXPECT_EQ(file["subject"], "UPS 告警");
    EXPECT_EQ(file["extra"], "kept");
    EXPECT_EQ(file["receiver"], (Json::array({{{"email", "old@example.com"}, {"level", "0"}},
                                             {{"email", ""}, {"level", "2"}}})));
    EXPECT_EQ(credential_store().read(credential_entry::kMailPassword), "p@ss");

    // The main window's part: the dialog's values laid over the stored settings key by key.
    Json values = dialog.get_ui_config();
    // With "subject" removed from the values, store_mail_settings still keeps the stored subject,
    // because it only overwrites keys that are present. The notifier reports the password from the
    // credential store, not the empty one in the file.
    values.erase("subject");
    ASSERT_TRUE(gui::store_mail_settings(&dialog, notifier, values));
    EXPECT_EQ(read_json_file(world.mail_file())["extra"], "kept");
    EXPECT_EQ(notifier.get_mail_config()["subject"], "UPS 告警");
    EXPECT_EQ(notifier.get_mail_config()["password"], "p@ss");
}

TEST(MailSettingsDialog, TheTestMailGoesToEveryReceiverFromTheAccount)
{
    PresenterScope presenter;
    // A Plain-mode peer accepts the mail and records it, so its sender, subject, body and envelope
    // can be checked.
    SmtpPeer peer(SmtpPeer::Mode::Plain);
    DialogWorld world;
    MailSettingsDialog dialog(world.monitor().mail_notifier());
    MailSender::Options options;
    options.ca_file = TestPki::get().ca;
    // The options must be set before the click, because the send reads them.
    dialog.set_sender_options(options);
    type_into(&dialog, "serverEdit", "127.0.0.1");
    child<QSpinBox>(&dialog, "portSpin")->setValue(peer.port());
    type_into(&dialog, "accountEdit", "ups");
    type_into(&dialog, "passwordEdit", "secret");
    type_into(&dialog, "subjectEdit", "Trial");
    // Levels 0 and 15 both receive the test mail, so no receiver is skipped for its level.
    add_receiver(dialog, "a@example.com", "0");
    add_receiver(dialog, "b@example.com", "15");
    click(&dialog, "testMailButton");
    // The send runs without blocking this test. The result arrives later as a presenter message.
    ASSERT_TRUE(wait_until([&] { return !presenter->shown.empty(); }));
    EXPECT_EQ(presenter->shown[0].kind, "information") << presenter->shown[0].text.toStdString();
    EXPECT_EQ(presenter->shown[0].text, qtext("strMpltSuc"));
    ASSERT_TRUE(peer.wait_for_messages(1));
    const Json message = peer.message(1);
    EXPECT_EQ(message["from_addr"], "ups");
    EXPECT_EQ(message["subject"], "Trial");
    EXPECT_THAT(message["body"].get<std::string>(), testing::StartsWith("This is a test email from Tessivar.\n"));
    // A single envelope names both receivers, in table order.
    EXPECT_EQ(message["envelope"]["rcpt_tos"], Json::array({"a@example.com", "b@example.com"}));
    // This passes when no file exists, or when the file does not hold the typed server. Either way
    // the test send stored nothing.
    EXPECT_FALSE(std::filesystem::exists(world.mail_file()) && read_json_file(world.mail_file())["server"] == "127.0.0.1")
        << "a test saves nothing";
}

TEST(MailSettingsDialog, AHungServerLeavesTheDialogAnswering)
{
    PresenterScope presenter;
    // A Silent peer plays the hung server: the send can only end through its own timeout.
    SmtpPeer peer(SmtpPeer::Mode::Silent);
    DialogWorld world;
    MailSettingsDialog dialog(world.monitor().mail_notifier());
    MailSender::Options options;
    // The 2 s timeout is what ends the send. The 15 s wait below leaves ample room for it.
    options.timeout = 2s;
    dialog.set_sender_options(options);
    fill_server(dialog, peer.port());
    add_receiver(dialog, "a@example.com", "0");
    auto* button = child<QPushButton>(&dialog, "testMailButton");
    click(button);
    // While sending, the button is disabled and relabelled strSending, so a second send cannot
    // start.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), qtext("strSending"));

    // While the server hangs, the event loop keeps running: timers fire and typing lands.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    QTest::qWait(500);
    // A 50 ms ticker over 500 ms would fire about ten times. Requiring at least five shows the
    // event loop was not blocked by the send.
    EXPECT_GE(ticks, 5);
    type_into(&dialog, "subjectEdit", "typed meanwhile");
    EXPECT_EQ(child<QLineEdit>(&dialog, "subjectEdit")->text(), "typed meanwhile");
    // After 500 ms the 2 s timeout has not yet passed, so there must be no result yet.
    EXPECT_TRUE(presenter->shown.empty());

    ASSERT_TRUE(wait_until([&] { return !presenter->shown.empty(); }, 15s));
    // A timeout is reported as critical, and the button returns to its enabled, original state.
    EXPECT_EQ(presenter->shown[0].kind, "critical");
    EXPECT_EQ(presenter->shown[0].title, qtext("strOperationFailed"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), qtext("strSendTestMail"));
}

TEST(MailSettingsDialog, ClosingDuringATestMailIsSafe)
{
    PresenterScope presenter;
    SmtpPeer peer(SmtpPeer::Mode::Silent);
    DialogWorld world;
    {
        // The scope destroys the dialog right after the click, while the send is still waiting on
        // the silent peer.
        MailSettingsDialog dialog(world.monitor().mail_notifier());
        MailSender::Options options;
        options.timeout = 1s;
        dialog.set_sender_options(options);
        fill_server(dialog, peer.port());
        add_receiver(dialog, "a@example.com", "0");
        click(&dialog, "testMailButton");
    } // the dialog is gone before the send ends
    // 2.5 s outlasts the 1 s timeout, so the send has ended during this wait. Its result must not
    // show any message for a dialog that no longer exists.
    QTest::qWait(2500);
    EXPECT_TRUE(presenter->shown.empty()) << "no message for a dialog that is closed";
}

TEST(ReceiverEditDialog, TitleAndLevelFollowWhatItIsGiven)
{
    ReceiverEditDialog empty;
    EXPECT_EQ(empty.windowTitle(), qtext("strAdd"));
    // Without arguments the editor titles itself strAdd and returns an empty address with level
    // "0".
    EXPECT_EQ(empty.get_result(), std::make_pair(QString(), QString("0")));
    ReceiverEditDialog odd("x@example.com", "16");
    EXPECT_EQ(odd.windowTitle(), qtext("strModify"));
    // Level 15 was accepted earlier but "16" is not one of the choices, so the level falls back to
    // "0".
    EXPECT_EQ(odd.get_result().second, "0") << "a level that is no choice leaves 0";
}
