// Command line, desktop detection and data locations.

#include <gmock/gmock.h>
#include "build_paths.h"
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "file_path_manager.h"
#include "support/test_env.h"
#include "app/command_line.h"
#include "app/desktop_detection.h"

using namespace tessivar;
using testing::HasSubstr;
using Outcome = CommandLineResult::Outcome;

TEST(CommandLine, OptionsAndTheirErrors)
{
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        bool socket;
        std::optional<long long> port;
        bool no_gui;
        const char* error;
    };
    const Case cases[] = {
        {{}, Outcome::Run, false, std::nullopt, false, ""},
        {{"-s", "-p", "9000", "--no-gui"}, Outcome::Run, true, 9000, true, ""},
        {{"--socket", "--port=0"}, Outcome::Run, true, 0, false, ""},
        {{"-p9001"}, Outcome::Run, false, 9001, false, ""},
        {{"--po", " 77 "}, Outcome::Run, false, 77, false, ""},       // unique prefixes, int() blanks
        {{"--no"}, Outcome::Run, false, std::nullopt, true, ""},
        {{"--port", "abc"}, Outcome::Error, false, {}, false, "argument -p/--port: invalid int value: 'abc'"},
        {{"-p", "1.5"}, Outcome::Error, false, {}, false, "argument -p/--port: invalid int value: '1.5'"},
        {{"-p"}, Outcome::Error, false, {}, false, "argument -p/--port: expected one argument"},
        {{"--bogus"}, Outcome::Error, false, {}, false, "unrecognized arguments: --bogus"},
        {{"extra"}, Outcome::Error, false, {}, false, "unrecognized arguments: extra"},
        {{"-h", "--bogus"}, Outcome::Help, false, {}, false, ""},
        // Short options combine and take "=" as the usual parsers do.
        {{"-sp", "5"}, Outcome::Run, true, 5, false, ""},
        {{"-sp5"}, Outcome::Run, true, 5, false, ""},
        {{"-p=5"}, Outcome::Run, false, 5, false, ""},
        {{"-ss"}, Outcome::Run, true, std::nullopt, false, ""},
        {{"-sh"}, Outcome::Help, false, {}, false, ""},
        {{"-hs"}, Outcome::Help, false, {}, false, ""},
        {{"-sx"}, Outcome::Error, false, {}, false, "argument -s/--socket: ignored explicit argument 'x'"},
        {{"-shx"}, Outcome::Error, false, {}, false, "argument -h/--help: ignored explicit argument 'x'"},
        {{"-s=1"}, Outcome::Error, false, {}, false, "argument -s/--socket: ignored explicit argument '1'"},
        {{"--socket=p"}, Outcome::Error, false, {}, false, "argument -s/--socket: ignored explicit argument 'p'"},
        {{"-sp"}, Outcome::Error, false, {}, false, "argument -p/--port: expected one argument"},
        {{"-ps"}, Outcome::Error, false, {}, false, "argument -p/--port: invalid int value: 's'"},
    };
    for (const auto& c : cases) {
        const auto result = parse_command_line("tessivar", c.args);
        ASSERT_EQ(result.outcome, c.outcome) << testing::PrintToString(c.args);
        if (c.outcome == Outcome::Run) {
            EXPECT_EQ(result.options.socket, c.socket);
            EXPECT_EQ(result.options.port, c.port);
            EXPECT_EQ(result.options.no_gui, c.no_gui);
        } else if (c.outcome == Outcome::Error) {
            EXPECT_THAT(result.output, testing::StartsWith("usage: tessivar [-h] [-s] [-p PORT] [--no-gui]\n"));
            EXPECT_THAT(result.output, HasSubstr(std::string("tessivar: error: ") + c.error));
        }
    }
}

TEST(CommandLine, HelpTexts)
{
    const auto result = parse_command_line("tessivar", {"--help"});
    ASSERT_EQ(result.outcome, Outcome::Help);
    EXPECT_THAT(result.output, HasSubstr("Start socket service for data access by other programs"));
    EXPECT_THAT(result.output, HasSubstr("Set socket service port (default: 8888)"));
    EXPECT_THAT(result.output, HasSubstr("Force disable GUI"));
}

