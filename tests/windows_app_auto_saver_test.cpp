// The Windows auto-saver's decisions and its whole procedure, run against a
// desktop played in memory (tests/fakes/fake_windows_desktop.h) on a virtual
// clock. Nothing here touches a real window or process.

#include "script/autosave/windows_app_auto_saver.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <future>

#include <gtest/gtest.h>

#include "fakes/fake_windows_desktop.h"

namespace tessivar {
namespace {

using ::testing::ElementsAre;
using test::FakeWindowsDesktop;
using Window = FakeWindowsDesktop::Window;
using Button = FakeWindowsDesktop::Button;
using OnClose = FakeWindowsDesktop::OnClose;
using Record = WindowsAppAutoSaver::ProcessRecord;

// These build the event names the fake desktop records, so a test can find when a window was
// closed, brought to the front or shown.
std::string close_of(WindowHandle window) { return "close " + std::to_string(window); }
std::string front_of(WindowHandle window) { return "front " + std::to_string(window); }
std::string shown(WindowHandle window) { return "shown " + std::to_string(window); }

// ---- decisions --------------------------------------------------------------------------

TEST(WindowsAutoSaverRules, SystemRootsComeFromTheEnvironment)
{
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::vector<std::string> roots;
    };
    // Each root is lower-cased, and the last one is "c:\windows" in every case. A variable that is
    // not set keeps its "%name%" form. A variable set to an empty string drops its root entirely,
    // as in the fourth case, where only the SystemDrive-based root, "%windir%" and the fixed root
    // remain.
    const Case cases[] = {
        {{{"SystemRoot", "C:\\WINDOWS"}, {"SystemDrive", "C:"}, {"windir", "C:\\Windows"}},
         {"c:\\windows", "c:\\windows", "c:\\windows", "c:\\windows"}},
        {{{"SystemRoot", "D:\\WinNT"}, {"SystemDrive", "D:"}, {"windir", "D:\\WinNT"}},
         {"d:\\winnt", "d:\\windows", "d:\\winnt", "c:\\windows"}},
        // Variables that are not set stay as written.
        {{}, {"%systemroot%", "%systemdrive%\\windows", "%windir%", "c:\\windows"}},
        // One set to nothing would make every path begin with it.
        {{{"SystemRoot", ""}, {"SystemDrive", "E:"}}, {"e:\\windows", "%windir%", "c:\\windows"}},
    };
    for (const auto& c : cases) {
        // This stands in for the real environment and reports a missing name as nullopt, so the
        // unset and empty cases stay distinct.
        const auto getenv = [&](const std::string& name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(WindowsAppAutoSaver::system_roots(getenv), c.roots);
    }
}

TEST(WindowsAutoSaverRules, ProgramsLeftAlone)
{
    const std::vector<std::string> roots = {"d:\\winnt", "c:\\windows"};
    struct Case {
        const char* exe; // lower case, as the search hands it over
        bool left_alone;
    };
    // A program is left alone either for its file name (chrome, code, windowsterminal, notepad,
    // even outside Windows) or for lying under one of the roots. "notepad++.exe" and
    // "mychrome.exe" show that the name must match exactly.
    const Case cases[] = {
        {"c:\\program files\\google\\chrome\\application\\chrome.exe", true},
        {"c:\\users\\ann\\appdata\\local\\programs\\microsoft vs code\\code.exe", true},
        {"c:\\program files\\windowsapps\\microsoft.windowsterminal\\windowsterminal.exe", true},
        {"c:\\tools\\notepad.exe", true}, // a core system name, wherever it lies
        {"c:\\windows\\system32\\mspaint.exe", true},
        {"d:\\winnt\\regedit.exe", true},
        {"c:\\program files\\libreoffice\\program\\soffice.bin", false},
        {"c:\\program files\\notepad++\\notepad++.exe", false},
        {"c:\\tools\\mychrome.exe", false},
    };
    for (const auto& c : cases) {
        const std::string name = WindowsAppAutoSaver::program_file_name(c.exe);
        EXPECT_EQ(WindowsAppAutoSaver::is_left_alone(name, c.exe, roots), c.left_alone) << c.exe;
    }
}

TEST(WindowsAutoSaverRules, SaveButtonChoice)
{
    struct Case {
        const char* access_key; // of the leftmost button
        std::vector<std::string> names; // left to right
        std::size_t chosen;
    };
    // The access key of the leftmost button wins first, but only as an exact "S" or "Y". After
    // that, a caption matching a save word exactly (case-sensitive, as the lower-case row shows)
    // is chosen. Failing both, index 0 is the answer.
    const Case cases[] = {
        {"", {"Save", "Don't Save", "Cancel"}, 0},
        {"", {"Cancel", "\u4fdd\u5b58(S)"}, 1},          // 保存(S)
        {"", {"\u53d6\u6d88", "\u4fdd\u5b58"}, 1},        // 取消 / 保存
        {"", {"\u53d6\u6d88", "\u5132\u5b58"}, 1},        // 取消 / 儲存
        {"", {"No", "Yes"}, 1},
        {"S", {"Discard", "Keep"}, 0},                   // the access key decides
        {"Y", {"Continue", "Save"}, 0},
        {"Alt+S", {"Cancel", "Save"}, 1},                // only an exact "S" or "Y" counts
        {"s", {"cancel", "save"}, 0},                    // captions match case-sensitively
        {"", {"OK", "Cancel"}, 0},                       // nothing matches: the leftmost
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowsAppAutoSaver::choose_save_button(c.access_key, c.names), c.chosen)
            << ::testing::PrintToString(c.names) << " access key " << c.access_key;
}

TEST(WindowsAutoSaverRules, PauseBeforePressingOnlyUnderFiveSeconds)
{
    // The threshold is strict: 4.99 s still pauses 3000 ms, while 5.0 s and above do not pause at
    // all.
    const std::pair<double, long long> cases[] = {{0.0, 3000}, {0.9, 3000}, {4.8, 3000}, {4.99, 3000},
                                                  {5.0, 0},    {5.1, 0},    {8.1, 0}};
    for (const auto& [wait_time, pause_ms] : cases)
        EXPECT_EQ(WindowsAppAutoSaver::pause_before_press(wait_time).count(), pause_ms) << wait_time;
}

TEST(WindowsAutoSaverRules, ProgramFolderIsTheLowerCasePathWithoutTheFileName)
{
    // Only the file name is dropped and the rest is lower-cased. The slash style is kept as
    // written, and a bare name with no separator gives nullopt.
    EXPECT_EQ(WindowsAppAutoSaver::program_folder("C:\\Apps\\Editor\\Editor.EXE"), "c:\\apps\\editor");
    EXPECT_EQ(WindowsAppAutoSaver::program_folder("c:/apps/editor/helper.exe"), "c:/apps/editor");
    EXPECT_EQ(WindowsAppAutoSaver::program_folder("editor.exe"), std::nullopt);
}

// ---- the procedure on a played desktop ----------------------------------------------

constexpr ProcessId kSelf = 4242;

// The shared desktop is handed to every saver the fixture makes, so tests inspect its events,
// clock and processes after a run.
struct WindowsAutoSaverTest : ::testing::Test {
    std::shared_ptr<FakeWindowsDesktop> desktop = std::make_shared<FakeWindowsDesktop>();

