#pragma once

// A command runner that records every command. It runs nothing unless the
// program is one a test put in its own folder and allowed explicitly, so no test
// can ever reach a real shutdown, suspend or osascript.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "utils/process_runner.h"

namespace tessivar::test {

class RecordingRunner final : public CommandRunner {
public:
    struct Call {
        std::vector<std::string> argv;
        ProcessOptions options;
        bool started_without_waiting = false;
    };

    // Programs (exact argv[0]) that really run, for preset-program tests.
    void allow(const std::string& program)
    {
        std::lock_guard lock(mutex_);
        allowed_.insert(program);
    }

    ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({argv, options, false});
            if (argv.empty() || !allowed_.contains(argv[0])) {
                ProcessResult result;
                result.started = true;
                result.exit_code = exit_code_;
                return result;
            }
        }
        return run_process(argv, options);
    }

    bool start(const std::vector<std::string>& argv) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({argv, {}, true});
        return true;
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    void set_exit_code(int code)
    {
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> allowed_;
    std::vector<Call> calls_;
    int exit_code_ = 0;
};

} // namespace tessivar::test
