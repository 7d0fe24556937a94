#pragma once

// Starting other programs: the preset programs and the operating system's
// shutdown commands. A program is always started directly with its arguments,
// never through a shell.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessivar {

struct ProcessOptions {
    // nullopt: the child gets this process's environment; otherwise exactly
    // these "NAME=value" entries (the program is looked up in their PATH).
    std::optional<std::vector<std::string>> environment;
    // Standard output and error are always captured (never the terminal's);
    // keep_output says whether the caller wants the text back.
    bool keep_output = false;
    // Standard error is discarded instead, so that a message printed there
    // (a warning after the result) can never pass for part of the result.
    bool standard_output_only = false;
    // Killed (with its process group) when it runs longer than this.
    std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessResult {
    bool started = false;          // false: not found, not executable, no resources
    std::optional<int> exit_code;  // set when the program ended by itself
    bool timed_out = false;        // killed at the time limit
    std::string output;            // when keep_output was asked for

    bool succeeded() const { return started && !timed_out && exit_code == 0; }
};

// Runs the program and waits for it (at most options.timeout).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts the program and returns at once; true when it started. Its output is
// discarded and it is reaped in the background.
bool start_process(const std::vector<std::string>& argv);

// The seam every shutdown step goes through, so tests record the commands
// instead of running them.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) = 0;
    virtual bool start(const std::vector<std::string>& argv) = 0;
};

// Runs commands for real.
class SystemCommandRunner final : public CommandRunner {
public:
    ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override
    {
        return run_process(argv, options);
    }
    bool start(const std::vector<std::string>& argv) override { return start_process(argv); }
};

} // namespace tessivar
