#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/posix_handles.h"

extern char** environ;

namespace tessivar::test {

ChildProcess::ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options)
{
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (!options.extra_env.contains(name))
            env_strings.push_back(entry);
    }
    for (const auto& [name, value] : options.extra_env)
        env_strings.push_back(name + "=" + value);

    std::vector<char*> c_argv;
    for (auto& arg : argv)
        c_argv.push_back(arg.data());
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (auto& entry : env_strings)
        c_env.push_back(entry.data());
    c_env.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(out_pipe[1], STDERR_FILENO);
        if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0)
            ::_exit(126);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::execvpe(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    reader_thread_ = std::thread([this] { reader(); });
}

ChildProcess::~ChildProcess()
{
    if (!exit_status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (stdin_fd_ >= 0)
        ::close(stdin_fd_);
    if (reader_thread_.joinable())
        reader_thread_.join();
    ::close(stdout_fd_);
}

void ChildProcess::reader()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(mutex_);
        partial_.append(buffer, static_cast<std::size_t>(n));
        raw_.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, newline));
            partial_.erase(0, newline + 1);
        }
    }
    std::lock_guard lock(mutex_);
    if (!partial_.empty())
        lines_.push_back(partial_);
    partial_.clear();
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            for (; checked < lines_.size(); ++checked) {
                if (lines_[checked].find(needle) != std::string::npos)
                    return lines_[checked];
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::vector<std::string> ChildProcess::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::output() const
{
    std::string all;
    for (const auto& line : lines())
        all += line + "\n";
    return all;
}

void ChildProcess::wait_for_reader()
{
    if (reader_thread_.joinable())
        reader_thread_.join();
}

std::string ChildProcess::raw_output() const
{
    std::lock_guard lock(mutex_);
    return raw_;
}

void ChildProcess::send(const std::string& text)
{
    if (!write_all(stdin_fd_, text))
        throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
}

void ChildProcess::signal(int signal_number)
{
    ::kill(-pid_, signal_number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (exit_status_)
        return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool ChildProcess::running()
{
    return !wait(std::chrono::milliseconds(0)).has_value();
}

} // namespace tessivar::test
