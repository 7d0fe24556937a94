#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tessivar::test {

// A peer program started by a test (a Modbus server, snmpd, an SMTP server...).
// Its standard output and error are collected line by line; its standard input
// stays open for commands. It is killed with its process group when the object
// goes away.
class ChildProcess {
public:
    struct Options {
        std::filesystem::path working_dir;
        std::map<std::string, std::string> extra_env;
    };

    explicit ChildProcess(std::vector<std::string> argv);
    ChildProcess(std::vector<std::string> argv, Options options);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until a line of output contains needle; returns that line.
    std::optional<std::string> wait_for_line(const std::string& needle,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // Every line seen so far (stdout and stderr interleaved).
    std::vector<std::string> lines() const;
    std::string output() const;
    // Exactly the bytes the child wrote (stdout and stderr interleaved).
    std::string raw_output() const;
    // Waits until the child's output is closed (after it ended) and all read.
    void wait_for_reader();

    // Writes text to the child's standard input.
    void send(const std::string& text);

    // Signals the child's process group.
    void signal(int signal_number);

    // Waits for the child to end; its exit status, or nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool running();

private:
    void reader();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::optional<int> exit_status_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string partial_;
    std::string raw_;
    std::thread reader_thread_;
};

// Debian's python (with pymodbus, aiosmtpd...), never the pyenv one.
inline const char* const kSystemPython = "/usr/bin/python3";

} // namespace tessivar::test
