#pragma once

// The drill's command runner: every command of the shutdown sequence is recorded
// and reported, and only the programs the drill itself configured (the preset
// program that leaves a marker file) really run. A shutdown, suspend or any other
// command is never started.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/process_runner.h"

namespace tessivar::drill {

class RehearsalRunner final : public CommandRunner {
public:
    // Called for every command, on the thread that asked for it; ran says whether
    // it really ran.
    using Observer = std::function<void(const std::vector<std::string>& argv, const ProcessOptions& options, bool ran)>;

    RehearsalRunner(std::set<std::string> allowed_programs, Observer observer)
        : allowed_(std::move(allowed_programs)), observer_(std::move(observer))
    {
    }

    ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override
    {
        const bool allowed = !argv.empty() && allowed_.contains(argv.front());
        ProcessResult result;
        if (allowed) {
            result = run_process(argv, options);
        } else {
            result.started = true;
            result.exit_code = 0; // as if it had worked, so the sequence goes on as it would
        }
        observer_(argv, options, allowed);
        return result;
    }

    bool start(const std::vector<std::string>& argv) override
    {
        observer_(argv, {}, false);
        return true;
    }

private:
    const std::set<std::string> allowed_;
    const Observer observer_;
};

} // namespace tessivar::drill
