// The SMTP sender against a real SMTP server (aiosmtpd) in its three security
// modes, and the message it builds.

#include <chrono>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/smtp_peer.h"
#include "support/test_env.h"
#include "utils/mail_sender.h"

using namespace tessivar;
using test::SmtpPeer;
using testing::HasSubstr;

namespace {

MailSender make_sender(const SmtpPeer& peer, const std::string& type, const std::string& password = "secret",
                       const std::string& sender_name = "UPS Monitor",
                       std::optional<std::filesystem::path> ca = test::TestPki::get().ca,
                       std::chrono::seconds timeout = std::chrono::seconds(5))
{
    MailSender::Options options;
    options.ca_file = std::move(ca);
    options.timeout = timeout;
    return MailSender("127.0.0.1", peer.port(), type, "ups", password, "ups@example.com", sender_name, options);
}

// Uses the steady clock, so a change of the system time cannot skew the timing bounds below.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(MailSender, DeliversAMessageThatDecodesBackExactly)
{
    SmtpPeer peer(SmtpPeer::Mode::Plain);
    // Long enough that the subject must be split into several encoded words.
    const std::string subject = "警报：UPS 电池电量低，市电中断，请尽快保存工作并关闭计算机。机房一号不间断电源";
    // The dot-led line tests SMTP dot-stuffing: the dot must be doubled on the wire and removed
    // again, or the decoded body would differ. The LF-only line ends must reach the wire as CRLF
    // (bare_lf false) yet still decode back to this exact text.
    const std::string body = "[UPS-1] 市电断开 发生 2024-01-01 10:00:00\n\n"
                             ".a line that starts with a dot\n"
                             "[UPS-1] Battery voltage low occurred 2024-01-01 10:00:01\n";
    // A non-ASCII sender name forces the display name into encoded words as well.
    auto sender = make_sender(peer, "NULL", "secret", "不间断电源监控");
    ASSERT_TRUE(sender.send({"admin@example.com", "ops@example.com"}, subject, body)) << sender.last_error();
    ASSERT_TRUE(peer.wait_for_messages(1));

    const Json mail = peer.message(1);
    EXPECT_EQ(mail["from_name"], "不间断电源监控");
    EXPECT_EQ(mail["from_addr"], "ups@example.com");
    EXPECT_EQ(mail["to"], Json::parse(R"(["admin@example.com", "ops@example.com"])"));
    EXPECT_EQ(mail["subject"], subject);
    EXPECT_EQ(mail["body"], body);
    EXPECT_EQ(mail["content_type"], "text/plain");
    EXPECT_EQ(mail["charset"], "utf-8");
    EXPECT_EQ(mail["transfer_encoding"], "base64");
    EXPECT_TRUE(mail["has_message_id"].get<bool>());
    EXPECT_FALSE(mail["bare_lf"].get<bool>()) << "every line must end with CRLF";
    // 78 characters is the line length RFC 5322 recommends, so base64 body lines and folded
    // headers must stay within it.
    EXPECT_LE(mail["longest_line"].get<int>(), 78);
    EXPECT_EQ(mail["envelope"]["mail_from"], "ups@example.com");
    EXPECT_EQ(mail["envelope"]["rcpt_tos"], Json::parse(R"(["admin@example.com", "ops@example.com"])"));
    EXPECT_EQ(mail["envelope"]["auth_user"], "ups"); // logged in although the line is plain
    EXPECT_FALSE(mail["envelope"]["tls"].get<bool>());

    // Each encoded word of the subject stays within 75 characters.
    const std::string raw = peer.raw_message(1);
    // Matches encoded words whatever their case: charset utf-8, encoding b or q, and a payload
    // without question marks.
    const std::regex word(R"(=\?utf-8\?[bq]\?[^?]*\?=)", std::regex::icase);
    int words = 0;
    // Each match is one encoded word. RFC 2047 caps a word at 75 characters, framing included. The
    // loop counts the matches in the same step that advances the iterator.
    for (std::sregex_iterator it(raw.begin(), raw.end(), word), end; it != end; ++it, ++words)
        EXPECT_LE(it->length(), 75) << it->str();
    // The subject is about 115 UTF-8 bytes: 37 wide characters of 3 bytes each plus 4 ASCII bytes.
    // A B word of at most 75 characters holds at most 60 base64 characters after 12 of framing,
    // which is 45 bytes. So at least three words are needed.
    EXPECT_GE(words, 3);
    EXPECT_THAT(raw, HasSubstr("\r\n =?utf-8?")); // folded onto continuation lines
}

TEST(MailSender, SendsOverStartTlsAndImplicitTls)
{
    struct Case {
        SmtpPeer::Mode mode;
        const char* type;
    };
    // A fresh peer per case makes message(1) this case's message: "TLS" meets a STARTTLS server,
    // "SSL" one speaking TLS from the first byte.
    for (const Case c : {Case{SmtpPeer::Mode::StartTls, "TLS"}, Case{SmtpPeer::Mode::ImplicitTls, "SSL"}}) {
        SmtpPeer peer(c.mode);
        auto sender = make_sender(peer, c.type);
        ASSERT_TRUE(sender.send({"admin@example.com"}, "Alarm", "Mains failure\n")) << c.type << ": "
                                                                                   << sender.last_error();
        ASSERT_TRUE(peer.wait_for_messages(1));
        const Json mail = peer.message(1);
        EXPECT_TRUE(mail["envelope"]["tls"].get<bool>()) << c.type;
        EXPECT_EQ(mail["envelope"]["auth_user"], "ups") << c.type;
        EXPECT_EQ(mail["subject"], "Alarm") << c.type;
        EXPECT_EQ(mail["from_name"], "UPS Monitor") << c.type;
    }
}

TEST(MailSender, QuitEndsASuccessfulSession)
{
    SmtpPeer peer(SmtpPeer::Mode::Plain);
    {
        // The inner scope ends the sender's life before counting. A QUIT sent either at the end of
        // send or on destruction is therefore seen.
        auto sender = make_sender(peer, "NULL");
        ASSERT_TRUE(sender.send({"admin@example.com"}, "s", "b")) << sender.last_error();
    }
    // The peer records QUIT on its own side, so the count is polled for up to 5 seconds. It must
    // then be exactly one, with no second QUIT.
    test::eventually([&] { return peer.quit_count() >= 1; }, std::chrono::seconds(5));
    EXPECT_EQ(peer.quit_count(), 1);
}

TEST(MailSender, QuitEndsARefusedClearTextSession)
{
    // libcurl itself closes a refused session without QUIT.
    struct Case {
        const char* what;
        SmtpPeer::Mode mode;
        const char* password;
    };
    // 535 is the SMTP reply to a bad password, 530 the reply that log-in needs STARTTLS first.
    // Both end the session cleartext.
    const Case cases[] = {
        {"wrong password (535)", SmtpPeer::Mode::Plain, "wrong"},
        {"log-in refused before STARTTLS (530)", SmtpPeer::Mode::StartTls, "secret"},
    };
    for (const auto& c : cases) {
        SmtpPeer peer(c.mode);
        {
            auto sender = make_sender(peer, "NULL", c.password);
            EXPECT_FALSE(sender.send({"admin@example.com"}, "s", "b")) << c.what;
        }
        // eventually reports whether the condition came true within the limit, so a session closed
        // without QUIT fails here rather than hanging.
        EXPECT_TRUE(test::eventually([&] { return peer.quit_count() >= 1; }, std::chrono::seconds(5))) << c.what;
        EXPECT_EQ(peer.quit_count(), 1) << c.what;
    }
}

TEST(MailSender, FailuresReturnFalseAndDeliverNothing)
{
    struct Case {
        const char* what;
        SmtpPeer::Mode mode;
        const char* type;
        const char* password;
        bool trust_other_ca;
        const char* reason; // a part of last_error()
    };
    // An empty reason matches any last_error(), so those two cases check only that sending fails
    // and nothing arrives.
    const Case cases[] = {
        {"TLS required but the server offers no STARTTLS", SmtpPeer::Mode::Plain, "TLS", "secret", false, "STARTTLS"},
        {"wrong password", SmtpPeer::Mode::Plain, "NULL", "wrong", false, "535"},
        {"plain client, server requires STARTTLS", SmtpPeer::Mode::StartTls, "NULL", "secret", false, "530"},
        {"certificate from an unknown authority", SmtpPeer::Mode::StartTls, "TLS", "secret", true, "certificate"},
        {"implicit TLS with an unknown authority", SmtpPeer::Mode::ImplicitTls, "SSL", "secret", true, ""},
        {"implicit TLS against a plain server", SmtpPeer::Mode::Plain, "SSL", "secret", false, ""},
    };
    for (const auto& c : cases) {
        SmtpPeer peer(c.mode);
        // Trusting the other CA makes the server's certificate fail verification although the
        // server is otherwise correct.
        auto sender = make_sender(peer, c.type, c.password, "UPS",
                                  c.trust_other_ca ? test::TestPki::get().other_ca : test::TestPki::get().ca);
        EXPECT_FALSE(sender.send({"admin@example.com"}, "s", "b")) << c.what;
        EXPECT_THAT(sender.last_error(), HasSubstr(c.reason)) << c.what;
        EXPECT_EQ(peer.message_count(), 0) << c.what;
    }
}

TEST(MailSender, NothingListeningFailsAtOnce)
{
    const int port = test::free_tcp_port();
    // Built without options, so the default timeout applies. A refused connection must still fail
    // well under 5 seconds.
    MailSender sender("127.0.0.1", port, "NULL", "ups", "secret", "ups@example.com", "UPS");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender.send({"admin@example.com"}, "s", "b"));
    EXPECT_LT(seconds_since(start), 5.0);
    // "onnect" matches both "Connect" and "connect" in the error text.
    EXPECT_THAT(sender.last_error(), HasSubstr("onnect"));
}

