#include "support/smtp_peer.h"
#include "build_paths.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "support/python_runner.h"

namespace tessivar::test {
namespace {

std::filesystem::path peer_dir()
{
    return std::filesystem::path(TESSIVAR_TEST_DIR) / "peers" / "smtp";
}

} // namespace

const TestPki& TestPki::get()
{
    static TempDir dir("pki");
    static const TestPki pki = [] {
        ChildProcess maker({"/bin/sh", (peer_dir() / "make_pki.sh").string()}, {dir.path(), {}});
        if (maker.wait(std::chrono::seconds(60)) != 0)
            throw std::runtime_error("make_pki.sh failed: " + maker.output());
        return TestPki{dir / "ca.crt", dir / "other-ca.crt", dir / "server.crt", dir / "server.key"};
    }();
    return pki;
}

SmtpPeer::SmtpPeer(Mode mode) : SmtpPeer(mode, Options{}) {}

SmtpPeer::SmtpPeer(Mode mode, Options options) : maildir_(dir_ / "mail"), port_(free_tcp_port())
{
    const char* names[] = {"plain", "starttls", "smtps", "silent"};
    std::vector<std::string> argv = {kSystemPython, (peer_dir() / "smtp_server.py").string(),
                                     "--mode", names[static_cast<int>(mode)],
                                     "--port", std::to_string(port_),
                                     "--maildir", maildir_.string()};
    if (mode == Mode::StartTls || mode == Mode::ImplicitTls) {
        const auto& pki = TestPki::get();
        argv.insert(argv.end(), {"--cert", pki.server_cert.string(), "--key", pki.server_key.string()});
    }
    if (options.hang_after_data)
        argv.push_back("--hang-data");
    server_ = std::make_unique<ChildProcess>(argv);
    if (!server_->wait_for_line("READY"))
        throw std::runtime_error("the SMTP server did not start: " + server_->output());
}

int SmtpPeer::message_count() const
{
    int count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(maildir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json")
            ++count;
    }
    return count;
}

bool SmtpPeer::wait_for_messages(int count) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (message_count() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

static std::string message_base(const std::filesystem::path& maildir, int n)
{
    char name[16];
    std::snprintf(name, sizeof name, "%04d", n);
    return (maildir / name).string();
}

Json SmtpPeer::message(int n) const
{
    const std::string program = read_text(peer_dir() / "parse_mail.py");
    // parse_mail.py takes the message's base name as its argument; run_python
    // hands the script the path of its input file, so the script reads it there.
    const std::string wrapper = "import sys\nsys.argv = [sys.argv[0], open(sys.argv[1]).read()]\n" + program;
    return Json::parse(run_python(wrapper, message_base(maildir_, n)));
}

std::string SmtpPeer::raw_message(int n) const
{
    return read_text(message_base(maildir_, n) + ".eml");
}

int SmtpPeer::quit_count() const
{
    const std::string log = read_text(maildir_ / "quit.log");
    int count = 0;
    for (std::size_t at = log.find("QUIT"); at != std::string::npos; at = log.find("QUIT", at + 1))
        ++count;
    return count;
}

} // namespace tessivar::test
