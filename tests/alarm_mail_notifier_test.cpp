// The alarm mail notifier: settings with the password in the credential store,
// thresholds, one mail per receiver per pass, the bounded queue, and a settings
// save that fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alarm_mail_notifier.h"
#include "lang/language_manager.h"
#include "support/smtp_peer.h"
#include "support/test_env.h"
#include "utils/credential_store.h"

using namespace tessivar;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// One captured call to the send function.
struct SentMail {
    std::vector<std::string> to;
    std::string subject;
    std::string content;
};

// Records what would have been sent; counts how often a sender was made.
struct RecordingSenders {
    // settings_seen grows on every sender made, so a test can tell whether a sender was built at
    // all; result is what every send returns, true unless a test sets it otherwise.
    std::vector<SentMail> sent;
    std::vector<Json> settings_seen;
    bool result = true;

    AlarmEmailNotifier::Options options()
    {
        AlarmEmailNotifier::Options options;
        // The settings are recorded before the port check, so a refused port still shows up in
        // settings_seen.
        options.sender_factory = [this](const Json& settings) -> AlarmEmailNotifier::SendFunction {
            settings_seen.push_back(settings);
            MailSenderPortCheck(settings);
            // Captures this; the fixture member outlives every notifier made in a test body.
            return [this](const std::vector<std::string>& to, const std::string& subject, const std::string& content) {
                sent.push_back({to, subject, content});
                return result;
            };
        };
        return options;
    }

    // Like the real sender, a port that is not a whole number cannot make a sender.
    static void MailSenderPortCheck(const Json& settings)
    {
        // at() throws when "port" is missing; a numeric port passes this check whatever its value,
        // only text with a non-digit is refused.
        const Json& port = settings.at("port");
        if (port.is_string() && port.get<std::string>().find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("port is not a whole number");
    }
};

WallTime at(const char* text)
{
    // Dereferenced unchecked, so only valid literals may be passed.
    return *parse_timestamp(text);
}

Json working_settings(const Json& receivers)
{
    // Every member is set to a usable value, so only the member a test changes can make the
    // settings unusable.
    return Json{{"enabled", true},     {"server", "127.0.0.1"}, {"port", 25},
                {"type", "NULL"},      {"account", "ups"},      {"password", "secret"},
                {"from_addr", "ups@example.com"}, {"sender_name", "UPS"},
                {"receiver", receivers}, {"subject", "UPS alarm"}};
}

class AlarmMailTest : public testing::Test {
protected:
    test::TempDir dir{"mail"};
    std::filesystem::path path = dir / "config" / "mail_config.json";
    RecordingSenders senders;

    // The credential store outlives the temporary directory, so each test starts in English with
    // no stored mail password.
    void SetUp() override
    {
        LanguageManager::instance().set_lang("en");
        credential_store().remove(credential_entry::kMailPassword);
    }

    // Every notifier made here uses the recording sender instead of SMTP.
    std::unique_ptr<AlarmEmailNotifier> make() { return std::make_unique<AlarmEmailNotifier>(path, senders.options()); }

    std::unique_ptr<AlarmEmailNotifier> make_with(const Json& settings)
    {
        auto notifier = make();
        // Goes through update_mail_config, so the settings are checked and saved to the file
        // before use.
        notifier->update_mail_config(settings);
        return notifier;
    }

    static std::vector<std::string> addresses(const AlarmEmailNotifier& notifier)
    {
        std::vector<std::string> out;
        // One address per queue entry, in queue order.
        for (const auto& [address, lines] : notifier.queued_lines())
            out.push_back(address);
        return out;
    }
};

} // namespace