    void SetUp() override
    {
        desktop->set_environment("SystemRoot", "C:\\WINDOWS");
        desktop->set_environment("SystemDrive", "C:");
        desktop->set_environment("windir", "C:\\WINDOWS");
        // The saver's own process and its window 1 are present in every test. No test expects a
        // close of window 1.
        desktop->set_self_pid(kSelf);
        desktop->add_process(kSelf, "C:\\Program Files\\Tessivar\\tessivar.exe");
        desktop->add_window({.handle = 1, .pid = kSelf, .title = "Tessivar"});
    }

    // A browser and a program of the Windows folder, which are never touched.
    void add_programs_left_alone()
    {
        desktop->add_process(300, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
        desktop->add_window({.handle = 30, .pid = 300, .title = "News - Google Chrome", .on_close = OnClose::Ignore});
        desktop->add_process(310, "C:\\Windows\\System32\\mspaint.exe");
        desktop->add_window({.handle = 31, .pid = 310, .title = "Untitled - Paint", .on_close = OnClose::Ignore});
    }

    // An editor whose close request brings up Save / Don't Save / Cancel.
    void add_editor(ProcessId pid, WindowHandle window, long long prompt_delay_ms = 1000)
    {
        desktop->add_process(pid, "C:\\Program Files\\Editor\\editor.exe");
        // The prompt's handle is the window's plus one. By default it appears 1000 ms after the
        // close request, which is under the 5 s threshold.
        desktop->add_window({.handle = window,
                             .pid = pid,
                             .title = "notes.txt - Editor",
                             .on_close = OnClose::ShowPrompt,
                             .prompt = window + 1,
                             .prompt_delay_ms = prompt_delay_ms});
        // Save and Don't Save carry the editor's pid and Cancel none. In the tests below, pressing
        // Save leaves the editor ended with no terminate event.
        desktop->add_prompt({.handle = window + 1,
                             .pid = pid,
                             .title = "Editor",
                             .buttons = {Button{"Save", 100, "", true, pid}, Button{"Don't Save", 180, "", true, pid},
                                         Button{"Cancel", 260}}});
    }

    std::unique_ptr<WindowsAppAutoSaver> saver() { return std::make_unique<WindowsAppAutoSaver>(desktop); }
};

TEST_F(WindowsAutoSaverTest, NothingToCloseSearchesOnceAndEndsThePopupThread)
{
    add_programs_left_alone();
    desktop->add_process(320, "C:\\Apps\\tray.exe");
    // Neither window counts: one is invisible, and the other's title is only spaces, including an
    // ideographic space.
    desktop->add_window({.handle = 32, .pid = 320, .title = "Tray", .visible = false});
    desktop->add_window({.handle = 33, .pid = 320, .title = " \u3000 "});

    saver()->close_and_save_app();

    // With nothing to close, only the hook's setup and teardown happen. The virtual clock stays at
    // 0.
    EXPECT_THAT(desktop->event_names(), ElementsAre("hooked", "unhooked"));
    EXPECT_EQ(desktop->now_ms(), 0) << "no closing pass, no waiting";
    EXPECT_TRUE(desktop->watch_ended());
}

TEST_F(WindowsAutoSaverTest, SearchKeepsOneMainWindowPerProgramAndClosesStrayDialogs)
{
    desktop->add_process(10, "C:\\Apps\\A\\a.exe");
    desktop->add_process(20, "C:\\Program Files\\Google\\Chrome\\Application\\CHROME.EXE");
    desktop->add_process(30, "C:\\WINDOWS\\system32\\mspaint.exe");
    desktop->add_process(40, "C:\\Apps\\Secret\\s.exe", /*path_readable=*/false);
    desktop->add_process(50, "D:\\Games\\B.exe");
    desktop->add_process(60, "C:\\Apps\\C\\c.exe");
    desktop->add_process(70, "C:\\Tools\\notepad.exe");

    // Each process is here to exercise one rule: hidden or blank-titled windows are skipped,
    // chrome is left alone by name despite upper case, and mspaint is skipped for lying under
    // C:\WINDOWS. Process 40's path cannot be read, parented windows are dialogs, and " C " is
    // trimmed. The foreground window 0x19 replaces "A main" as A's representative.
    desktop->add_window({.handle = 0x10, .pid = 10, .title = "hidden", .visible = false});
    desktop->add_window({.handle = 0x11, .pid = 10, .title = "   "});
    desktop->add_window({.handle = 0x12, .pid = 10, .title = "A main"});
    desktop->add_window({.handle = 0x13, .pid = 10, .title = "A second"});
    desktop->add_window({.handle = 0x14, .pid = 20, .title = "Chrome"});
    desktop->add_window({.handle = 0x15, .pid = 30, .title = "Paint"});
    desktop->add_window({.handle = 0x16, .pid = 40, .title = "Secret"});
    desktop->add_window({.handle = 0x17, .pid = 50, .title = "B: Save changes?", .has_parent = true});
    desktop->add_window({.handle = 0x18, .pid = 60, .title = " C "});
    desktop->add_window({.handle = 0x19, .pid = 10, .title = "A foreground"});
    desktop->add_window({.handle = 0x1a, .pid = 10, .title = "A dialog", .has_parent = true});
    desktop->add_window({.handle = 0x1b, .pid = 70, .title = "Notepad"});
    desktop->set_foreground(0x19);

    // Only 10 and 60 survive, in the order their first window was met. The exe is stored
    // lower-cased, with the file name split off into name.
    const auto records = saver()->get_need_close_processes();

    ASSERT_EQ(records.size(), 2u);
    // A keeps its place but is represented by its foreground window.
    EXPECT_EQ(records[0].pid, 10u);
    EXPECT_EQ(records[0].main_hwnd, 0x19u);
    EXPECT_EQ(records[0].title, "A foreground");
    EXPECT_EQ(records[0].name, "a.exe");
    EXPECT_EQ(records[0].exe, "c:\\apps\\a\\a.exe");
    EXPECT_EQ(records[1].pid, 60u);
    EXPECT_EQ(records[1].title, "C");
    // The open dialog of B (not yet recorded) got WM_CLOSE; A's dialog, coming
    // after A was recorded and not in the foreground, was left as it is.
    EXPECT_THAT(desktop->event_names(), ElementsAre(close_of(0x17)));
}

TEST_F(WindowsAutoSaverTest, EditorPromptIsAnsweredWithSaveThreeSecondsLaterThenTheNextApplicationIsTaken)
{
    add_programs_left_alone();
    add_editor(100, 0x100);
    desktop->add_process(200, "C:\\Tools\\Viewer\\viewer.exe");
    desktop->add_window({.handle = 0x200, .pid = 200, .title = "Viewer"});

    saver()->close_and_save_app();

    const auto t = [&](const std::string& what) { return desktop->time_of(what); };
    // Timeline for the editor: it is brought to front, and the close request follows 1000 ms
    // later. The prompt is shown 1000 ms after that, and Save is pressed 3000 ms after the prompt
    // appears, because the prompt came under 5 s after the request.
    EXPECT_EQ(t(close_of(0x100)) - t(front_of(0x100)), 1000) << "one second between bringing to front and closing";
    ASSERT_GE(t(shown(0x101)), 0);
    EXPECT_EQ(t("press Save"), t(shown(0x101)) + 3000) << "Save waits 3 s, the prompt came under 5 s after the request";
    EXPECT_FALSE(desktop->alive(100));
    // Applications are taken one after another: the viewer is only brought to front after the
    // editor's prompt was answered.
    EXPECT_GT(t(front_of(0x200)), t("press Save"));
    EXPECT_FALSE(desktop->alive(200));
    EXPECT_EQ(desktop->count("press Don't Save"), 0);
    EXPECT_EQ(desktop->count("press Cancel"), 0);
    // Nobody needed terminating; the browser and the Windows program were never touched.
    for (const auto& event : desktop->event_names())
        EXPECT_EQ(event.rfind("terminate", 0), std::string::npos) << event;
    EXPECT_TRUE(desktop->alive(300));
    EXPECT_TRUE(desktop->alive(310));
    EXPECT_EQ(desktop->count(front_of(30)) + desktop->count(close_of(30)) + desktop->count(close_of(31)), 0);
    EXPECT_TRUE(desktop->watch_ended());
}

TEST_F(WindowsAutoSaverTest, PromptAppearingAfterFiveSecondsIsAnsweredAtOnce)
{
    add_editor(100, 0x100, /*prompt_delay_ms=*/6000);
    saver()->close_and_save_app();
    ASSERT_GE(desktop->time_of(shown(0x101)), 0);
    EXPECT_EQ(desktop->time_of("press Save"), desktop->time_of(shown(0x101)));
    EXPECT_EQ(desktop->count("pause 3000"), 0);
    EXPECT_FALSE(desktop->alive(100));
}

TEST_F(WindowsAutoSaverTest, UnansweredApplicationIsAskedThreeTimesThenTerminated)
{
    add_programs_left_alone();
    // Its prompt has six named buttons: not taken for a save prompt.
    desktop->add_process(100, "C:\\Apps\\Form\\form.exe");
    desktop->add_window({.handle = 0x100, .pid = 100, .title = "Form", .on_close = OnClose::ShowPrompt, .prompt = 0x101});
    // Each button gets a left edge 80 apart in the order listed. All six carry pid 100, yet none
    // is pressed, because six named buttons rule the window out.
    std::vector<Button> six;
    for (const char* name : {"Save", "Save As", "Don't Save", "Help", "Retry", "Cancel"})
        six.push_back(Button{name, static_cast<long>(six.size() * 80), "", true, 100});
    desktop->add_prompt({.handle = 0x101, .pid = 100, .title = "Form", .buttons = six});

    saver()->close_and_save_app();

    const auto events = desktop->events();
    std::vector<long long> fronts;
    for (const auto& event : events) {
        if (event.what == front_of(0x100))
            fronts.push_back(event.at_ms);
        EXPECT_EQ(event.what.rfind("press", 0), std::string::npos) << "pressed in a six-button window";
    }
    ASSERT_EQ(fronts.size(), 3u);
    // A pass over one application that never ends: 1 s, 27 waits of 0.3 s, 0.5 s.
    EXPECT_EQ(fronts[1] - fronts[0], 9600);
    EXPECT_EQ(fronts[2] - fronts[1], 9600);
    EXPECT_EQ(desktop->count(close_of(0x100)), 3);
    // After the third unanswered pass, the process is terminated exactly once, and only after that
    // last pass began.
    EXPECT_EQ(desktop->count("terminate 100"), 1);
    EXPECT_GT(desktop->time_of("terminate 100"), fronts[2]);
    EXPECT_FALSE(desktop->alive(100));
    EXPECT_TRUE(desktop->alive(300));
    EXPECT_TRUE(desktop->alive(310));
    EXPECT_EQ(desktop->count("terminate 300") + desktop->count("terminate 310"), 0);
}

TEST_F(WindowsAutoSaverTest, ACallbackStuckOnAHungApplicationDoesNotHoldBackTheEnd)
{
    add_editor(200, 20);
    // From here, button searches block until released. This simulates a UI Automation callback
    // stuck on a hung application.
    desktop->hang_button_searches();
    auto closing_saver = saver();
    auto closing = std::async(std::launch::async, [&] { closing_saver->close_and_save_app(); });

    // The 60 s is wall-clock time, since std::async runs for real. Closing must return while the
    // search is still blocked.
    const auto status = closing.wait_for(std::chrono::seconds(60));
    const bool popup_thread_ended = desktop->watch_ended();
    // The popup thread's state is read before the release, so it shows the closing finished with
    // the callback still stuck.
    desktop->release_button_searches(); // lets a joining closing end, too
    ASSERT_EQ(status, std::future_status::ready) << "the closing waited for the stuck callback";
    EXPECT_GE(desktop->count("stuck"), 1);
    EXPECT_FALSE(popup_thread_ended) << "the closing ended while the callback was still stuck";
    EXPECT_FALSE(desktop->alive(200)) << "the unanswered editor is still terminated";

    // Destroying the saver joins the popup thread, which can only end now that the searches are
    // released.
    closing_saver.reset(); // the destructor joins the released thread
    EXPECT_TRUE(desktop->watch_ended());
}

TEST_F(WindowsAutoSaverTest, OnlyPromptsFromTheClosingProgramsFolderArePressed)
{
    struct Case {
        const char* helper; // the program that shows the prompt
        bool pressed;
    };
    const Case cases[] = {
        {"C:\\Apps\\Editor\\save-helper.exe", true},
        {"c:\\APPS\\editor\\Save-Helper.EXE", true},
        {"C:\\Apps\\Editor\\bin\\save-helper.exe", false},
        {"C:\\Other\\save-helper.exe", false},
    };
    // Each case uses a fresh desktop, so counts from one helper do not add to the next. A prompt
    // owned by another process is pressed only when that process's folder, compared in lower case,
    // equals the closing program's folder exactly. A subfolder or another folder leads to
    // termination instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.helper);
        auto fresh = std::make_shared<FakeWindowsDesktop>();
        fresh->set_self_pid(kSelf);
        fresh->add_process(100, "C:\\Apps\\Editor\\editor.exe");
        fresh->add_process(101, c.helper);
        fresh->add_window({.handle = 0x100, .pid = 100, .title = "Editor", .on_close = OnClose::ShowPrompt, .prompt = 0x101});
        fresh->add_prompt({.handle = 0x101, .pid = 101, .title = "Save?", .buttons = {Button{"Save", 0, "", true, 100}}});
        WindowsAppAutoSaver(fresh).close_and_save_app();
        EXPECT_EQ(fresh->count("press Save"), c.pressed ? 1 : 0);
        EXPECT_EQ(fresh->count("terminate 100"), c.pressed ? 0 : 1);
    }
}

TEST_F(WindowsAutoSaverTest, RefusedForegroundChangeStillSendsTheCloseRequest)
{
    // Even when bringing to front fails, the close request is sent, and the prompt is still
    // answered.
    desktop->refuse_foreground_changes();
    add_editor(100, 0x100);
    saver()->close_and_save_app();
    EXPECT_EQ(desktop->count(close_of(0x100)), 1);
    EXPECT_EQ(desktop->count("press Save"), 1);
    EXPECT_EQ(desktop->count("terminate 100"), 0);
}

TEST_F(WindowsAutoSaverTest, ApplicationGoneBeforeItsTurnIsPassedOver)
{
    // Closing the launcher also ends the game it started.
    desktop->add_process(100, "C:\\Apps\\Launcher\\launcher.exe");
    desktop->add_process(200, "C:\\Apps\\Game\\game.exe");
    // also_ends makes closing the launcher end process 200 too. The saver must then skip the game
    // rather than bring to front or close a window whose process is gone.
    desktop->add_window({.handle = 0x100, .pid = 100, .title = "Launcher", .also_ends = 200});
    desktop->add_window({.handle = 0x200, .pid = 200, .title = "Game"});
    saver()->close_and_save_app();
    EXPECT_EQ(desktop->count(front_of(0x200)), 0);
    EXPECT_EQ(desktop->count(close_of(0x200)), 0);
    EXPECT_FALSE(desktop->alive(200));
    EXPECT_TRUE(desktop->watch_ended());
}

TEST_F(WindowsAutoSaverTest, WithoutTheHookApplicationsAreStillClosedButPromptsGoUnanswered)
{
    // With the hook failing, plain windows still close on their own. A prompt can no longer be
    // pressed, though, so the editor is terminated after its passes.
    desktop->fail_hook();
    desktop->add_process(200, "C:\\Tools\\Viewer\\viewer.exe");
    desktop->add_window({.handle = 0x200, .pid = 200, .title = "Viewer"});
    add_editor(100, 0x100);
    saver()->close_and_save_app();
    EXPECT_FALSE(desktop->alive(200));
    EXPECT_EQ(desktop->count("terminate 200"), 0);
    EXPECT_EQ(desktop->count("press Save"), 0);
    EXPECT_EQ(desktop->count("terminate 100"), 1);
}

// ---- looking at one window -------------------------------------------------------------

struct SaveDialogTest : WindowsAutoSaverTest {
    std::unique_ptr<WindowsAppAutoSaver> auto_saver;

