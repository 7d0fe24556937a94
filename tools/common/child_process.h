#pragma once

// A helper program started by a tool or a test (the UPS simulator, a Modbus
// server, snmpd...). Its standard output and error are collected line by line;
// its standard input stays open for commands. It runs in a process group of its
// own, which is ended with it when the object goes away, so nothing it started is
// left behind.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "utils/posix_handles.h"

namespace tessivar {

class ChildProcess {
public:
    struct Options {
        std::filesystem::path working_dir;
        std::map<std::string, std::string> extra_env;
        // How long the group has to end after SIGTERM when the object goes away;
        // zero sends SIGKILL at once.
        std::chrono::milliseconds grace{0};
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(std::vector<std::string> argv);
    ChildProcess(std::vector<std::string> argv, Options options);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until a line of output contains needle; returns that line.
    std::optional<std::string> wait_for_line(const std::string& needle,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The first line from line number `from` on that starts with prefix; nullopt
    // when none came in time or the output ended.
    std::optional<std::string> wait_for_line_starting(const std::string& prefix, std::size_t from,
                                                      std::chrono::milliseconds timeout);

    // Every line seen so far (stdout and stderr interleaved).
    std::vector<std::string> lines() const;
    std::string output() const;
    // Exactly the bytes the child wrote (stdout and stderr interleaved).
    std::string raw_output() const;
    // Waits until the child's output is closed (after it ended) and all read.
    void wait_for_reader();

    // Writes text to the child's standard input; false when it has gone.
    bool try_send(const std::string& text);
    // The same, throwing std::runtime_error when the write fails.
    void send(const std::string& text);

    // Signals the child's process group.
    void signal(int signal_number);

    // Waits for the child to end; its exit status (128 + the signal when a signal
    // ended it), or nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool running();

private:
    void reader();

    pid_t pid_ = -1;
    std::chrono::milliseconds grace_{0};
    FileDescriptor stdin_fd_;
    FileDescriptor stdout_fd_;
    std::optional<int> exit_status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    std::string raw_;
    bool ended_ = false;
    std::thread reader_thread_;
};

} // namespace tessivar