TEST(MailSender, ASilentServerFailsAfterOneTimeLimitNotTwo)
{
    SmtpPeer peer(SmtpPeer::Mode::Silent);
    auto sender = make_sender(peer, "NULL"); // the 5-second limit of the program
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender.send({"admin@example.com"}, "s", "b"));
    const double elapsed = seconds_since(start);
    // One 5-second wait lands between 4 and 8 seconds. Two waits would take at least 10, which
    // fails the upper bound.
    EXPECT_GE(elapsed, 4.0);
    EXPECT_LT(elapsed, 8.0) << "the connection was waited for twice";
}

TEST(MailSender, AServerHangingAfterDataFailsAfterOneTimeLimit)
{
    SmtpPeer peer(SmtpPeer::Mode::Plain, {.hang_after_data = true});
    // A 2-second limit keeps the test short. One wait falls in [1.5, 3.5), and a second wait
    // during cleanup would push past 4.
    auto sender = make_sender(peer, "NULL", "secret", "UPS", test::TestPki::get().ca, std::chrono::seconds(2));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender.send({"admin@example.com"}, "s", "b"));
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 1.5);
    EXPECT_LT(elapsed, 3.5) << "cleanup waited a second time for the hung server";
}

TEST(MailSender, AddressesCannotCarryCommandsOrHeaders)
{
    SmtpPeer peer(SmtpPeer::Mode::Plain);
    // These try to inject a second RCPT through CRLF, add a Bcc header, pass a bracketed address,
    // or send to nobody. Each must make send fail.
    const std::vector<std::string> receivers[] = {
        {"admin@example.com>\r\nRCPT TO:<thief@example.com"},
        {"admin@example.com\r\nBcc: thief@example.com"},
        {"admin@example.com", "<thief@example.com>"},
        {},
    };
    for (const auto& to : receivers) {
        auto sender = make_sender(peer, "NULL");
        EXPECT_FALSE(sender.send(to, "s", "b")) << testing::PrintToString(to);
    }
    // The from address carries CRLF and a DATA command, and the host holds '/' and '?'. Both are
    // refused, and the shared peer must end with no message at all.
    MailSender bad_from("127.0.0.1", peer.port(), "NULL", "ups", "secret", "ups@example.com>\r\nDATA", "UPS");
    EXPECT_FALSE(bad_from.send({"admin@example.com"}, "s", "b"));
    MailSender bad_host("127.0.0.1/evil?x", peer.port(), "NULL", "ups", "secret", "ups@example.com", "UPS");
    EXPECT_FALSE(bad_host.send({"admin@example.com"}, "s", "b"));
    EXPECT_EQ(peer.message_count(), 0);
}