    void SetUp() override
    {
        WindowsAutoSaverTest::SetUp();
        // These tests call is_save_dialog_and_click_button directly, so no popup thread is needed.
        desktop->without_popup_thread();
        desktop->add_process(100, "C:\\Apps\\Editor\\editor.exe");
        auto_saver = saver();
    }

    // Every call adds the window as 0x500, so each test calls this once. wait_time stands for the
    // seconds since the close request and decides the 3000 ms pause.
    bool look_at(std::vector<Button> buttons, double wait_time = 6.0)
    {
        desktop->add_window({.handle = 0x500, .pid = 100, .title = "Prompt", .buttons = std::move(buttons)});
        auto_saver->wait_time = wait_time;
        return auto_saver->is_save_dialog_and_click_button(0x500);
    }

    std::vector<std::string> presses() const
    {
        // Only presses, pauses and sleeps are kept, so a test can check both whether a button was
        // pressed and whether a wait came before it.
        std::vector<std::string> found;
        for (const auto& event : desktop->event_names()) {
            if (event.rfind("press ", 0) == 0 || event.rfind("pause ", 0) == 0 || event.rfind("sleep", 0) == 0)
                found.push_back(event);
        }
        return found;
    }
};

TEST_F(SaveDialogTest, ButtonsAreOrderedByTheirLeftEdge)
{
    // The buttons are given right to left; sorting by left edge makes Save the leftmost, matched
    // by its caption.
    EXPECT_TRUE(look_at({Button{"Cancel", 300}, Button{"Don't Save", 200}, Button{"Save", 100}}));
    EXPECT_THAT(presses(), ElementsAre("press Save"));
}

TEST_F(SaveDialogTest, EqualLeftEdgesKeepTheOrderFound)
{
    // Apply is found first, so it is the leftmost, and its access key decides.
    EXPECT_TRUE(look_at({Button{"Apply", 50, "S"}, Button{"Close", 50}}));
    // Apply and Close share a left edge. Apply, found first, stays leftmost, and its access key
    // "S" makes it the choice over Close.
    EXPECT_THAT(presses(), ElementsAre("press Apply"));
}

TEST_F(SaveDialogTest, UnnamedButtonsDoNotCountTowardsTheLimit)
{
    // Seven buttons, but the empty and whitespace-only ones are not counted. That leaves five
    // named buttons, under the limit, so Save is pressed.
    EXPECT_TRUE(look_at({Button{"", 0}, Button{" \t", 5}, Button{"Save", 10}, Button{"Don't Save", 20},
                         Button{"Cancel", 30}, Button{"Help", 40}, Button{"More", 50}}));
    EXPECT_THAT(presses(), ElementsAre("press Save"));
}

TEST_F(SaveDialogTest, SixNamedButtonsAreNeverPressed)
{
    EXPECT_FALSE(look_at({Button{"Save", 0}, Button{"Save As", 10}, Button{"Don't Save", 20}, Button{"Retry", 30},
                          Button{"Help", 40}, Button{"Cancel", 50}}));
    EXPECT_TRUE(presses().empty());
}

TEST_F(SaveDialogTest, WindowWithoutButtonsOrWithoutInvokePatternIsLeftAlone)
{
    EXPECT_FALSE(look_at({}));
    // The fourth Button field set to false means the button cannot be invoked. Such a window, like
    // one with no buttons or a handle that does not exist, returns false.
    desktop->add_window({.handle = 0x501, .pid = 100, .title = "Prompt", .buttons = {Button{"Save", 0, "", false}}});
    EXPECT_FALSE(auto_saver->is_save_dialog_and_click_button(0x501));
    EXPECT_FALSE(auto_saver->is_save_dialog_and_click_button(0x9999)) << "a window that is gone";
    EXPECT_TRUE(presses().empty());
}

TEST_F(SaveDialogTest, PressWaitsThreeSecondsOnlyUnderFiveSecondsAfterTheCloseRequest)
{
    // At 4.8 s the 3000 ms pause comes before the press; at 5.1 s in the next test there is none.
    EXPECT_TRUE(look_at({Button{"Save", 0}}, 4.8));
    EXPECT_THAT(presses(), ElementsAre("pause 3000", "press Save"));
}

TEST_F(SaveDialogTest, PressAfterFiveSecondsDoesNotWait)
{
    EXPECT_TRUE(look_at({Button{"Save", 0}}, 5.1));
    EXPECT_THAT(presses(), ElementsAre("press Save"));
}

} // namespace
} // namespace tessivar
