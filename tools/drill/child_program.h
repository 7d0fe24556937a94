#pragma once

// A helper program the drill starts (the UPS simulator): its output is read line
// by line, its standard input takes commands, and it is ended with its process
// group when the object goes away, so a drill never leaves it behind.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tessivar::drill {

class ChildProgram {
public:
    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProgram(const std::vector<std::string>& argv);
    ~ChildProgram();

    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The first line of output from line number `from` on that starts with
    // prefix; nullopt when none came in time or the program ended.
    std::optional<std::string> wait_for_line(const std::string& prefix, std::size_t from,
                                             std::chrono::milliseconds timeout);
    std::vector<std::string> lines() const;

    // Writes text to the program's standard input; false when it has gone.
    bool send(const std::string& text);

private:
    void read_output();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

} // namespace tessivar::drill
