#pragma once

// Before a Mac is shut down, every open application with a user interface is
// asked, through AppleScript run by osascript, to save its documents and quit:
// it is brought to the front, sent Command-S, told to quit saving, and then
// sent Return so that a save prompt takes its default button.
//
// The class only builds command lines; running them goes through the injected
// CommandRunner, and every pause through the injected sleeper, so the whole
// procedure can be exercised without a Mac.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/autosave/app_auto_saver.h"
#include "utils/process_runner.h"

namespace tessivar {

class MacosAppAutoSaver final : public AppAutoSaver {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // Process names never asked to quit (compared without regard to case).
    static const std::vector<std::string> EXCLUDED_SYSTEM_PROCESSES;
    // Attempts per application.
    static constexpr int RETRY_TIMES = 5;
    // Seconds of pause after each application.
    static constexpr double WAIT_TIME = 1.0;

    // How long the save-and-quit script is given before Return is sent.
    static constexpr std::chrono::milliseconds kQuitGracePeriod{2000};
    // The confirm script is cut off after this.
    static constexpr std::chrono::milliseconds kConfirmTimeout{3000};
    // Each listing query is cut off after this: System Events normally answers
    // at once, and a query stuck behind a permission prompt nobody answers must
    // not hold the shutdown.
    static constexpr std::chrono::milliseconds kQueryTimeout{10000};

    explicit MacosAppAutoSaver(std::shared_ptr<CommandRunner> runner, Sleeper sleeper = {});

    // Throws std::runtime_error when the first listing fails; everything after
    // that is absorbed.
    void close_and_save_app() override;

    // The names of the applications still to be closed, in the system's order.
    // Throws std::runtime_error when the process numbers cannot be listed.
    std::vector<std::string> get_need_close_processes();

    // The script texts, one osascript -e argument each.
    static std::string list_processes_script();
    static std::string process_name_script(long long pid);
    static std::string save_and_quit_script(std::string_view app_name);
    static std::string confirm_script(std::string_view app_name);

    // name between double quotes, with backslashes and double quotes escaped.
    static std::string applescript_string(std::string_view text);

    static bool is_excluded(std::string_view process_name);

private:
    ProcessResult run_script(const std::string& script, std::chrono::milliseconds timeout);
    void close_one(const std::string& app_name);

    std::shared_ptr<CommandRunner> runner_;
    Sleeper sleep_;
};

} // namespace tessivar
