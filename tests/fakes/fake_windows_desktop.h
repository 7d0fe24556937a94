#pragma once

// A Windows desktop played in memory for the auto-saver: windows, the
// processes behind them, what each application does when asked to close, and
// the save prompts it shows with their buttons.
//
// Time is virtual (milliseconds) and moves only through sleep(). When the
// closing thread sleeps, time moves only once the popup thread has handled
// every window shown so far, so a run is the same every time: a prompt that
// appears during the wait is answered before the wait goes on. Sleeps of the
// popup thread (the pause before pressing) move the clock as well.
//
// Header-only, so the Windows cross build of the logic tests can use it as well.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "script/autosave/windows_app_auto_saver.h"

namespace tessivar::test {

class FakeWindowsDesktop final : public WindowsDesktop {
public:
    enum class OnClose {
        Quit,       // the application ends
        Ignore,     // nothing happens
        ShowPrompt, // the window's prompt appears after prompt_delay_ms
    };

    struct Button {
        std::string name{};
        long left = 0;
        std::string access_key{};
        bool invokable = true;
        ProcessId ends_process = 0; // pressing it ends this process
    };

    struct Window {
        WindowHandle handle = 0;
        ProcessId pid = 0;
        std::string title{};
        bool visible = true;
        bool has_parent = false;
        OnClose on_close = OnClose::Quit;
        WindowHandle prompt = 0;       // for ShowPrompt
        long long prompt_delay_ms = 1000;
        ProcessId also_ends = 0;       // for Quit: a process that ends with it
        std::vector<Button> buttons{}; // what UI Automation finds in it
    };

    struct Event {
        long long at_ms;
        std::string what;
    };

    // ---- building the desktop (before the auto-saver runs) ----
    void add_process(ProcessId pid, std::string path, bool path_readable = true);
    void add_window(Window window);
    // A save prompt, hidden until its application is asked to close.
    void add_prompt(Window prompt);
    void set_foreground(WindowHandle window) { foreground_ = window; }
    void set_environment(std::string name, std::string value) { environment_[std::move(name)] = std::move(value); }
    void refuse_foreground_changes() { refuse_foreground_ = true; }
    void fail_hook() { hook_fails_ = true; }
    // Every button search blocks, as UI Automation does on a hung application,
    // until released; a blocked callback counts as idle for the closing thread.
    void hang_button_searches()
    {
        std::lock_guard lock(mutex_);
        hang_ = true;
    }
    void release_button_searches()
    {
        std::lock_guard lock(mutex_);
        hang_ = false;
        changed_.notify_all();
    }
    void set_self_pid(ProcessId pid) { self_pid_ = pid; }
    // For tests that call the steps directly, with no popup thread to wait
    // for; every sleep is then logged as a pause.
    void without_popup_thread()
    {
        std::lock_guard lock(mutex_);
        watch_ = WatchState::Ended;
        direct_ = true;
    }

    // ---- what happened ----
    std::vector<Event> events() const;
    std::vector<std::string> event_names() const; // events without times
    // Time of the first event named what; -1 when there was none.
    long long time_of(const std::string& what) const;
    int count(const std::string& what) const;
    bool alive(ProcessId pid) const;
    bool watch_ended() const;
    long long now_ms() const;

    // ---- WindowsDesktop ----
    std::vector<WindowHandle> top_level_windows() override;
    bool is_visible_window(WindowHandle window) override;
    std::string window_title(WindowHandle window) override;
    ProcessId window_process(WindowHandle window) override;
    WindowHandle foreground_window() override;
    bool has_parent(WindowHandle window) override;
    void post_close(WindowHandle window) override;
    bool bring_to_front(WindowHandle window) override;
    std::string process_image_path(ProcessId pid) override;
    bool process_exists(ProcessId pid) override;
    void terminate_process(ProcessId pid) override;
    ProcessId current_process_id() override { return self_pid_; }
    std::optional<std::string> environment_variable(const std::string& name) override;
    void sleep(std::chrono::milliseconds duration) override;
    void watch_shown_windows(const std::function<bool()>& keep_running,
                             const std::function<void(std::uint32_t, WindowHandle)>& on_show) override;
    std::vector<std::unique_ptr<UiButton>> find_buttons(WindowHandle window) override;

