/*
 * Runs a program as a child with a pipe on its stdin and one shared pipe for its stdout and
 * stderr, in a process group of its own, with the parent's environment plus overrides. A reader
 * thread collects the output under mutex_ into raw_ bytes and newline-split lines_, and wakes
 * waiters on changed_. Callers can wait for a matching line, send input, signal the group or wait
 * for the exit, whose status is cached. The destructor ends the child if it is still running
 * (SIGTERM with a grace period, then SIGKILL), reaps it, closes stdin and joins the reader.
 */
#include "common/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX's process environment, copied below as the child's base environment.
extern char** environ;

namespace tessivar {
namespace {

struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

Pipe make_pipe()
{
    int fds[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the child. The child keeps only the copies
    // dup2 puts on 0, 1 and 2, because dup2 clears the flag on the copy.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) : grace_(options.grace)
{
    if (argv.empty())
        throw std::runtime_error("no program to start");
    Pipe input = make_pipe();
    Pipe output = make_pipe();

    // An inherited entry is dropped when extra_env holds its name, the text before the first '='.
    // The extra value is then appended, so an override replaces the inherited entry rather than
    // duplicating it.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!options.extra_env.contains(entry.substr(0, entry.find('='))))
            env_strings.push_back(entry);
    }
    for (const auto& [name, value] : options.extra_env)
        env_strings.push_back(name + "=" + value);

    // These point into argv and env_strings, which must not change until posix_spawnp has run.
    std::vector<char*> c_argv;
    for (auto& arg : argv)
        c_argv.push_back(arg.data());
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (auto& entry : env_strings)
        c_env.push_back(entry.data());
    c_env.push_back(nullptr);

    SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), input.read_end.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDOUT_FILENO);
    // stderr shares the stdout pipe, so both streams interleave in one line list.
    posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDERR_FILENO);
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str());
    SpawnAttributes attributes;
    // A group of its own, so that ending it ends whatever it started.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);

    // A name with a slash is run as given, any other is looked up in PATH.
    const int error = ::posix_spawnp(&pid_, c_argv[0], actions.get(), attributes.get(), c_argv.data(), c_env.data());
    if (error != 0)
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(error));
    // The parent keeps the write end of the input and the read end of the output. The other two
    // ends are destroyed with input and output when the constructor returns.
    stdin_fd_ = std::move(input.write_end);
    stdout_fd_ = std::move(output.read_end);
    // The child's ends close here, so the output ends when the child does.
    reader_thread_ = std::thread([this] { reader(); });
}

ChildProcess::~ChildProcess()
{
    // A cached exit status means the child was already reaped, so it must not be signalled or
    // waited again.
    if (!exit_status_) {
        if (grace_.count() > 0) {
            ::kill(-pid_, SIGTERM);
            wait(grace_);
        }
        if (!exit_status_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Closing stdin before the join, after the child is reaped.
    stdin_fd_.reset();
    if (reader_thread_.joinable())
        reader_thread_.join();
}

void ChildProcess::reader()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(stdout_fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero (end of file) or any error other than EINTR ends the output.
        if (n <= 0)
            break;
        std::lock_guard lock(mutex_);
        partial_.append(buffer, static_cast<std::size_t>(n));
        raw_.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        // Lines are stored without their '\n'; a '\r' stays. Reads "a\nb" then "c\n" give "a" and
        // then "bc"; raw_ keeps the bytes exactly.
        while ((newline = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, newline));
            partial_.erase(0, newline + 1);
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // A last line without a newline is still kept, so nothing written is lost when the output
    // ends.
    if (!partial_.empty())
        lines_.push_back(partial_);
    partial_.clear();
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    std::size_t checked = 0;
    // Lines that come after the output ended cannot: stop waiting then.
    changed_.wait_for(lock, timeout, [&] {
        for (; checked < lines_.size(); ++checked) {
            if (lines_[checked].find(needle) != std::string::npos) {
                found = lines_[checked];
                return true;
            }
        }
        return ended_;
    });
    return found;
}

std::optional<std::string> ChildProcess::wait_for_line_starting(const std::string& prefix, std::size_t from,
                                                                std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Unlike wait_for_line, every wakeup rescans from from, which lets a caller skip lines it has
    // already handled.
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

std::vector<std::string> ChildProcess::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::output() const
{
    std::string all;
    // Rebuilt from lines_, so even an unterminated final line gets a '\n'; raw_output() gives the
    // bytes as read.
    for (const auto& line : lines())
        all += line + "\n";
    return all;
}

std::string ChildProcess::raw_output() const
{
    std::lock_guard lock(mutex_);
    return raw_;
}

void ChildProcess::wait_for_reader()
{
    // Returns once the output has ended; after that, lines() is complete.
    if (reader_thread_.joinable())
        reader_thread_.join();
}

bool ChildProcess::try_send(const std::string& text)
{
    return write_all(stdin_fd_.get(), text);
}

void ChildProcess::send(const std::string& text)
{
    // try_send reports failure as false; send turns that into an exception carrying errno's text.
    if (!try_send(text))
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
    // The do-while polls at least once, so a zero timeout still checks. Polling is every 10 ms
    // until the deadline.
    do {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A normal exit gives its code and a signal gives 128 plus its number, so SIGKILL (9)
            // gives 137. The status is cached because a reaped pid cannot be waited for again.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool ChildProcess::running()
{
    // A single non-blocking poll, which also reaps and caches the status if the child has ended.
    return !wait(std::chrono::milliseconds(0)).has_value();
}

} // namespace tessivar
