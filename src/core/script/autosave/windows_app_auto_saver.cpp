#include "script/autosave/windows_app_auto_saver.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "script/autosave/auto_saver_text.h"

namespace tessivar {

const std::vector<std::string> WindowsAppAutoSaver::NO_SAVE_PROCESSES = {
    "qq.exe",        "wt.exe",       "cmd.exe",          "code.exe",          "chrome.exe",
    "msedge.exe",    "vscode.exe",   "wechat.exe",       "firefox.exe",       "taskmgr.exe",
    "calculator.exe", "cloudmusic.exe", "powershell.exe", "potplayermini64.exe", "windowsterminal.exe",
};

const std::vector<std::string> WindowsAppAutoSaver::CORE_SYSTEM_PROCESSES = {
    "dwm.exe", "csrss.exe", "lsass.exe", "notepad.exe", "svchost.exe", "explorer.exe", "services.exe", "winlogon.exe",
};

const std::vector<std::string> WindowsAppAutoSaver::SAVE_BUTTON_KEYS = {
    "S", "Y", "\u4fdd\u5b58", "Save", "\u5132\u5b58", "Yes", // 保存, 儲存
};

const std::vector<std::string> WindowsAppAutoSaver::ACCESS_KEYWORDS = {"S", "Y"};

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// %NAME% replaced by the variable's value; a variable that is not set stays as
// it is written, as the system's own expansion leaves it.
std::string expand_environment(std::string_view text,
                               const std::function<std::optional<std::string>(const std::string&)>& getenv)
{
    std::string expanded;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('%', pos);
        const std::size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
        if (close == std::string_view::npos) {
            expanded += text.substr(pos);
            break;
        }
        expanded += text.substr(pos, open - pos);
        const std::string name(text.substr(open + 1, close - open - 1));
        const auto value = name.empty() ? std::nullopt : getenv(name);
        expanded += value ? *value : std::string(text.substr(open, close - open + 1));
        pos = close + 1;
    }
    return expanded;
}

} // namespace

WindowsAppAutoSaver::WindowsAppAutoSaver(std::shared_ptr<WindowsDesktop> desktop)
    : self_pid(desktop ? desktop->current_process_id() : 0), desktop_(std::move(desktop))
{
    if (!desktop_)
        throw std::invalid_argument("WindowsAppAutoSaver needs a desktop");
    system_roots_ = system_roots(
        [this](const std::string& name) { return desktop_->environment_variable(name); });
}

WindowsAppAutoSaver::~WindowsAppAutoSaver()
{
    is_running = false;
    if (popup_thread_.joinable())
        popup_thread_.join();
}

// ---- decisions ------------------------------------------------------------------

std::vector<std::string> WindowsAppAutoSaver::system_roots(
    const std::function<std::optional<std::string>(const std::string&)>& getenv)
{
    std::vector<std::string> roots;
    for (const char* root : {"%SystemRoot%", "%SystemDrive%\\Windows", "%windir%", "c:\\windows"}) {
        std::string expanded = ascii_lower(expand_environment(root, getenv));
        // A variable set to nothing would make every path begin with the root.
        if (!expanded.empty())
            roots.push_back(std::move(expanded));
    }
    return roots;
}

bool WindowsAppAutoSaver::is_left_alone(std::string_view name, std::string_view exe, const std::vector<std::string>& roots)
{
    if (contains(NO_SAVE_PROCESSES, name) || contains(CORE_SYSTEM_PROCESSES, name))
        return true;
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return exe.starts_with(root); });
}

std::string WindowsAppAutoSaver::program_file_name(std::string_view exe)
{
    const std::size_t slash = exe.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? exe : exe.substr(slash + 1));
}

std::optional<std::string> WindowsAppAutoSaver::program_folder(std::string_view exe)
{
    const std::size_t slash = exe.find_last_of("\\/");
    if (slash == std::string_view::npos)
        return std::nullopt;
    return ascii_lower(exe.substr(0, slash));
}

std::size_t WindowsAppAutoSaver::choose_save_button(std::string_view leftmost_access_key,
                                                    const std::vector<std::string>& names)
{
    if (contains(ACCESS_KEYWORDS, leftmost_access_key))
        return 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (const auto& key : SAVE_BUTTON_KEYS) {
            if (names[i].find(key) != std::string::npos)
                return i;
        }
    }
    return 0;
}

std::chrono::milliseconds WindowsAppAutoSaver::pause_before_press(double wait_time)
{
    // A prompt answered the instant it appears can lose the keystroke or
    // catch the application still painting; give it a moment early on.
    return wait_time < kPromptSettleTimeS ? kPressDelay : std::chrono::milliseconds(0);
}

// ---- finding the applications -------------------------------------------------

std::vector<WindowsAppAutoSaver::ProcessRecord> WindowsAppAutoSaver::get_need_close_processes()
{
    std::vector<ProcessRecord> records;
    for (const WindowHandle window : desktop_->top_level_windows()) {
        try {
            if (!desktop_->is_visible_window(window))
                continue;
            std::string title = trim_text(desktop_->window_title(window));
            if (title.empty())
                continue;
            const ProcessId pid = desktop_->window_process(window);
            if (pid == self_pid)
                continue;
            const std::string exe = ascii_lower(desktop_->process_image_path(pid));
            const std::string name = program_file_name(exe);
            if (is_left_alone(name, exe, system_roots_))
                continue;

            auto record = std::find_if(records.begin(), records.end(),
                                       [&](const ProcessRecord& r) { return r.pid == pid; });
            // A process is represented by its first window, or by its
            // foreground window when that comes later.
            if (record != records.end() && window != desktop_->foreground_window())
                continue;
            // A window with a parent or owner is an open dialog: close it now;
            // it never becomes the main window.
            if (desktop_->has_parent(window)) {
                desktop_->post_close(window);
                continue;
            }
            ProcessRecord found{pid, name, std::move(title), exe, window};
            if (record != records.end())
                *record = std::move(found);
            else
                records.push_back(std::move(found));
        } catch (const std::exception&) {
            // The process ended meanwhile or refused access: skip this window.
        }
    }
    return records;
}