    // Pressing a button (through its invoker).
    void press(WindowHandle window, std::size_t index);

private:
    struct Process {
        std::string path;
        bool path_readable = true;
        bool alive = true;
    };
    struct Scheduled {
        long long due_ms;
        WindowHandle window;
    };
    enum class WatchState { NotStarted, Running, Ended, Failed };

    Window* find_window(WindowHandle window);
    void log(std::string what);
    void end_process(ProcessId pid);
    void deliver_due_shows();
    void wait_for_popup_idle(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long long now_ms_ = 0;
    std::vector<Window> windows_;             // in the system's order
    std::map<WindowHandle, Window> prompts_;  // not yet shown
    std::map<ProcessId, Process> processes_;
    std::map<std::string, std::string> environment_;
    std::vector<Event> events_;
    std::vector<Scheduled> scheduled_;
    std::deque<WindowHandle> shown_;          // waiting for the popup thread
    bool in_callback_ = false;
    bool hang_ = false;
    bool stuck_ = false;
    WatchState watch_ = WatchState::NotStarted;
    std::thread::id popup_thread_;
    WindowHandle foreground_ = 0;
    ProcessId self_pid_ = 4242;
    bool refuse_foreground_ = false;
    bool hook_fails_ = false;
    bool direct_ = false;
};

// ---- building -----------------------------------------------------------------------

inline void FakeWindowsDesktop::add_process(ProcessId pid, std::string path, bool path_readable)
{
    std::lock_guard lock(mutex_);
    processes_[pid] = Process{std::move(path), path_readable, true};
}

inline void FakeWindowsDesktop::add_window(Window window)
{
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(window));
}

inline void FakeWindowsDesktop::add_prompt(Window prompt)
{
    std::lock_guard lock(mutex_);
    prompt.has_parent = true;
    prompts_[prompt.handle] = std::move(prompt);
}

// ---- what happened ------------------------------------------------------------------

inline std::vector<FakeWindowsDesktop::Event> FakeWindowsDesktop::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

inline std::vector<std::string> FakeWindowsDesktop::event_names() const
{
    std::vector<std::string> names;
    for (const auto& event : events())
        names.push_back(event.what);
    return names;
}

inline long long FakeWindowsDesktop::time_of(const std::string& what) const
{
    for (const auto& event : events()) {
        if (event.what == what)
            return event.at_ms;
    }
    return -1;
}

inline int FakeWindowsDesktop::count(const std::string& what) const
{
    const auto all = event_names();
    return static_cast<int>(std::count(all.begin(), all.end(), what));
}

inline bool FakeWindowsDesktop::alive(ProcessId pid) const
{
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(pid);
    return it != processes_.end() && it->second.alive;
}

inline bool FakeWindowsDesktop::watch_ended() const
{
    std::lock_guard lock(mutex_);
    return watch_ == WatchState::Ended || watch_ == WatchState::Failed;
}

inline long long FakeWindowsDesktop::now_ms() const
{
    std::lock_guard lock(mutex_);
    return now_ms_;
}

// ---- windows ------------------------------------------------------------------------

inline FakeWindowsDesktop::Window* FakeWindowsDesktop::find_window(WindowHandle window)
{
    for (auto& w : windows_) {
        if (w.handle == window && processes_.count(w.pid) > 0 && processes_[w.pid].alive)
            return &w;
    }
    return nullptr;
}

inline void FakeWindowsDesktop::log(std::string what)
{
    events_.push_back({now_ms_, std::move(what)});
}

inline std::vector<WindowHandle> FakeWindowsDesktop::top_level_windows()
{
    std::lock_guard lock(mutex_);
    std::vector<WindowHandle> handles;
    for (const auto& w : windows_)
        handles.push_back(w.handle);
    return handles;
}

inline bool FakeWindowsDesktop::is_visible_window(WindowHandle window)
{
    std::lock_guard lock(mutex_);
    const Window* w = find_window(window);
    return w != nullptr && w->visible;
}

inline std::string FakeWindowsDesktop::window_title(WindowHandle window)
{
    std::lock_guard lock(mutex_);
    const Window* w = find_window(window);
    if (w == nullptr)
        throw std::runtime_error("invalid window handle");
    return w->title;
}

inline ProcessId FakeWindowsDesktop::window_process(WindowHandle window)
{
    std::lock_guard lock(mutex_);
    const Window* w = find_window(window);
    if (w == nullptr)
        throw std::runtime_error("invalid window handle");
    return w->pid;
}

inline WindowHandle FakeWindowsDesktop::foreground_window()
{
    std::lock_guard lock(mutex_);
    return foreground_;
}

inline bool FakeWindowsDesktop::has_parent(WindowHandle window)
{
    std::lock_guard lock(mutex_);
    const Window* w = find_window(window);
    if (w == nullptr)
        throw std::runtime_error("invalid window handle");
    return w->has_parent;
}

inline void FakeWindowsDesktop::post_close(WindowHandle window)
{
    std::lock_guard lock(mutex_);
    Window* w = find_window(window);
    if (w == nullptr)
        throw std::runtime_error("invalid window handle");
    log("close " + std::to_string(window));
    if (w->has_parent) {
        // A dialog closes.
        const WindowHandle handle = w->handle;
        windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                      [&](const Window& x) { return x.handle == handle; }),
                       windows_.end());
        return;
    }
    switch (w->on_close) {
    case OnClose::Quit: {
        const ProcessId also = w->also_ends;
        end_process(w->pid);
        if (also != 0)
            end_process(also);
        break;
    }
    case OnClose::Ignore:
        break;
    case OnClose::ShowPrompt:
        if (prompts_.count(w->prompt) > 0)
            scheduled_.push_back({now_ms_ + w->prompt_delay_ms, w->prompt});
        break;
    }
}

