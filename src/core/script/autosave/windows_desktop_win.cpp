// The Win32 and UI Automation side of the Windows auto-saver: one thin call
// per WindowsDesktop operation. Every handle and interface is owned by a small
// RAII holder; nothing here decides anything.

#include "script/autosave/windows_app_auto_saver.h"

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "script/autosave/ui_automation_win.h"
#include "utils/wide_text_win.h"

// The constants the header declares by hand must equal the SDK's own values, and the handle and id
// types must match HWND and DWORD in size so the reinterpret_casts here convert them both ways
// without losing bits.
static_assert(tessivar::WindowsAppAutoSaver::OBJECT_SHOW_EVENT == EVENT_OBJECT_SHOW);
static_assert(tessivar::WindowsAppAutoSaver::HOOK_OUT_OF_CONTEXT == WINEVENT_OUTOFCONTEXT);
static_assert(sizeof(tessivar::WindowHandle) == sizeof(HWND));
static_assert(sizeof(tessivar::ProcessId) == sizeof(DWORD));

namespace tessivar {
namespace {

// Builds the message from the caller's label and GetLastError, so it has to be called straight
// after the failing API call, before anything else sets the thread's last error.
[[noreturn]] void throw_last_error(const char* what)
{
    throw std::runtime_error(std::string(what) + " failed: error " + std::to_string(::GetLastError()));
}

// The inverse of reinterpret_cast<WindowHandle>(hwnd); 0 becomes a null HWND.
HWND to_hwnd(WindowHandle window)
{
    return reinterpret_cast<HWND>(window);
}

// ---- owners ------------------------------------------------------------------------

struct HandleCloser {
    // OpenProcess gives nullptr on failure, so the null check keeps CloseHandle from ever seeing
    // it.
    void operator()(HANDLE handle) const
    {
        if (handle != nullptr)
            ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Removes the show-event hook however watch_shown_windows leaves, including by an exception from
// keep_running or the message loop.
struct HookRemover {
    void operator()(HWINEVENTHOOK hook) const { ::UnhookWinEvent(hook); }
};
using UniqueHook = std::unique_ptr<std::remove_pointer_t<HWINEVENTHOOK>, HookRemover>;

struct BstrFreer {
    void operator()(BSTR text) const { ::SysFreeString(text); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFreer>;

// Holds one reference to a COM interface.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : pointer_(other.pointer_)
    {
        if (pointer_ != nullptr)
            pointer_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComPtr() { reset(); }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // For an out parameter: releases what is held and takes the new reference.
    T** put()
    {
        // Releasing first means reusing a holder as an out parameter cannot leak the reference it
        // already held.
        reset();
        return &pointer_;
    }
    void reset()
    {
        if (pointer_ != nullptr)
            std::exchange(pointer_, nullptr)->Release();
    }

private:
    T* pointer_ = nullptr;
};

// COM for this thread, for as long as the object lives.
class ComApartment {
public:
    // S_FALSE (COM already set up on this thread) counts as success and is balanced by
    // CoUninitialize too. A failure such as a thread already in another apartment model is not.
    ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment()
    {
        if (SUCCEEDED(result_))
            ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    HRESULT result_;
};

// Ownership is taken before anything else, so the BSTR is freed even when the conversion throws.
// The length comes from SysStringLen, not from a terminator.
std::string take_bstr(BSTR text)
{
    const UniqueBstr owned(text);
    if (text == nullptr)
        return {};
    return to_utf8(std::wstring_view(text, ::SysStringLen(text)));
}

void check(HRESULT result, const char* what)
{
    // The HRESULT is printed as a signed long, so E_FAIL (0x80004005) shows as -2147467259.
    if (FAILED(result))
        throw std::runtime_error(std::string(what) + " failed: HRESULT " + std::to_string(static_cast<long>(result)));
}

// ---- UI Automation ------------------------------------------------------------------

class AutomationButton final : public UiButton {
public:
    // Every getter reads the element's current properties live, and a failed read throws rather
    // than returning a default.
    explicit AutomationButton(ComPtr<uia::Element> element) : element_(std::move(element)) {}

    std::string name() override
    {
        BSTR text = nullptr;
        check(element_->get_CurrentName(&text), "CurrentName");
        return take_bstr(text);
    }

    long left_edge() override
    {
        RECT rectangle{};
        check(element_->get_CurrentBoundingRectangle(&rectangle), "CurrentBoundingRectangle");
        return rectangle.left;
    }

    std::string access_key() override
    {
        BSTR text = nullptr;
        check(element_->get_CurrentAccessKey(&text), "CurrentAccessKey");
        return take_bstr(text);
    }

    std::function<void()> invoker() override
    {
        ComPtr<IUnknown> pattern;
        // The pattern arrives as IUnknown and is narrowed to the invoke interface by
        // QueryInterface. Any failure gives an empty function, which the caller treats as a button
        // it cannot press.
        if (FAILED(element_->GetCurrentPattern(uia::kInvokePatternId, pattern.put())) || !pattern)
            return {};
        ComPtr<uia::InvokePattern> invoke;
        if (FAILED(pattern->QueryInterface(uia::kIidInvokePattern, reinterpret_cast<void**>(invoke.put()))) || !invoke)
            return {};
        // The lambda copies the holder and so adds a reference, keeping the pattern alive after
        // the button object is gone.
        return [invoke] { check(invoke->Invoke(), "Invoke"); };
    }

private:
    ComPtr<uia::Element> element_;
};

// ---- the desktop --------------------------------------------------------------------

// The show-event hook has no room for a context pointer; the handler of the
// thread that installed it is found here.
thread_local const std::function<void(std::uint32_t, WindowHandle)>* t_on_show = nullptr;

// Out-of-context events reach the thread that installed the hook, from inside its message loop, so
// the thread_local lookup finds that thread's handler. Outside a watch it is null and events are
// dropped.
void CALLBACK on_win_event(HWINEVENTHOOK, DWORD event, HWND window, LONG, LONG, DWORD, DWORD)
{
    if (t_on_show == nullptr)
        return;
    try {
        (*t_on_show)(event, reinterpret_cast<WindowHandle>(window));
    } catch (...) {
        // Nothing may unwind into the system's dispatch.
    }
}

// The LPARAM carries the vector being filled. Returning TRUE keeps the enumeration going over
// every window.
BOOL CALLBACK collect_window(HWND window, LPARAM list)
{
    reinterpret_cast<std::vector<WindowHandle>*>(list)->push_back(reinterpret_cast<WindowHandle>(window));
    return TRUE;
}

class Win32Desktop final : public WindowsDesktop {
public:
    std::vector<WindowHandle> top_level_windows() override
    {
        std::vector<WindowHandle> windows;
        ::SetLastError(0);
        // EnumWindows can return FALSE without a real error. Clearing the last error first lets
        // only a FALSE that carries an error code throw.
        if (!::EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows)) && ::GetLastError() != 0)
            throw_last_error("EnumWindows");
        return windows;
    }

    bool is_visible_window(WindowHandle window) override
    {
        return ::IsWindow(to_hwnd(window)) && ::IsWindowVisible(to_hwnd(window));
    }

    std::string window_title(WindowHandle window) override
    {
        // The reported length can be larger than the text actually copied, so the buffer gets one
        // extra slot for the terminator and is then cut to the count GetWindowTextW returns.
        const int length = ::GetWindowTextLengthW(to_hwnd(window));
        if (length <= 0)
            return {};
        std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
        const int copied = ::GetWindowTextW(to_hwnd(window), title.data(), length + 1);
        title.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
        return to_utf8(title);
    }

    ProcessId window_process(WindowHandle window) override
    {
        DWORD pid = 0;
        // A window that no longer exists gives a thread id of 0, which is treated as failure.
        if (::GetWindowThreadProcessId(to_hwnd(window), &pid) == 0)
            throw_last_error("GetWindowThreadProcessId");
        return pid;
    }

    WindowHandle foreground_window() override { return reinterpret_cast<WindowHandle>(::GetForegroundWindow()); }

    bool has_parent(WindowHandle window) override { return ::GetParent(to_hwnd(window)) != nullptr; }

    void post_close(WindowHandle window) override
    {
        if (!::PostMessageW(to_hwnd(window), WM_CLOSE, 0, 0))
            throw_last_error("PostMessage WM_CLOSE");
    }

    bool bring_to_front(WindowHandle window) override
    {
        const HWND hwnd = to_hwnd(window);
        if (!::IsWindow(hwnd))
            throw std::runtime_error("the window is gone");
        ::ShowWindow(hwnd, SW_RESTORE);
        const bool in_front = ::SetForegroundWindow(hwnd) != FALSE;
        FLASHWINFO flash{};
        flash.cbSize = sizeof flash;
        flash.hwnd = hwnd;
        flash.dwFlags = FLASHW_TIMER;
        flash.uCount = 1;
        flash.dwTimeout = 500;
        ::FlashWindowEx(&flash);
        return in_front;
    }

    std::string process_image_path(ProcessId pid) override
    {
        const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process)
            throw_last_error("OpenProcess");
        // 32768 wide characters hold the longest extended-length path. On return, size holds the
        // characters written, without the terminator, and the string is cut to that.
        std::wstring path(32768, L'\0');
        DWORD size = static_cast<DWORD>(path.size());
        if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size))
            throw_last_error("QueryFullProcessImageName");
        path.resize(size);
        return to_utf8(path);
    }

