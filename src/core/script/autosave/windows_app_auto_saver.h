#pragma once

// Before Windows is shut down, the open user applications are closed one
// after the other and their prompts to save changes are answered with the
// save button, so that unsaved work is not lost.
//
// The applications are found by their visible top-level windows; each main
// window is asked to close (WM_CLOSE) while a second thread watches every
// window that is shown: a window of a program in the same folder as the
// application being closed, carrying at most five buttons, is taken for the
// save prompt and its save button is pressed through UI Automation. Three
// closing passes are made; what still runs after them is terminated.
//
// Everything the procedure asks of Windows goes through WindowsDesktop, one
// thin call each; the Win32/COM implementation lives in
// windows_app_auto_saver_win.cpp and only Windows compiles it. The decisions
// (which windows and programs, which button, how long to wait) are made here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include "script/autosave/app_auto_saver.h"

namespace tessivar {

using WindowHandle = std::uintptr_t; // an HWND; 0 is none
using ProcessId = std::uint32_t;

// A button of a window as UI Automation sees it.
class UiButton {
public:
    virtual ~UiButton() = default;
    virtual std::string name() = 0;       // the caption, UTF-8
    virtual long left_edge() = 0;         // of its bounding rectangle, screen coordinates
    virtual std::string access_key() = 0; // UTF-8
    // Pressing it through its invoke pattern; empty when it has none.
    virtual std::function<void()> invoker() = 0;
};

// The calls the auto-saver makes into Windows. Failures are thrown
// (std::runtime_error) unless a result says otherwise.
class WindowsDesktop {
public:
    virtual ~WindowsDesktop() = default;

    // The top-level windows in the order the system gives them (EnumWindows).
    virtual std::vector<WindowHandle> top_level_windows() = 0;
    // IsWindow and IsWindowVisible.
    virtual bool is_visible_window(WindowHandle window) = 0;
    virtual std::string window_title(WindowHandle window) = 0; // UTF-8
    virtual ProcessId window_process(WindowHandle window) = 0;
    virtual WindowHandle foreground_window() = 0;
    // GetParent gives a window: a parent or an owner.
    virtual bool has_parent(WindowHandle window) = 0;
    // PostMessage WM_CLOSE.
    virtual void post_close(WindowHandle window) = 0;
    // Restores the window, brings it to the front and flashes it once.
    // Returns false when the system refused the foreground change; throws when
    // the window is gone.
    virtual bool bring_to_front(WindowHandle window) = 0;

    // The program file's full path, UTF-8.
    virtual std::string process_image_path(ProcessId pid) = 0;
    virtual bool process_exists(ProcessId pid) = 0;
    virtual void terminate_process(ProcessId pid) = 0;
    virtual ProcessId current_process_id() = 0;

    virtual std::optional<std::string> environment_variable(const std::string& name) = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;

    // Runs on the popup thread: hooks the show event of every window (all
    // processes and threads, out of context) and dispatches this thread's
    // messages every 10 ms while keep_running() holds, each shown object
    // reaching on_show(event, window); then removes the hook. Throws when the
    // hook cannot be installed. UI Automation (find_buttons) is usable only
    // from inside on_show.
    virtual void watch_shown_windows(const std::function<bool()>& keep_running,
                                     const std::function<void(std::uint32_t, WindowHandle)>& on_show) = 0;
    // The window's descendants whose control type is button, in the order UI
    // Automation finds them; empty when the window has no automation element.
    virtual std::vector<std::unique_ptr<UiButton>> find_buttons(WindowHandle window) = 0;
};

// The Win32/COM desktop; exists only in the Windows build.
std::unique_ptr<WindowsDesktop> make_windows_desktop();

class WindowsAppAutoSaver final : public AppAutoSaver {
public:
    // Windows' EVENT_OBJECT_SHOW and WINEVENT_OUTOFCONTEXT (the Windows build
    // checks they agree with the system headers, whose macros take those names).
    static constexpr std::uint32_t OBJECT_SHOW_EVENT = 32770;
    static constexpr std::uint32_t HOOK_OUT_OF_CONTEXT = 0;
    static constexpr double POPUP_MAX_WAIT_TIME_S = 8;
    static constexpr std::size_t MAX_BUTTON_NUM = 5;
    static constexpr int REPEAT_CLOSE_TIMES = 3;
    static const std::vector<std::string> NO_SAVE_PROCESSES;
    static const std::vector<std::string> CORE_SYSTEM_PROCESSES;
    static const std::vector<std::string> SAVE_BUTTON_KEYS;
    static const std::vector<std::string> ACCESS_KEYWORDS;