inline bool FakeWindowsDesktop::bring_to_front(WindowHandle window)
{
    std::lock_guard lock(mutex_);
    if (find_window(window) == nullptr)
        throw std::runtime_error("invalid window handle");
    log("front " + std::to_string(window));
    if (refuse_foreground_)
        return false;
    foreground_ = window;
    return true;
}

// ---- processes ----------------------------------------------------------------------

inline void FakeWindowsDesktop::end_process(ProcessId pid)
{
    processes_[pid].alive = false;
    log("ended " + std::to_string(pid));
}

inline std::string FakeWindowsDesktop::process_image_path(ProcessId pid)
{
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(pid);
    if (it == processes_.end() || !it->second.alive)
        throw std::runtime_error("no such process");
    if (!it->second.path_readable)
        throw std::runtime_error("access denied");
    return it->second.path;
}

inline bool FakeWindowsDesktop::process_exists(ProcessId pid)
{
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(pid);
    return it != processes_.end() && it->second.alive;
}

inline void FakeWindowsDesktop::terminate_process(ProcessId pid)
{
    std::lock_guard lock(mutex_);
    log("terminate " + std::to_string(pid));
    end_process(pid);
}

inline std::optional<std::string> FakeWindowsDesktop::environment_variable(const std::string& name)
{
    std::lock_guard lock(mutex_);
    const auto it = environment_.find(name);
    if (it == environment_.end())
        return std::nullopt;
    return it->second;
}

// ---- time and the popup thread ----------------------------------------------------

inline void FakeWindowsDesktop::deliver_due_shows()
{
    std::stable_sort(scheduled_.begin(), scheduled_.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.due_ms < b.due_ms; });
    while (!scheduled_.empty() && scheduled_.front().due_ms <= now_ms_) {
        const WindowHandle handle = scheduled_.front().window;
        scheduled_.erase(scheduled_.begin());
        auto prompt = prompts_.find(handle);
        if (prompt == prompts_.end())
            continue;
        windows_.insert(windows_.begin(), prompt->second); // a new window comes first in z-order
        prompts_.erase(prompt);
        log("shown " + std::to_string(handle));
        if (watch_ == WatchState::Running)
            shown_.push_back(handle);
    }
    changed_.notify_all();
}