TEST_F(AlarmMailTest, AMissingFileIsWrittenWithTheDefaults)
{
    auto notifier = make();
    // The written file is exactly the file form of the defaults; the line form below pins the
    // member order.
    EXPECT_EQ(notifier->get_mail_config(), AlarmEmailNotifier::default_config());
    EXPECT_EQ(test::read_text(path), to_file_json(AlarmEmailNotifier::default_config()));
    EXPECT_EQ(to_line_json(AlarmEmailNotifier::default_config()),
              R"({"enabled": false, "server": "", "port": 25, "type": "NULL", "account": "", "password": "", )"
              R"("from_addr": "", "sender_name": "", "receiver": [], "subject": ""})");
}

TEST_F(AlarmMailTest, DisabledMailQueuesAndSendsNothing)
{
    Json settings = working_settings(Json::parse(R"([{"email": "a@example.com", "level": "0"}])"));
    settings["enabled"] = false;
    auto notifier = make_with(settings);
    // A level 4 alarm with a level 0 receiver: with mail disabled nothing is queued and no sender
    // is ever built.
    notifier->add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    EXPECT_THAT(notifier->queued_lines(), IsEmpty());
    notifier->check_and_send();
    EXPECT_THAT(senders.settings_seen, IsEmpty());
    EXPECT_THAT(senders.sent, IsEmpty());
}