    // One step of the wait for an application to end after its close request.
    static constexpr std::chrono::milliseconds kWaitStep{300};
    // A save button is pressed only once this long has passed since the close
    // request; before that the press waits kPressDelay.
    static constexpr double kPromptSettleTimeS = 5;
    static constexpr std::chrono::milliseconds kPressDelay{3000};

    // One application found on the desktop.
    struct ProcessRecord {
        ProcessId pid = 0;
        std::string name;  // program file name, lower case
        std::string title; // window title
        std::string exe;   // program file path, lower case
        WindowHandle main_hwnd = 0;
    };

    explicit WindowsAppAutoSaver(std::shared_ptr<WindowsDesktop> desktop);
    ~WindowsAppAutoSaver() override;
    WindowsAppAutoSaver(const WindowsAppAutoSaver&) = delete;
    WindowsAppAutoSaver& operator=(const WindowsAppAutoSaver&) = delete;

    // The whole procedure; never fails.
    void close_and_save_app() override;

    // The steps, public so each can be exercised on its own.
    std::vector<ProcessRecord> get_need_close_processes();
    void close_all_processes(const std::vector<ProcessRecord>& records);
    void start_popup_monitor();
    void windows_object_show_callback(std::uint32_t event, WindowHandle window);
    bool is_save_dialog_and_click_button(WindowHandle window);
    struct NamedButton {
        UiButton* button = nullptr;
        std::string name; // trimmed, never empty
        long left = 0;
    };
    // buttons: the named buttons of the window, ordered by left edge.
    bool select_and_click_button(const std::vector<NamedButton>& buttons);

    // The decisions, without Windows.
    // SYSTEM_ROOTS: %SystemRoot%, %SystemDrive%\Windows, %windir% expanded
    // (a variable that is not set stays as written) and c:\windows, lower case.
    static std::vector<std::string> system_roots(
        const std::function<std::optional<std::string>(const std::string&)>& getenv);
    // A program that is neither closed nor terminated.
    static bool is_left_alone(std::string_view name, std::string_view exe, const std::vector<std::string>& roots);
    // The program file's folder in lower case, or nullopt for a bare name.
    static std::optional<std::string> program_folder(std::string_view exe);
    // The file name part of a program path.
    static std::string program_file_name(std::string_view exe);
    // Which of the buttons (names ordered left to right) is the save button.
    static std::size_t choose_save_button(std::string_view leftmost_access_key, const std::vector<std::string>& names);
    // The pause before pressing, wait_time seconds after the close request.
    static std::chrono::milliseconds pause_before_press(double wait_time);

    // Shared between the closing thread and the popup thread.
    std::atomic<bool> is_running{true};
    const ProcessId self_pid;
    std::atomic<ProcessId> current_pid{0};
    std::atomic<WindowHandle> current_main_hwnd{0};
    std::atomic<double> wait_time{0};

    // How long the closing waits for the popup thread to end. A callback stuck
    // in UI Automation on a hung application must not hold back the shutdown;
    // such a thread is joined only when the saver is destroyed.
    static constexpr std::chrono::milliseconds kPopupStopPatience{3000};

private:
    void stop_popup_monitor(std::chrono::milliseconds patience);

    std::shared_ptr<WindowsDesktop> desktop_;
    std::vector<std::string> system_roots_;
    std::mutex popup_mutex_;
    std::condition_variable popup_ended_;
    bool popup_finished_ = false; // guarded by popup_mutex_
    std::thread popup_thread_;
};

} // namespace tessivar