namespace {

GuiProbes linux_probes()
{
    GuiProbes probes;
    probes.path_exists = [](const std::filesystem::path&) { return false; };
    probes.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    probes.windows_desktop_window = []() -> std::optional<bool> { return std::nullopt; };
    probes.trial_window = [] { return false; };
    probes.process_list = []() -> std::optional<std::string> { return std::string("  1 ?  Ss  0:01 /sbin/init\n"); };
    return probes;
}

GuiProbes with_paths(GuiProbes probes, std::vector<std::string> present)
{
    probes.path_exists = [present](const std::filesystem::path& p) {
        return std::find(present.begin(), present.end(), p.string()) != present.end();
    };
    return probes;
}

} // namespace

TEST(DesktopDetection, RulesInOrder)
{
    auto bare = linux_probes();
    EXPECT_FALSE(has_gui(bare));

    auto mac = with_paths(linux_probes(), {"/etc/vmware/version"});
    mac.is_macos = true;
    EXPECT_TRUE(has_gui(mac)) << "macOS is always desktop";

    auto esxi = with_paths(linux_probes(), {"/etc/vmware/version", "/usr/share/xsessions"});
    esxi.getenv = [](const char*) -> std::optional<std::string> { return ":0"; };
    EXPECT_FALSE(has_gui(esxi)) << "an ESXi console is headless whatever else is there";

    auto windows = linux_probes();
    windows.is_windows = true;
    windows.windows_desktop_window = []() -> std::optional<bool> { return true; };
    EXPECT_TRUE(has_gui(windows));
    windows.windows_desktop_window = []() -> std::optional<bool> { return false; };
    windows.trial_window = [] { return true; };
    EXPECT_FALSE(has_gui(windows)) << "the trial window is only for when user32 cannot be called";
    windows.windows_desktop_window = []() -> std::optional<bool> { return std::nullopt; };
    EXPECT_TRUE(has_gui(windows));

    auto display = linux_probes();
    display.getenv = [](const char* name) -> std::optional<std::string> {
        return std::string(name) == "DISPLAY" ? std::optional<std::string>(":1") : std::nullopt;
    };
    EXPECT_TRUE(has_gui(display));
    display.getenv = [](const char*) -> std::optional<std::string> { return "  "; };
    EXPECT_FALSE(has_gui(display)) << "a blank DISPLAY does not count";

    for (const char* dir : {"/usr/share/xsessions", "/usr/share/gnome", "/usr/share/xfce4", "/usr/share/mate",
                            "/usr/share/ukui"})
        EXPECT_TRUE(has_gui(with_paths(linux_probes(), {dir}))) << dir;

    for (const char* process : {"/usr/lib/Xorg :0", "WAYLAND-session", "gnome-shell", "plasmashell"}) {
        auto probes = linux_probes();
        probes.process_list = [process]() -> std::optional<std::string> { return std::string(process); };
        EXPECT_TRUE(has_gui(probes)) << process;
    }
    auto no_ps = linux_probes();
    no_ps.process_list = []() -> std::optional<std::string> { return std::nullopt; };
    EXPECT_FALSE(has_gui(no_ps));
}

TEST(DataLocations, UserDataDirUnderTheHomeIsCreated)
{
    test::TempDir home;
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const auto dir = paths::get_user_data_dir("Tessivar");
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(dir, home.path() / ".local" / "share" / "Tessivar");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(DataLocations, WithoutHomeTheHomeComesFromThePasswordDatabase)
{
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    for (const bool unset : {true, false}) {
        if (unset)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", "", 1);
        const auto home = paths::home_dir();
        ::setenv("HOME", saved.c_str(), 1);
        EXPECT_EQ(home, std::filesystem::path(user->pw_dir)) << (unset ? "HOME unset" : "HOME empty");
    }
    EXPECT_EQ(paths::home_dir(), std::filesystem::path(saved)) << "HOME, when set, wins";
}

TEST(DataLocations, DevelopmentRunUsesTheSourceTree)
{
    EXPECT_EQ(paths::get_project_root(), std::filesystem::path(TESSIVAR_SOURCE_DIR));
}