TEST(MailSender, PortsAreWholeNumbersOrTextsHoldingOne)
{
    struct Case {
        Json value;
        std::optional<int> port;
    };
    // Accepted: JSON integers, integral doubles, and text with surrounding spaces or a leading
    // plus. Refused: fractions, trailing letters, empty text, null and booleans, all with
    // std::invalid_argument.
    const Case cases[] = {
        {587, 587},      {"587", 587},         {" 25 ", 25},         {"+465", 465},
        {587.0, 587},    {"abc", std::nullopt}, {"", std::nullopt},   {"5.5", std::nullopt},
        {5.5, std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt}, {"25x", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.port)
            EXPECT_EQ(MailSender::parse_port(c.value), *c.port) << c.value.dump();
        else
            EXPECT_THROW(MailSender::parse_port(c.value), std::invalid_argument) << c.value.dump();
    }
    // The constructor taking the port as text parses it the same way and throws on "abc".
    EXPECT_THROW(MailSender("h", "abc", "NULL", "a", "p", "f", "n"), std::invalid_argument);
}

TEST(MailSender, SenderNamesAreCleanedOfWhatCouldBreakTheHeader)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    // CR and LF are dropped without a space. Quotes, angle brackets, semicolons and backslashes
    // are removed, and outer blanks are trimmed. A name left empty becomes "Tessivar"; non-ASCII
    // text is kept.
    const Case cases[] = {
        {"<<>>", "Tessivar"},
        {"", "Tessivar"},
        {"   ", "Tessivar"},
        {"UPS\r\nRoom 2", "UPSRoom 2"},
        {"  \"Ops\" <team>; back\\slash  ", "Ops team backslash"},
        {"机房 UPS", "机房 UPS"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailSender::sanitize_sender_name(c.name), c.expected) << c.name;
}

TEST(MailSender, HeaderWordsPickTheShorterEncoding)
{
    // Mostly ASCII: Q is shorter; Chinese: B is shorter.
    EXPECT_EQ(mail_text::encode_header_words("UPS alarm"), "=?utf-8?q?UPS_alarm?=");
    EXPECT_EQ(mail_text::encode_header_words("警报"), "=?utf-8?b?6K2m5oql?=");
    // Empty input yields an empty string, not an empty encoded word.
    EXPECT_EQ(mail_text::encode_header_words(""), "");
    // Bytes that are not valid UTF-8 are refused rather than encoded.
    EXPECT_THROW(mail_text::encode_header_words("\xff\xfe"), std::invalid_argument);
}
