// The real program as a child process: a headless run maps no Qt library, a
// desktop that cannot reach its display goes on headless, and the tray's exit
// entry ends the desktop with status 0 after the stop sequence.

#include <fstream>
#include <sstream>
#include <string>

#include <csignal>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_env.h"

using namespace tessivar;

namespace {

// Reads the Linux list of files mapped into a process, used to tell which libraries it has loaded.
// If the file cannot be read, the result is an empty string.
std::string maps_of(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str();
}

// Each run gets its own temporary folder to act as HOME, so runs share no configuration.
struct ProgramRun {
    test::TempDir home{"gui-program"};

    // Seeds an empty device list where the program looks for it under HOME, then adds HOME to the
    // caller's extra environment for the child.
    test::ChildProcess::Options options(std::map<std::string, std::string> env)
    {
        test::write_text(home.path() / ".local/share/Tessivar/config/devices_list.json", "[]");
        env["HOME"] = home.path().string();
        test::ChildProcess::Options options;
        options.extra_env = std::move(env);
        return options;
    }
};

TEST(Program, HeadlessRunsNeverMapQt)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* says;
    } cases[] = {
        {"--no-gui", {"--no-gui"}, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, nullptr},
        {"a display that is not there", {}, {{"DISPLAY", ":87"}, {"QT_QPA_PLATFORM", ""}},
         "The desktop cannot start (cannot connect to display :87); running without it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        // A fresh free port for each run keeps runs from colliding on the TCP server.
        std::vector<std::string> argv{TESSIVAR_PROGRAM, "-p", std::to_string(test::free_tcp_port())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::ChildProcess program(argv, run.options(c.env));
        ASSERT_TRUE(program.wait_for_line("TCP server started on")) << program.output();
        // Both cases must reach no-GUI mode: one by the flag, the other by falling back when
        // display :87 cannot be reached.
        ASSERT_TRUE(program.wait_for_line("no-GUI mode")) << program.output();
        if (c.says) {
            EXPECT_NE(program.output().find(c.says), std::string::npos) << program.output();
        }
        // The maps are read after the no-GUI line, when the program has already chosen its mode
        // and no Qt library should be mapped.
        const std::string maps = maps_of(program.pid());
        EXPECT_EQ(maps.find("libQt5"), std::string::npos);
        EXPECT_EQ(maps.find("tessivar_desktop"), std::string::npos);
        // SIGINT is the normal way to end a headless run, and 0 is the only accepted status.
        program.signal(SIGINT);
        EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0);
    }
}

TEST(Program, DesktopRunEndsWithZeroFromTheTrayAndFromCtrlC)
{
    for (const bool from_tray : {true, false}) {
        SCOPED_TRACE(from_tray ? "tray exit entry" : "Ctrl+C");
        ProgramRun run;
        // The offscreen platform lets the desktop start with no real display, so the Qt libraries
        // do get mapped.
        std::map<std::string, std::string> env{{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "offscreen"}};
        if (from_tray)
            env["LD_PRELOAD"] = TESSIVAR_TRAY_EXIT_SHIM;
        test::ChildProcess program({TESSIVAR_PROGRAM, "-s", "-p", std::to_string(test::free_tcp_port())},
                                   run.options(env));
        ASSERT_TRUE(program.wait_for_line("TCP server started on")) << program.output();
        // Polls until the widgets library is mapped, which shows that the desktop really started
        // before the exit is triggered.
        ASSERT_TRUE(test::eventually([&] { return maps_of(program.pid()).find("libQt5Widgets") != std::string::npos; }))
            << program.output();
        if (from_tray) {
            EXPECT_TRUE(program.wait_for_line("shim: choosing \"Exit Tessivar\"")) << program.output();
        } else {
            // The short pause gives the desktop loop time to run before Ctrl+C arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            program.signal(SIGINT);
        }
        // Both ways must end with status 0, without an error message and without the stop sequence
        // reporting something that did not stop.
        EXPECT_EQ(program.wait(std::chrono::seconds(40)), 0) << program.output();
        EXPECT_EQ(program.output().find("An error occurred"), std::string::npos) << program.output();
        EXPECT_EQ(program.output().find("did not stop"), std::string::npos) << program.output();
    }
}

} // namespace
