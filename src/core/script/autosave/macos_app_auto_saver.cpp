#include "script/autosave/macos_app_auto_saver.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <thread>

#include "script/autosave/auto_saver_text.h"

namespace tessivar {

const std::vector<std::string> MacosAppAutoSaver::EXCLUDED_SYSTEM_PROCESSES = {
    "Dock",      "Finder",      "python",       "launchd",     "python3",        "syslogd",
    "Terminal",  "cfprefsd",    "Spotlight",    "osascript",   "securityd",      "Tessivar",
    "kernel_task", "loginwindow", "WindowServer", "SystemUIServer", "System Preferences",
};

namespace {

// osascript prints its result as the last line; anything before it is a
// diagnostic the system wrote to standard error, which shares the pipe.
std::string result_line(std::string_view output)
{
    std::size_t end = output.size();
    while (end > 0) {
        const std::size_t newline = output.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string line = trim_text(output.substr(start, end - start));
        if (!line.empty() || newline == std::string_view::npos)
            return line;
        end = newline;
    }
    return {};
}

long long parse_pid(std::string_view piece)
{
    long long pid = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), pid);
    if (error != std::errc() || end != piece.data() + piece.size())
        throw std::runtime_error("osascript listed a process number that is not a number");
    return pid;
}

} // namespace

MacosAppAutoSaver::MacosAppAutoSaver(std::shared_ptr<CommandRunner> runner, Sleeper sleeper)
    : runner_(std::move(runner)), sleep_(std::move(sleeper))
{
    if (!runner_)
        throw std::invalid_argument("MacosAppAutoSaver needs a command runner");
    if (!sleep_)
        sleep_ = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

std::string MacosAppAutoSaver::applescript_string(std::string_view text)
{
    std::string literal = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"')
            literal += '\\';
        literal += c;
    }
    literal += '"';
    return literal;
}

bool MacosAppAutoSaver::is_excluded(std::string_view process_name)
{
    const std::string name = ascii_lower(process_name);
    return std::any_of(EXCLUDED_SYSTEM_PROCESSES.begin(), EXCLUDED_SYSTEM_PROCESSES.end(),
                       [&](const std::string& excluded) { return ascii_lower(excluded) == name; });
}

std::string MacosAppAutoSaver::list_processes_script()
{
    return "tell application \"System Events\" to get unix id of every process whose background only is false";
}

std::string MacosAppAutoSaver::process_name_script(long long pid)
{
    return "tell application \"System Events\" to get name of every process whose unix id is " + std::to_string(pid);
}

std::string MacosAppAutoSaver::save_and_quit_script(std::string_view app_name)
{
    const std::string name = applescript_string(app_name);
    return "tell application " + name + " to activate\n"
           "delay 0.5\n"
           "tell application \"System Events\"\n"
           "    tell application process " + name + "\n"
           "        keystroke \"s\" using command down\n"
           "    end tell\n"
           "end tell\n"
           "delay 0.5\n"
           "tell application " + name + " to quit saving yes";
}

std::string MacosAppAutoSaver::confirm_script(std::string_view app_name)
{
    // "return" without quotes is the Return key; in quotes it would type the word.
    return "tell application \"System Events\"\n"
           "    tell application process " + applescript_string(app_name) + "\n"
           "        keystroke return\n"
           "    end tell\n"
           "end tell";
}

ProcessResult MacosAppAutoSaver::run_script(const std::string& script, std::chrono::milliseconds timeout)
{
    ProcessOptions options;
    options.keep_output = true;
    options.standard_output_only = true; // the result is the one line osascript prints there
    options.timeout = timeout;
    return runner_->run({"osascript", "-e", script}, options);
}

std::vector<std::string> MacosAppAutoSaver::get_need_close_processes()
{
    const ProcessResult listing = run_script(list_processes_script(), kQueryTimeout);
    if (!listing.succeeded())
        throw std::runtime_error("osascript could not list the applications");

    std::vector<long long> pids;
    const std::string line = result_line(listing.output);
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t comma = std::min(line.find(',', start), line.size());
        const std::string piece = trim_text(std::string_view(line).substr(start, comma - start));
        if (!piece.empty())
            pids.push_back(parse_pid(piece));
        start = comma + 1;
    }

    std::vector<std::string> names;
    for (const long long pid : pids) {
        const ProcessResult query = run_script(process_name_script(pid), kQueryTimeout);
        if (!query.succeeded())
            continue;
        std::string name = result_line(query.output);
        // An empty answer: the process ended between the two queries.
        if (!name.empty() && !is_excluded(name))
            names.push_back(std::move(name));
    }
    return names;
}

void MacosAppAutoSaver::close_one(const std::string& app_name)
{
    for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
        try {
            const auto still_open = get_need_close_processes();
            if (std::find(still_open.begin(), still_open.end(), app_name) == still_open.end())
                return;
            // Quitting with saving blocks on the save prompt, so it runs on its
            // own while Return is sent to answer that prompt.
            if (!runner_->start({"osascript", "-e", save_and_quit_script(app_name)}))
                continue;
            sleep_(kQuitGracePeriod);
            run_script(confirm_script(app_name), kConfirmTimeout);
        } catch (const std::exception&) {
            // This attempt is over; the next one lists the applications afresh.
        }
    }
}

void MacosAppAutoSaver::close_and_save_app()
{
    const auto names = get_need_close_processes();
    for (const auto& name : names) {
        close_one(name);
        sleep_(std::chrono::milliseconds(static_cast<long long>(WAIT_TIME * 1000)));
    }
}

} // namespace tessivar
