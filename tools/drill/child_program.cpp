#include "child_program.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/posix_handles.h"

extern char** environ;

namespace tessivar::drill {

ChildProgram::ChildProgram(const std::vector<std::string>& argv)
{
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDERR_FILENO);
    SpawnAttributes attributes;
    // A group of its own, so that ending it ends whatever it started.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);

    std::vector<char*> c_argv;
    for (const auto& arg : argv)
        c_argv.push_back(const_cast<char*>(arg.c_str()));
    c_argv.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, c_argv[0], actions.get(), attributes.get(), c_argv.data(), environ);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (error != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        throw std::runtime_error("cannot start " + argv.front());
    }
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    reader_ = std::thread([this] { read_output(); });
}

ChildProgram::~ChildProgram()
{
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 40 && !reaped; ++i) {
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped)
            ::usleep(50 * 1000);
    }
    if (!reaped) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    ::close(stdin_fd_);
    reader_.join();
    ::close(stdout_fd_);
}

void ChildProgram::read_output()
{
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        std::lock_guard lock(mutex_);
        while ((end = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::string> ChildProgram::wait_for_line(const std::string& prefix, std::size_t from,
                                                       std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].starts_with(prefix)) {
                found = lines_[i];
                return true;
            }
        }
        return ended_;
    });
    return found;
}

std::vector<std::string> ChildProgram::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

bool ChildProgram::send(const std::string& text)
{
    return write_all(stdin_fd_, text);
}

} // namespace tessivar::drill