inline void FakeWindowsDesktop::wait_for_popup_idle(std::unique_lock<std::mutex>& lock)
{
    // Real time is only a guard against a test that would otherwise hang.
    const bool settled = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
        if (watch_ == WatchState::NotStarted)
            return false;
        return watch_ != WatchState::Running || stuck_ || (shown_.empty() && !in_callback_);
    });
    if (!settled)
        throw std::logic_error("the popup thread never became idle");
}

inline void FakeWindowsDesktop::sleep(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == popup_thread_ || direct_) {
        log("pause " + std::to_string(duration.count()));
        now_ms_ += duration.count();
        deliver_due_shows();
        return;
    }
    wait_for_popup_idle(lock);
    now_ms_ += duration.count();
    deliver_due_shows();
    wait_for_popup_idle(lock);
}

inline void FakeWindowsDesktop::watch_shown_windows(const std::function<bool()>& keep_running,
                                                    const std::function<void(std::uint32_t, WindowHandle)>& on_show)
{
    std::unique_lock lock(mutex_);
    popup_thread_ = std::this_thread::get_id();
    if (hook_fails_) {
        watch_ = WatchState::Failed;
        changed_.notify_all();
        throw std::runtime_error("\u8bbe\u7f6e\u4e8b\u4ef6\u94a9\u5b50\u5931\u8d25: 5"); // 设置事件钩子失败
    }
    watch_ = WatchState::Running;
    log("hooked");
    changed_.notify_all();
    for (;;) {
        changed_.wait_for(lock, std::chrono::milliseconds(1), [&] { return !shown_.empty(); });
        if (!shown_.empty()) {
            const WindowHandle window = shown_.front();
            shown_.pop_front();
            in_callback_ = true;
            lock.unlock();
            on_show(WindowsAppAutoSaver::OBJECT_SHOW_EVENT, window);
            lock.lock();
            in_callback_ = false;
            changed_.notify_all();
            continue;
        }
        lock.unlock();
        const bool go_on = keep_running();
        lock.lock();
        if (!go_on)
            break;
    }
    watch_ = WatchState::Ended;
    log("unhooked");
    changed_.notify_all();
}

class FakeUiButton final : public UiButton {
public:
    FakeUiButton(FakeWindowsDesktop& desktop, WindowHandle window, std::size_t index,
                 FakeWindowsDesktop::Button button)
        : desktop_(desktop), window_(window), index_(index), button_(std::move(button))
    {
    }
    std::string name() override { return button_.name; }
    long left_edge() override { return button_.left; }
    std::string access_key() override { return button_.access_key; }
    std::function<void()> invoker() override
    {
        if (!button_.invokable)
            return {};
        return [this] { desktop_.press(window_, index_); };
    }

private:
    FakeWindowsDesktop& desktop_;
    WindowHandle window_;
    std::size_t index_;
    FakeWindowsDesktop::Button button_;
};

inline std::vector<std::unique_ptr<UiButton>> FakeWindowsDesktop::find_buttons(WindowHandle window)
{
    std::unique_lock lock(mutex_);
    if (hang_) {
        stuck_ = true;
        log("stuck");
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hang_; });
        stuck_ = false;
    }
    std::vector<std::unique_ptr<UiButton>> buttons;
    const Window* w = find_window(window);
    if (w == nullptr)
        return buttons;
    for (std::size_t i = 0; i < w->buttons.size(); ++i)
        buttons.push_back(std::make_unique<FakeUiButton>(*this, window, i, w->buttons[i]));
    return buttons;
}

inline void FakeWindowsDesktop::press(WindowHandle window, std::size_t index)
{
    std::lock_guard lock(mutex_);
    Window* w = find_window(window);
    if (w == nullptr || index >= w->buttons.size())
        throw std::runtime_error("element not available");
    const Button button = w->buttons[index];
    log("press " + button.name);
    if (button.ends_process != 0)
        end_process(button.ends_process);
}

} // namespace tessivar::test