TEST_F(AlarmMailTest, EachReceiverGetsTheEventsItsThresholdReaches)
{
    // Written to the file: an update refuses the garbled level, a file edited by hand can hold one.
    test::write_text(path, working_settings(Json::parse(R"([
        {"email": "three@example.com", "level": "3"},
        {"email": "zero@example.com", "level": "0"},
        {"email": "garbled@example.com", "level": "high"},
        {"email": "no-level@example.com"},
        {"email": "number@example.com", "level": 2},
        {"level": "0"},
        "not a receiver"
    ])")).dump());
    auto notifier = make();
    struct Case {
        int level;
        std::vector<std::string> reached;
    };
    // A receiver is reached when the event level is at least its threshold: "3" takes levels 3 and
    // up, the number 2 takes 2 and up, while "0", "high" and a missing level take everything. The
    // entry without an email is queued under "", the plain string entry is skipped, and order
    // follows the receiver list.
    const Case cases[] = {
        {2, {"zero@example.com", "garbled@example.com", "no-level@example.com", "number@example.com", ""}},
        {3, {"three@example.com", "zero@example.com", "garbled@example.com", "no-level@example.com",
             "number@example.com", ""}},
        {0, {"zero@example.com", "garbled@example.com", "no-level@example.com", ""}},
    };
    for (const auto& c : cases) {
        notifier->add_alarm_record("UPS-1", "strAlmFanFault", true, at("2024-01-01 10:00:00"), c.level);
        std::vector<std::string> reached;
        for (const auto& [address, lines] : notifier->queued_lines())
            reached.push_back(address);
        EXPECT_EQ(reached, c.reached) << "level " << c.level;
        notifier->check_and_send(); // empties the queue for the next case
    }
}

TEST_F(AlarmMailTest, OnePassGivesEachReceiverOneMailWithItsLinesApart)
{
    auto notifier = make_with(working_settings(Json::parse(R"([
        {"email": "a@example.com", "level": "0"},
        {"email": "b@example.com", "level": "4"},
        {"email": "a@example.com", "level": "4"}
    ])")));
    // Levels 4, 3, 3: the threshold-0 entry takes all three lines, the threshold-4 entries take
    // only the first.
    notifier->add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    notifier->add_alarm_record("UPS-2", "strAlmFanFault", false, at("2024-01-01 10:00:01.250000"), 3);
    notifier->add_alarm_record("UPS-2", "strAlmUnknownKey", true, at("2024-01-01 10:00:02"), 3);
    notifier->check_and_send();

    // One mail per distinct address, in order of first appearance, even though a is listed twice.
    ASSERT_EQ(senders.sent.size(), 2u);
    EXPECT_THAT(senders.sent[0].to, ElementsAre("a@example.com"));
    // Lines are separated by a blank line; the quarter second is cut from the time, an unknown key
    // is shown as it stands, and a cleared alarm reads "cleared".
    EXPECT_EQ(senders.sent[0].subject, "UPS alarm");
    // a@example.com is listed twice, so the level-4 line comes twice.
    EXPECT_EQ(senders.sent[0].content, "[UPS-1] Mains failure occurred 2024-01-01 10:00:00\n"
                                       "\n"
                                       "[UPS-1] Mains failure occurred 2024-01-01 10:00:00\n"
                                       "\n"
                                       "[UPS-2] Fan fault cleared 2024-01-01 10:00:01\n"
                                       "\n"
                                       "[UPS-2] strAlmUnknownKey occurred 2024-01-01 10:00:02\n");
    EXPECT_THAT(senders.sent[1].to, ElementsAre("b@example.com"));
    EXPECT_EQ(senders.sent[1].content, "[UPS-1] Mains failure occurred 2024-01-01 10:00:00\n");

    EXPECT_THAT(notifier->queued_lines(), IsEmpty());
    notifier->check_and_send();
    EXPECT_EQ(senders.sent.size(), 2u) << "an empty queue sends nothing";
}

TEST_F(AlarmMailTest, LinesFollowTheCurrentLanguage)
{
    auto notifier = make_with(working_settings(Json::parse(R"([{"email": "a@example.com", "level": "0"}])")));
    LanguageManager::instance().set_lang("cn");
    // The line is rendered in the language current when the record is added, not when it is sent.
    notifier->add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    LanguageManager::instance().set_lang("en");
    notifier->check_and_send();
    ASSERT_EQ(senders.sent.size(), 1u);
    EXPECT_EQ(senders.sent[0].content, "[UPS-1] 市电断开 发生 2024-01-01 10:00:00\n");
}

TEST_F(AlarmMailTest, AFailedSendLosesItsLines)
{
    auto notifier = make_with(working_settings(Json::parse(R"([{"email": "a@example.com", "level": "0"}])")));
    // The send reports failure; the lines are still removed from the queue.
    senders.result = false;
    notifier->add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    notifier->check_and_send();
    EXPECT_EQ(senders.sent.size(), 1u);
    EXPECT_THAT(notifier->queued_lines(), IsEmpty());
}

TEST_F(AlarmMailTest, UnsendableSettingsKeepOnlyTheNewestThousandLinesPerReceiver)
{
    struct Case {
        const char* what;
        const char* member;
        Json value;
    };
    // Each case breaks one member, and each must keep the lines queued instead of sending.
    const Case cases[] = {
        {"no server", "server", ""},
        {"no account", "account", ""},
        {"port 0", "port", 0},
        {"port text that is not a number", "port", "smtp"},
    };
    for (const auto& c : cases) {
        Json settings = working_settings(Json::parse(R"([{"email": "a@example.com", "level": "0"},
                                                         {"email": "b@example.com", "level": "4"}])"));
        settings[c.member] = c.value;
        test::write_text(path, settings.dump()); // an update would refuse the bad port; a file can hold one
        auto notifier = make();
        // Even i are level 2 and odd i level 4: a (threshold 0) gets all 1,005 lines, b (threshold
        // 4) the 502 odd ones.
        for (int i = 0; i < 1005; ++i) {
            notifier->add_alarm_record("UPS-" + std::to_string(i), "strAlmFanFault", true,
                                       at("2024-01-01 10:00:00"), i % 2 ? 4 : 2);
            // Passes in the middle must not empty the queue either, since nothing can be sent.
            if (i % 100 == 0)
                notifier->check_and_send(); // a monitoring pass now and then
        }
        // Two final passes show the kept lines survive repeated passes.
        notifier->check_and_send();
        notifier->check_and_send();
        const auto queue = notifier->queued_lines();
        ASSERT_EQ(queue.size(), 2u) << c.what;
        // 1,005 lines over a limit of 1,000 drop the five oldest, UPS-0 to UPS-4, so the queue
        // starts at UPS-5.
        EXPECT_EQ(queue[0].second.size(), MAIL_QUEUE_LIMIT_PER_RECEIVER) << c.what;
        EXPECT_EQ(queue[0].second.front().substr(0, 8), "[UPS-5] ") << c.what; // 0 to 4 were dropped
        EXPECT_EQ(queue[0].second.back().substr(0, 10), "[UPS-1004]") << c.what;
        EXPECT_EQ(queue[1].second.size(), 502u) << c.what; // never over the limit: all kept
        EXPECT_THAT(senders.sent, IsEmpty()) << c.what;
    }
}

TEST_F(AlarmMailTest, APortTextIsUsedLikeTheNumberAgainstARealServer)
{
    // A local plain SMTP server; the port is handed over as decimal text.
    test::SmtpPeer peer(test::SmtpPeer::Mode::Plain);
    AlarmEmailNotifier notifier(path); // the real SMTP sender
    Json settings = working_settings(Json::parse(R"([{"email": "admin@example.com", "level": "2"},
                                                     {"email": "boss@example.com", "level": "4"}])"));
    settings["port"] = std::to_string(peer.port());
    // The angle brackets in the sender name are gone in what the server receives.
    settings["sender_name"] = "机房 <UPS>";
    settings["subject"] = "UPS 告警";
    notifier.update_mail_config(settings);

    notifier.add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    notifier.add_alarm_record("UPS-1", "strAlmOnBypass", true, at("2024-01-01 10:00:01"), 2);
    notifier.check_and_send();

    // Waits for both mails; the first is admin's, who comes first in the receiver list.
    ASSERT_TRUE(peer.wait_for_messages(2));
    const Json first = peer.message(1);
    EXPECT_EQ(first["to"], Json::parse(R"(["admin@example.com"])"));
    EXPECT_EQ(first["from_name"], "机房 UPS");
    EXPECT_EQ(first["subject"], "UPS 告警");
    EXPECT_EQ(first["body"], "[UPS-1] Mains failure occurred 2024-01-01 10:00:00\n\n"
                             "[UPS-1] Load on bypass occurred 2024-01-01 10:00:01\n");
    const Json second = peer.message(2);
    EXPECT_EQ(second["to"], Json::parse(R"(["boss@example.com"])"));
    EXPECT_EQ(second["body"], "[UPS-1] Mains failure occurred 2024-01-01 10:00:00\n");
    EXPECT_THAT(notifier.queued_lines(), IsEmpty());
}

TEST_F(AlarmMailTest, TlsWithoutStartTlsOnTheServerLosesTheLines)
{
    test::SmtpPeer peer(test::SmtpPeer::Mode::Plain);
    AlarmEmailNotifier::Options options;
    // The test CA is supplied, so the failure comes from the server lacking STARTTLS, not from
    // certificate checks.
    options.ca_file = test::TestPki::get().ca;
    AlarmEmailNotifier notifier(path, options);
    Json settings = working_settings(Json::parse(R"([{"email": "admin@example.com", "level": "0"}])"));
    settings["port"] = peer.port();
    settings["type"] = "TLS";
    notifier.update_mail_config(settings);

    notifier.add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    notifier.check_and_send();
    // The failed TLS send drops the line and the server receives nothing.
    EXPECT_THAT(notifier.queued_lines(), IsEmpty());
    EXPECT_EQ(peer.message_count(), 0);
}

TEST_F(AlarmMailTest, ABadPortKeepsTheLinesPassAfterPass)
{
    Json settings = working_settings(Json::parse(R"([{"email": "admin@example.com", "level": "0"}])"));
    settings["port"] = "twenty-five";
    test::write_text(path, settings.dump()); // an update would refuse it; a file edited by hand can hold it
    // No options, so the real sender is used and refuses the port text each pass.
    AlarmEmailNotifier notifier(path); // the real sender refuses the port
    notifier.add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    for (int pass = 0; pass < 3; ++pass)
        notifier.check_and_send();
    ASSERT_EQ(notifier.queued_lines().size(), 1u);
    // The single line is kept once, not added again on each pass.
    EXPECT_EQ(notifier.queued_lines()[0].second.size(), 1u);
}

TEST_F(AlarmMailTest, UpdateMergesSavesDiscardsTheQueueAndRereads)
{
    // The file lacks most members: the defaults fill them in while the unknown "extra" member is
    // kept.
    test::write_text(path, R"({"enabled": true, "extra": "kept", "receiver": [{"email": "a@example.com"}]})");
    auto notifier = make();
    EXPECT_EQ(notifier->get_mail_config()["extra"], "kept");
    EXPECT_EQ(notifier->get_mail_config()["port"], 25); // defaults under the file's members
    notifier->add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    ASSERT_EQ(addresses(*notifier), std::vector<std::string>{"a@example.com"});

    // Top-level members merge over the current settings, an array member is replaced whole, and
    // the queue is emptied.
    notifier->update_mail_config(Json{{"server", "mail.example.com"}, {"receiver", Json::array()}});
    EXPECT_THAT(notifier->queued_lines(), IsEmpty());
    const Json saved = read_json_file(path);
    EXPECT_EQ(saved["server"], "mail.example.com");
    EXPECT_EQ(saved["extra"], "kept");
    EXPECT_EQ(saved["enabled"], true);
    EXPECT_EQ(saved["receiver"], Json::array()); // replaced as a whole
    // The settings read back equal the saved file, which shows they were reread after the save.
    EXPECT_EQ(notifier->get_mail_config(), saved);
}

TEST_F(AlarmMailTest, AnUpdateWithANumberThatCannotBeUsedIsRefusedWhole)
{
    struct Case {
        const char* member;
        Json value;
    };
    // A port that is text without digits, zero, above the port range, fractional or null, and a
    // receiver list holding a garbled level, must each be refused.
    const Case cases[] = {
        {"port", "smtp"},
        {"port", 0},
        {"port", 70000},
        {"port", 25.5},
        {"port", Json()},
        {"receiver", Json::parse(R"([{"email": "a@example.com", "level": "4"}, {"email": "b@example.com", "level": "high"}])")},
    };
    auto notifier = make_with(working_settings(Json::parse(R"([{"email": "a@example.com", "level": "0"}])")));
    const std::string file_before = test::read_text(path);
    const Json settings_before = notifier->get_mail_config();
    notifier->add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    for (const auto& c : cases) {
        // The update also carries a new server and password, so refusing it whole shows neither is
        // applied.
        Json update{{"server", "other.example.com"}, {"password", "new-secret"}, {c.member, c.value}};
        try {
            notifier->update_mail_config(update);
            ADD_FAILURE() << c.member << " " << c.value.dump() << " was accepted";
        } catch (const std::invalid_argument& error) {
            // The error message names the offending member in quotes.
            EXPECT_THAT(error.what(), HasSubstr(std::string("\"") + c.member + "\"")) << c.value.dump();
        }
        EXPECT_EQ(test::read_text(path), file_before) << c.value.dump();
        EXPECT_EQ(notifier->get_mail_config(), settings_before) << c.value.dump();
        EXPECT_EQ(credential_store().read(credential_entry::kMailPassword), "secret") << c.value.dump();
        EXPECT_EQ(notifier->queued_lines().size(), 1u) << c.value.dump(); // the queue is kept too
    }
    // A port text of digits with surrounding spaces is accepted and kept exactly as given, and a
    // numeric level is accepted.
    notifier->update_mail_config(Json{{"port", " 587 "}, {"receiver", Json::parse(R"([{"email": "a@example.com", "level": 3}])")}});
    EXPECT_EQ(notifier->get_mail_config()["port"], " 587 ");
}

TEST_F(AlarmMailTest, SettingsReadFromAHandEditedFileCanBeSavedBack)
{
    // A client reads the settings and sends them back unchanged: what the file
    // already holds is not refused, though a new value like it would be.
    Json settings = working_settings(Json::parse(R"([{"email": "a@example.com", "level": "4'"}])"));
    settings["port"] = "smtp";
    test::write_text(path, settings.dump());
    auto notifier = make();
    const Json read = notifier->get_mail_config();
    // Sending back what was read is accepted because nothing in it changes.
    notifier->update_mail_config(read);
    EXPECT_EQ(notifier->get_mail_config(), read);
    // A new garbled port is refused even though the file already holds one.
    EXPECT_THROW(notifier->update_mail_config(Json{{"port", "imap"}}), std::invalid_argument);
}

TEST_F(AlarmMailTest, ThePasswordLivesInTheCredentialStoreNotInTheFile)
{
    auto notifier = make();
    Json settings = working_settings(Json::array());
    settings["password"] = "s3cret";
    notifier->update_mail_config(settings);

    // The saved file holds an empty password and never the secret text itself.
    EXPECT_EQ(read_json_file(path)["password"], "");
    EXPECT_EQ(test::read_text(path).find("s3cret"), std::string::npos);
    EXPECT_EQ(credential_store().read(credential_entry::kMailPassword), "s3cret");
    // The settings read back carry the password taken from the credential store.
    EXPECT_EQ(notifier->get_mail_config()["password"], "s3cret");
    EXPECT_EQ(make()->get_mail_config()["password"], "s3cret"); // the next start finds it
}

TEST_F(AlarmMailTest, AHandWrittenPasswordIsUsedAndMovedAtTheNextSave)
{
    test::write_text(path, R"({"enabled": true, "password": "by-hand"})");
    auto notifier = make();
    // A password written by hand into the file is used as it stands, and the store stays empty
    // until a save.
    EXPECT_EQ(notifier->get_mail_config()["password"], "by-hand");
    EXPECT_EQ(credential_store().read(credential_entry::kMailPassword), std::nullopt);

    notifier->update_mail_config(Json{{"subject", "changed"}});
    // The next save empties the file's password and puts the old text into the store.
    EXPECT_EQ(read_json_file(path)["password"], "");
    EXPECT_EQ(credential_store().read(credential_entry::kMailPassword), "by-hand");
    EXPECT_EQ(notifier->get_mail_config()["password"], "by-hand");
}

TEST_F(AlarmMailTest, AFailedSaveRaisesAndChangesNothing)
{
    Json settings = working_settings(Json::parse(R"([{"email": "a@example.com", "level": "0"}])"));
    settings["password"] = "old-password";
    auto notifier = make_with(settings);
    notifier->add_alarm_record("UPS-1", "strAlmMainsFailure", true, at("2024-01-01 10:00:00"), 4);
    const Json before = notifier->get_mail_config();

    // The settings folder is replaced by a regular file: nobody, root included,
    // can write the settings now.
    std::filesystem::rename(path.parent_path(), dir / "moved");
    // With a regular file where the folder was, writing the settings file cannot succeed.
    test::write_text(path.parent_path(), "a file where the folder was");

    Json change = settings;
    change["server"] = "other.example.com";
    change["password"] = "new-password";
    // The update throws, and afterwards the settings, the queued line and the stored password are
    // all unchanged.
    EXPECT_THROW(notifier->update_mail_config(change), std::runtime_error);

    EXPECT_EQ(notifier->get_mail_config(), before);
    EXPECT_EQ(notifier->queued_lines().size(), 1u) << "the queue was discarded for a save that did not happen";
    EXPECT_EQ(credential_store().read(credential_entry::kMailPassword), "old-password");
}
