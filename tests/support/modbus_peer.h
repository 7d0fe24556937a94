#pragma once

// Starts the Modbus test peers: the pymodbus server of tests/peers/modbus (TCP,
// RTU, ASCII; logs every request it receives and takes commands on stdin) and
// socat pty pairs that stand in for a serial line.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tessivar::test {

// Two linked pseudo-terminals: what one end writes, the other reads.
class PtyPair {
public:
    explicit PtyPair(const std::filesystem::path& dir, const std::string& name = "line");
    const std::filesystem::path& server_end() const { return a_; }
    const std::filesystem::path& client_end() const { return b_; }

private:
    std::filesystem::path a_;
    std::filesystem::path b_;
    std::unique_ptr<ChildProcess> socat_;
};

class ModbusPeer {
public:
    // mode "tcp" (where "127.0.0.1:0" picks a free port), "rtu" or "ascii" (where:
    // the serial device). units: "1,2". Waits until it serves.
    ModbusPeer(const std::string& mode, const std::string& where, const std::string& units = "1,2");

    int port() const { return port_; }

    // Sends a command ("set 1 hr 0 7 8", "mute 1", "corrupt 1 2") and waits until
    // the peer confirms it.
    void command(const std::string& line);

    // Request log lines ("REQ unit=1 fc=3 addr=0 count=7"), without the time
    // stamp, logged since the mark.
    std::size_t mark() const;
    std::vector<std::string> requests_since(std::size_t mark) const;
    // The same, after waiting (up to 5 s) until at least count of them are there:
    // the peer logs a request before it answers, but its output reaches us a
    // moment later.
    std::vector<std::string> wait_requests(std::size_t mark, std::size_t count) const;

    ChildProcess& process() { return *process_; }

private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

} // namespace tessivar::test
