/*
 * Runs NUT's upsd and dummy-ups driver as child processes in a private folder, and talks to them
 * and other line-based services over blocking loopback TCP. LineConnection keeps received bytes in
 * a buffer, so read_line hands back one line per call even when a recv brings several lines or
 * only part of one. wait_until polls a probe and treats an exception as "not yet". NutServer
 * writes the configuration, starts the driver, waits for its socket, starts upsd, and returns only
 * after a GET VAR round trip succeeds.
 */
#include "support/nut_peer.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_env.h"

namespace tessivar::bench {

LineConnection::LineConnection(int port)
{
    // SOCK_CLOEXEC keeps this descriptor out of any process started later with exec, such as the
    // NUT daemons.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A throwing constructor never runs the destructor, so the socket is closed here before
    // throwing.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    // TCP_NODELAY sends each small request at once instead of holding it back to merge with later
    // writes.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LineConnection::~LineConnection()
{
    ::close(fd_);
}

void LineConnection::send(const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        // Partial sends are resumed from the first byte not yet sent.
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

std::string LineConnection::read_line()
{
    for (;;) {
        // buffer_ may already hold lines from an earlier recv. Example: ten pipelined answers
        // arrive as one recv of three lines; the next two calls return from buffer_ without
        // calling recv.
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        // Acknowledge at once: a server that writes one answer per line (upsd)
        // would otherwise wait out our delayed ACK (Nagle, ~40 ms).
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        char data[16384];
        // A return of 0 is an orderly close by the peer, and below 0 is an error; both end the
        // read with an exception.
        const ssize_t n = ::recv(fd_, data, sizeof data, 0);
        if (n <= 0)
            throw std::runtime_error("the server closed the connection");
        buffer_.append(data, static_cast<std::size_t>(n));
    }
}

bool wait_until(const std::function<bool()>& probe, double seconds)
{
    // The deadline uses the steady clock, so wall-clock changes cannot stretch or cut the wait.
    // With seconds <= 0 the probe never runs and the result is false.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        try {
            if (probe())
                return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// The port is chosen first because upsd.conf must name it.
NutServer::NutServer(const std::filesystem::path& dir, const std::string& device_file)
    : port_(test::free_tcp_port())
{
    namespace fs = std::filesystem;
    const auto state = dir / "state";
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all);
    test::write_text(dir / "nut.conf", "MODE=standalone\n");
    test::write_text(dir / "ups.conf", "[bench]\n    driver = dummy-ups\n    port = bench.dev\n");
    test::write_text(dir / "upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(port_) + "\nMAXCONN 1024\n");
    // upsd.users is created empty.
    test::write_text(dir / "upsd.users", "");
    test::write_text(dir / "bench.dev", device_file);
    // NUT refuses configuration files that others may read.
    for (const char* name : {"ups.conf", "upsd.conf", "upsd.users"})
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);

    test::ChildProcess::Options options;
    options.working_dir = dir;
    // These variables point NUT at dir and state instead of the system folders.
    options.extra_env = {{"NUT_CONFPATH", dir.string()},
                         {"NUT_STATEPATH", state.string()},
                         {"NUT_ALTPIDPATH", state.string()}};
    std::vector<std::string> as_root;
    if (::geteuid() == 0)
        as_root = {"-u", "root"}; // the daemons refuse to stay root unless told which user to be
    // "-a bench" selects the [bench] section written to ups.conf above.
    std::vector<std::string> driver = {"/lib/nut/dummy-ups", "-a", "bench", "-F"};
    driver.insert(driver.end(), as_root.begin(), as_root.end());
    // The driver starts before upsd, which needs the driver's socket in state.
    driver_ = std::make_unique<test::ChildProcess>(driver, options);
    // upsd connects to the driver's socket; it retries, but start it once that exists.
    wait_until([&] { return fs::exists(state / "dummy-ups-bench"); }, 10);
    std::vector<std::string> upsd = {"/lib/nut/upsd", "-F"};
    upsd.insert(upsd.end(), as_root.begin(), as_root.end());
    upsd_ = std::make_unique<test::ChildProcess>(upsd, options);
    // Each attempt opens a fresh connection; a refused connection or an unexpected reply throws or
    // returns false, and both count as not ready yet.
    const bool ready = wait_until(
        [&] {
            LineConnection c(port_);
            c.send("GET VAR bench battery.charge\n");
            return c.read_line().starts_with("VAR bench battery.charge");
        },
        20);
    // Both daemons' output goes into the message to show why startup failed.
    if (!ready)
        throw std::runtime_error("NUT did not start:\n" + driver_->output() + upsd_->output());
}

// Members are destroyed in reverse order of declaration, so upsd_ goes before driver_.
NutServer::~NutServer() = default;

} // namespace tessivar::bench
