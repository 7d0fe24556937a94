/*
 * Runs external programs through posix_spawn, with stdin read from /dev/null and stdout, plus
 * stderr unless it is discarded, sent into one pipe. spawn finds the program along PATH, taking
 * PATH from the given environment when one is passed, starts the child in a process group of its
 * own and hands back its pid with the pipe's read end. run_process drains that pipe while reaping
 * the child with WNOHANG, and kills the whole group once the deadline passes. start_process leaves
 * the draining and reaping to a detached thread.
 */
#include "utils/process_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/posix_handles.h"

// The process's own environment, handed to a child when no environment is given.
extern char** environ;

namespace tessivar {
namespace {

// When an environment is given, its first PATH= entry is used, and a missing entry gives an empty
// search path rather than this process's PATH; otherwise the process's PATH is used, empty when
// unset.
std::string path_from(const std::optional<std::vector<std::string>>& environment)
{
    if (environment) {
        for (const auto& entry : *environment) {
            if (entry.rfind("PATH=", 0) == 0)
                return entry.substr(5);
        }
        return "";
    }
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

// The program's file: a name with a slash is taken as it is; otherwise the
// first executable file of that name along PATH.
std::optional<std::string> resolve_program(const std::string& name, const std::string& path)
{
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos)
        return name;
    std::size_t start = 0;
    // The test start <= size lets an empty path, or one ending in a colon, still yield one empty
    // directory, which is read as the current one: "/bin:" tries /bin/name and then ./name.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info {};
        // Only a regular file that the caller may execute counts; a directory or a non-executable
        // file of that name is skipped and the search goes on.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

struct Child {
    pid_t pid = -1;
    FileDescriptor output; // read end of the child's stdout+stderr
};

std::optional<Child> spawn(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                           bool standard_output_only = false)
{
    if (argv.empty())
        return std::nullopt;
    const auto program = resolve_program(argv[0], path_from(env));
    if (!program)
        return std::nullopt;

    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of every program exec'd from this process; the child gets
    // only the dup2 copies on fds 1 and 2, which do not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    FileDescriptor read_end(pipe_fds[0]);
    FileDescriptor write_end(pipe_fds[1]);

    SpawnFileActions actions;
    // The child reads end of file at once instead of sharing this process's input.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    if (standard_output_only)
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);

    // Our threads block SIGINT (the main thread takes it with sigwait); a child
    // must start with the default signal state, in a process group of its own
    // so that a time-out kills whatever it started as well.
    SpawnAttributes attributes;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    // A process group of 0 makes the child's group id equal to its pid, which kill_group relies on
    // when it signals -pid; the empty mask undoes the inherited blocked SIGINT.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> c_argv;
    // posix_spawn takes an array of char*, so these copies give writable buffers without casting
    // away the const of argv.
    std::vector<std::string> argv_copy = argv;
    for (auto& arg : argv_copy)
        c_argv.push_back(arg.data());
    c_argv.push_back(nullptr);

    std::vector<std::string> env_copy;
    std::vector<char*> c_env;
    char** envp = environ;
    if (env) {
        env_copy = *env;
        for (auto& entry : env_copy)
            c_env.push_back(entry.data());
        c_env.push_back(nullptr);
        envp = c_env.data();
    }

    Child child;
    // posix_spawn reports failure through its return value rather than through errno.
    if (::posix_spawn(&child.pid, program->c_str(), actions.get(), attributes.get(), c_argv.data(), envp) != 0)
        return std::nullopt;
    child.output = std::move(read_end);
    return child;
}

// kill with -pid reaches the group that spawn created, and with it whatever the child started; the
// second call reaches the child itself even if it has left that group.
void kill_group(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

} // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    ProcessResult result;
    auto child = spawn(argv, options.environment, options.standard_output_only);
    if (!child)
        return result;
    result.started = true;

    using clock = std::chrono::steady_clock;
    const std::optional<clock::time_point> deadline =
        options.timeout ? std::optional(clock::now() + *options.timeout) : std::nullopt;
    // The poll wait in milliseconds: 200 without a deadline, otherwise the time left clamped to
    // 0–200. For example, 750 ms left gives 200, 30 ms gives 30 and a passed deadline gives 0, so
    // the deadline is rechecked at least every 200 ms.
    const auto remaining_ms = [&]() -> int {
        if (!deadline)
            return 200;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 200));
    };

    // Drain the output while waiting, so a talkative program never blocks on a
    // full pipe; stop reading once it closes.
    bool pipe_open = true;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child->pid, &status, WNOHANG);
        if (done == child->pid) {
            // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL
            // (9) gives 137.
            if (WIFEXITED(status))
                result.exit_code = WEXITSTATUS(status);
            else
                result.exit_code = 128 + WTERMSIG(status);
            break;
        }
        // After SIGKILL the child is reaped with a blocking waitpid, so no zombie is left;
        // exit_code is not set on a time-out.
        if (deadline && clock::now() >= *deadline) {
            kill_group(child->pid);
            ::waitpid(child->pid, &status, 0);
            result.timed_out = true;
            break;
        }
        if (pipe_open) {
            pollfd poll_fd{child->output.get(), POLLIN, 0};
            const int ready = ::poll(&poll_fd, 1, remaining_ms());
            if (ready > 0) {
                char buffer[4096];
                const ssize_t n = ::read(child->output.get(), buffer, sizeof buffer);
                if (n > 0) {
                    // The output is read even when keep_output is off, only not stored, so the
                    // child never stalls on a full pipe.
                    if (options.keep_output)
                        result.output.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // Reached on end of file or on a read error other than EINTR or EAGAIN; from
                    // then on the loop sleeps instead of polling.
                    pipe_open = false;
                }
            }
        } else {
            // Sleeps between 1 and 50 ms: never 0, which would spin as the deadline nears, and
            // never much past the deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, std::min(remaining_ms(), 50))));
        }
    }
    // Whatever the program left in the pipe after it ended.
    if (options.keep_output && pipe_open && !result.timed_out) {
        ::fcntl(child->output.get(), F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        // Stops at the first read that is not positive, that is end of file or -1 with EAGAIN once
        // the non-blocking pipe is empty. This way a descendant still holding the write end cannot
        // keep this loop waiting.
        while ((n = ::read(child->output.get(), buffer, sizeof buffer)) > 0)
            result.output.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
}

bool start_process(const std::vector<std::string>& argv)
{
    // With no environment given, the child gets this process's environment and PATH.
    auto child = spawn(argv, std::nullopt);
    if (!child)
        return false;
    // Reap it in the background; its output is read and thrown away.
    std::thread([pid = child->pid, output = std::move(child->output)]() mutable {
        // The thread owns the read end: reading to end of file keeps the child from blocking on a
        // full pipe, and waitpid then reaps it so that no zombie is left.
        char buffer[4096];
        while (::read(output.get(), buffer, sizeof buffer) > 0) {
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    // true means only that the spawn succeeded, not how the program ends.
    return true;
}

} // namespace tessivar
