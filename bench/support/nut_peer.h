#pragma once

// NUT's network server as the benchmarks' point of comparison: upsd with the
// dummy-ups driver in a private folder, and a plain line-reading client for it
// (and for our own line-based services).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "support/child_process.h"

namespace tessivar::bench {

// A blocking loopback connection that reads line by line.
class LineConnection {
public:
    explicit LineConnection(int port);
    ~LineConnection();
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    void send(const std::string& data);
    std::string read_line(); // without its '\n'; throws when the server closes

private:
    int fd_ = -1;
    std::string buffer_;
};

// Retries the probe (a throw counts as "not yet") every 200 ms until it
// succeeds or the seconds are up.
bool wait_until(const std::function<bool()>& probe, double seconds);

// upsd and dummy-ups serving one UPS named "bench" whose variables are the lines
// of device_file ("name: value"), in dir, on a free loopback port. Ready when
// the constructor returns; both stop with the object.
class NutServer {
public:
    NutServer(const std::filesystem::path& dir, const std::string& device_file);
    ~NutServer();
    NutServer(const NutServer&) = delete;
    NutServer& operator=(const NutServer&) = delete;

    int port() const { return port_; }
    pid_t upsd_pid() const { return upsd_->pid(); }

private:
    int port_;
    std::unique_ptr<test::ChildProcess> driver_;
    std::unique_ptr<test::ChildProcess> upsd_;
};

} // namespace tessivar::bench