    bool process_exists(ProcessId pid) override
    {
        const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
        // Any other failure to open, such as an id whose process has ended, counts as gone.
        if (!process)
            return ::GetLastError() == ERROR_ACCESS_DENIED; // there, but not ours to look at
        // With a zero timeout, WAIT_TIMEOUT means the process object is not yet signalled, so the
        // process is still running.
        return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
    }

    void terminate_process(ProcessId pid) override
    {
        const UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
        if (!process)
            throw_last_error("OpenProcess");
        // The terminated process gets exit code 1.
        if (!::TerminateProcess(process.get(), 1))
            throw_last_error("TerminateProcess");
    }

    ProcessId current_process_id() override { return ::GetCurrentProcessId(); }

    std::optional<std::string> environment_variable(const std::string& name) override
    {
        const std::wstring wide_name = to_wide(name);
        ::SetLastError(0); // a variable set to nothing also gives 0
        // A call without a buffer returns the size needed, terminator included. For example,
        // C:\Windows gives 11, and the second call then returns 10, the length without the
        // terminator.
        const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
        if (needed == 0)
            return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
        std::wstring value(needed, L'\0');
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
        // If the variable grew between the two calls, the second call returns a size at least as
        // large as the buffer, and the value is emptied instead of read past its end.
        value.resize(length < needed ? length : 0);
        return to_utf8(value);
    }

    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    void watch_shown_windows(const std::function<bool()>& keep_running,
                             const std::function<void(std::uint32_t, WindowHandle)>& on_show) override
    {
        // COM lives as long as the watch, so the one automation object made on
        // this thread stays valid for every prompt, and is released first.
        const ComApartment com;
        // Destroyed before the apartment, since it is declared after it, so the automation object
        // is released while COM is still initialized. The hook holder is declared later and goes
        // first.
        struct Reset {
            Win32Desktop& desktop;
            ~Reset()
            {
                desktop.automation_.reset();
                t_on_show = nullptr;
            }
        } reset{*this};
        // Points at the caller's argument, which outlives the loop below, and is cleared by Reset
        // on every way out.
        t_on_show = &on_show;

        // Process and thread ids of 0 watch every process and thread. No module is passed because
        // the callback runs out of context, in this process.
        const UniqueHook hook(::SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, on_win_event, 0, 0,
                                                WINEVENT_OUTOFCONTEXT));
        if (!hook)
            throw std::runtime_error("\u8bbe\u7f6e\u4e8b\u4ef6\u94a9\u5b50\u5931\u8d25: " + // 设置事件钩子失败
                                     std::to_string(::GetLastError()));
        // Hook callbacks are delivered only while this thread pumps messages, so keep_running is
        // polled about every 10 ms between drains of the queue.
        while (keep_running()) {
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
            ::Sleep(10);
        }
    }

