// The Win32 side itself, in the Windows build only: run under wine in a
// private prefix, so the windows and credentials it sees are that prefix's
// alone, never anything of the machine's own desktop.

#include <windows.h>
#include <wincred.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "script/autosave/app_auto_saver.h"
#include "script/autosave/windows_app_auto_saver.h"
#include "utils/credential_store.h"
#include "utils/wide_text_win.h"

namespace tessivar {
namespace {

TEST(Win32Text, Utf8AndUtf16RoundTrip)
{
    // The last character lies outside the Basic Multilingual Plane, so it becomes a surrogate pair
    // in UTF-16 and checks that both conversions keep pairs whole.
    const std::string text = "\u4fdd\u5b58(S) p\u00e4ss \U0001F600";
    EXPECT_EQ(to_utf8(to_wide(text)), text);
    EXPECT_EQ(to_wide("Save"), L"Save");
    EXPECT_EQ(to_wide(""), L"");
    EXPECT_EQ(to_utf8(L"\u5132\u5b58"), "\u5132\u5b58");
}

TEST(Win32Desktop, ProcessesAndEnvironment)
{
    const auto desktop = make_windows_desktop();
    EXPECT_EQ(desktop->current_process_id(), ::GetCurrentProcessId());
    EXPECT_TRUE(desktop->process_exists(desktop->current_process_id()));
    // The test expects no process under this id.
    EXPECT_FALSE(desktop->process_exists(0x7ffffff0));
    const std::string self = desktop->process_image_path(desktop->current_process_id());
    EXPECT_NE(self.find(".exe"), std::string::npos) << self;
    EXPECT_THROW(desktop->process_image_path(0x7ffffff0), std::runtime_error);

    const auto root = desktop->environment_variable("SystemRoot");
    ASSERT_TRUE(root.has_value());
    EXPECT_NE(root->find(":\\"), std::string::npos) << *root;
    EXPECT_EQ(desktop->environment_variable("TESSIVAR_NOT_SET"), std::nullopt);
    ::SetEnvironmentVariableW(L"TESSIVAR_EMPTY", L"");
    EXPECT_EQ(desktop->environment_variable("TESSIVAR_EMPTY"), "");

    // The roots the auto-saver derives from this environment cover the
    // system's own Windows folder.
    const auto roots = WindowsAppAutoSaver::system_roots(
        [&](const std::string& name) { return desktop->environment_variable(name); });
    // The first root joined with "\\system32" names a program in the Windows folder, which the
    // auto-saver must leave alone.
    EXPECT_TRUE(WindowsAppAutoSaver::is_left_alone("x.exe", roots.front() + "\\system32\\x.exe", roots));
}

TEST(Win32Desktop, WindowQueriesOnAGoneWindowFailCleanly)
{
    const auto desktop = make_windows_desktop();
    EXPECT_NO_THROW(desktop->top_level_windows());
    // The test expects this handle to name no window: visibility reads false, and every call that
    // acts on the window throws.
    const WindowHandle gone = 0x7ffff0;
    EXPECT_FALSE(desktop->is_visible_window(gone));
    EXPECT_THROW(desktop->window_process(gone), std::runtime_error);
    EXPECT_THROW(desktop->post_close(gone), std::runtime_error);
    EXPECT_THROW(desktop->bring_to_front(gone), std::runtime_error);
}

TEST(Win32Desktop, ShowEventWatchPumpsUntilToldToStop)
{
    const auto desktop = make_windows_desktop();
    std::atomic<int> polls{0};
    bool hook_refused = false;
    std::thread popup([&] {
        try {
            // ++polls < 20 is true on calls 1 to 19 and false on the 20th, so a watch that stops
            // as soon as it is told leaves polls at exactly 20.
            desktop->watch_shown_windows([&] { return ++polls < 20; }, [](std::uint32_t, WindowHandle) {});
        } catch (const std::runtime_error& error) {
            // A refused hook is accepted only when the error message starts with the fixed prefix;
            // polls is then set to -1 so it cannot pass as 20.
            hook_refused = std::string(error.what()).rfind("\u8bbe\u7f6e\u4e8b\u4ef6\u94a9\u5b50\u5931\u8d25: ", 0) == 0;
            polls = -1;
        }
    });
    popup.join();
    EXPECT_TRUE(polls == 20 || hook_refused) << polls;
}

TEST(Win32Desktop, WholeProcedureWithNothingOpenEndsAtOnce)
{
    // The prefix has no application windows of its own: one search, done.
    const auto saver = make_platform_app_auto_saver();
    ASSERT_NE(saver, nullptr);
    // Passes only by returning: with no application windows to close, the whole procedure must not
    // hang.
    saver->close_and_save_app();
}

TEST(CredentialManager, RoundTripReplaceAndRemove)
{
    auto store = make_system_credential_store();
    ASSERT_NE(store, nullptr);
    const std::string entry = "snmp/\u8bbe\u5907/auth_key";
    // The entry name holds non-ASCII text and must be absent before the test writes it.
    EXPECT_EQ(store->read(entry), std::nullopt);
    store->write(entry, "p\u00e4ss \u5bc6\u7801");
    EXPECT_EQ(store->read(entry), "p\u00e4ss \u5bc6\u7801");
    // A second write to the same entry replaces its secret.
    store->write(entry, "second");
    EXPECT_EQ(store->read(entry), "second");
    store->write(credential_entry::kMailPassword, "mail");
    store->remove(entry);
    // Removing an entry that is already gone must not throw, and removing one entry leaves the
    // mail password in place.
    store->remove(entry);
    EXPECT_EQ(store->read(entry), std::nullopt);
    EXPECT_EQ(store->read(credential_entry::kMailPassword), "mail");
    // One byte more than the Credential Manager's maximum secret size is refused with
    // invalid_argument.
    EXPECT_THROW(store->write("too/long", std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x')), std::invalid_argument);
}

} // namespace
} // namespace tessivar