// ---- closing ----------------------------------------------------------------------

void WindowsAppAutoSaver::close_all_processes(const std::vector<ProcessRecord>& records)
{
    for (const auto& record : records) {
        try {
            current_main_hwnd = record.main_hwnd;
            current_pid = record.pid;

            // Best effort: Windows often refuses a foreground change to a
            // process that is not in the foreground itself. The close request
            // and the prompt handling do not need it, so a refusal must not
            // cost the application its chance to save.
            desktop_->bring_to_front(record.main_hwnd);
            desktop_->sleep(std::chrono::seconds(1));

            desktop_->post_close(record.main_hwnd);
            int steps = 0;
            wait_time = 0;
            while (wait_time < POPUP_MAX_WAIT_TIME_S) {
                desktop_->sleep(kWaitStep);
                ++steps;
                // Counted, not summed, so 27 steps are exactly 8.1 s.
                wait_time = steps * (static_cast<double>(kWaitStep.count()) / 1000.0);
                if (!desktop_->process_exists(record.pid))
                    break;
            }
        } catch (const std::exception&) {
            // The window is gone or will not take the request: this
            // application waits for the next pass.
        }
        current_main_hwnd = 0;
        current_pid = 0;
        desktop_->sleep(std::chrono::milliseconds(500));
    }
}

void WindowsAppAutoSaver::close_and_save_app()
{
    try {
        popup_thread_ = std::thread([this] {
            start_popup_monitor();
            std::lock_guard lock(popup_mutex_);
            popup_finished_ = true;
            popup_ended_.notify_all();
        });
    } catch (const std::system_error&) {
        // No second thread: close without prompt handling.
    }

    for (int pass = 0; pass < REPEAT_CLOSE_TIMES; ++pass) {
        try {
            const auto records = get_need_close_processes();
            if (records.empty()) {
                stop_popup_monitor(kPopupStopPatience);
                return;
            }
            close_all_processes(records);
        } catch (const std::exception&) {
            desktop_->sleep(std::chrono::seconds(1));
        }
    }

    is_running = false;
    try {
        for (const auto& record : get_need_close_processes()) {
            try {
                if (desktop_->process_exists(record.pid))
                    desktop_->terminate_process(record.pid);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    stop_popup_monitor(kPopupStopPatience);
}

void WindowsAppAutoSaver::stop_popup_monitor(std::chrono::milliseconds patience)
{
    is_running = false;
    if (!popup_thread_.joinable())
        return;
    {
        std::unique_lock lock(popup_mutex_);
        if (!popup_ended_.wait_for(lock, patience, [this] { return popup_finished_; }))
            return; // still in a callback: joined by the destructor, after the shutdown command
    }
    popup_thread_.join();
}

// ---- the popup thread ---------------------------------------------------------------

void WindowsAppAutoSaver::start_popup_monitor()
{
    try {
        desktop_->watch_shown_windows([this] { return is_running.load(); },
                                      [this](std::uint32_t event, WindowHandle window) {
                                          windows_object_show_callback(event, window);
                                      });
    } catch (const std::exception&) {
        // No hook: the closing goes on without prompt handling.
    }
}

void WindowsAppAutoSaver::windows_object_show_callback(std::uint32_t event, WindowHandle window)
{
    if (event != OBJECT_SHOW_EVENT || window == 0)
        return;
    const ProcessId closing_pid = current_pid;
    if (closing_pid == 0)
        return;
    try {
        const ProcessId window_pid = desktop_->window_process(window);
        // Only a program from the folder of the application being closed can
        // be showing its save prompt (a helper program of the same install).
        const auto closing_folder = program_folder(desktop_->process_image_path(closing_pid));
        if (!closing_folder)
            return;
        const auto window_folder = program_folder(desktop_->process_image_path(window_pid));
        if (window_folder != closing_folder)
            return;
        is_save_dialog_and_click_button(window);
    } catch (const std::exception&) {
    }
}

bool WindowsAppAutoSaver::is_save_dialog_and_click_button(WindowHandle window)
{
    try {
        const auto found = desktop_->find_buttons(window);
        std::vector<NamedButton> named;
        for (const auto& button : found) {
            std::string name = trim_text(button->name());
            if (!name.empty())
                named.push_back({button.get(), std::move(name), button->left_edge()});
        }
        // A window with many buttons is a tool or a form, not a save prompt.
        if (named.empty() || named.size() > MAX_BUTTON_NUM)
            return false;
        std::stable_sort(named.begin(), named.end(),
                         [](const NamedButton& a, const NamedButton& b) { return a.left < b.left; });
        return select_and_click_button(named);
    } catch (const std::exception&) {
        return false;
    }
}

bool WindowsAppAutoSaver::select_and_click_button(const std::vector<NamedButton>& buttons)
{
    try {
        if (buttons.empty())
            return false;
        std::vector<std::string> names;
        for (const auto& button : buttons)
            names.push_back(button.name);
        const auto& chosen = buttons[choose_save_button(buttons.front().button->access_key(), names)];
        const auto press = chosen.button->invoker();
        if (!press)
            return false;
        const auto pause = pause_before_press(wait_time);
        if (pause.count() > 0)
            desktop_->sleep(pause);
        press();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace tessivar
