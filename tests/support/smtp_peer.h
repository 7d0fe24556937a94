#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"
#include "utils/json_util.h"

namespace tessivar::test {

// A throw-away certificate authority with a server certificate for
// 127.0.0.1/localhost, and an unrelated second authority; made once per test
// process with openssl.
struct TestPki {
    std::filesystem::path ca;       // trusts the server certificate
    std::filesystem::path other_ca; // does not
    std::filesystem::path server_cert;
    std::filesystem::path server_key;

    static const TestPki& get();
};

// The aiosmtpd server of tests/peers/smtp on a free loopback port. Account
// "ups", password "secret".
class SmtpPeer {
public:
    enum class Mode { Plain, StartTls, ImplicitTls, Silent };
    struct Options {
        bool hang_after_data = false;
    };

    explicit SmtpPeer(Mode mode);
    SmtpPeer(Mode mode, Options options);

    int port() const { return port_; }
    const std::filesystem::path& maildir() const { return maildir_; }

    // Messages saved so far.
    int message_count() const;
    // Waits (a few seconds at most) until at least count messages are saved.
    bool wait_for_messages(int count) const;
    // Message number n (from 1) decoded by Python's email package: from_name,
    // from_addr, to, subject, body, envelope{mail_from, rcpt_tos, auth_user, tls}...
    Json message(int n) const;
    // The raw bytes of message n.
    std::string raw_message(int n) const;
    // How many QUIT commands the server has seen.
    int quit_count() const;

private:
    TempDir dir_{"smtp"};
    std::filesystem::path maildir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

} // namespace tessivar::test