    std::vector<std::unique_ptr<UiButton>> find_buttons(WindowHandle window) override
    {
        std::vector<std::unique_ptr<UiButton>> buttons;
        uia::Automation* automation = this->automation();
        ComPtr<uia::Element> element;
        // A window without an automation element gives an empty list; from here on, failures
        // throw.
        if (FAILED(automation->ElementFromHandle(to_hwnd(window), element.put())) || !element)
            return buttons;

        VARIANT button_type;
        ::VariantInit(&button_type);
        // A VT_I4 holds no resource, so the VARIANT needs no clearing. The condition matches
        // elements whose control type equals the button type id.
        button_type.vt = VT_I4;
        button_type.lVal = uia::kButtonControlTypeId;
        ComPtr<uia::Condition> is_button;
        check(automation->CreatePropertyCondition(uia::kControlTypePropertyId, button_type, is_button.put()),
              "CreatePropertyCondition");

        ComPtr<uia::ElementArray> found;
        check(element->FindAll(uia::kTreeScopeDescendants, is_button.get(), found.put()), "FindAll");
        if (!found)
            return buttons;
        int length = 0;
        check(found->get_Length(&length), "Length");
        for (int i = 0; i < length; ++i) {
            ComPtr<uia::Element> button;
            check(found->GetElement(i, button.put()), "GetElement");
            // Null entries in the array are skipped rather than wrapped.
            if (button)
                buttons.push_back(std::make_unique<AutomationButton>(std::move(button)));
        }
        return buttons;
    }

private:
    // Made on first use, on the popup thread, and used only there.
    uia::Automation* automation()
    {
        if (!automation_) {
            // The second class is tried only when the first attempt failed or gave nothing. check
            // then judges whichever attempt ran last.
            HRESULT result = ::CoCreateInstance(uia::kClsidCUIAutomation, nullptr, CLSCTX_SERVER,
                                                uia::kIidIUIAutomation, reinterpret_cast<void**>(automation_.put()));
            if (FAILED(result) || !automation_)
                result = ::CoCreateInstance(uia::kClsidFallback, nullptr, CLSCTX_SERVER, uia::kIidIUIAutomation,
                                            reinterpret_cast<void**>(automation_.put()));
            check(result, "CoCreateInstance(CUIAutomation)");
            if (!automation_)
                throw std::runtime_error("no UI Automation object");
        }
        return automation_.get();
    }

    ComPtr<uia::Automation> automation_;
};

} // namespace

std::unique_ptr<WindowsDesktop> make_windows_desktop()
{
    // Each call makes a new desktop, whose automation object starts empty and is created on its
    // first find_buttons.
    return std::make_unique<Win32Desktop>();
}

} // namespace tessivar
