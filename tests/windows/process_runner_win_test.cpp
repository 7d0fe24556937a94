// The Windows process runner: the command line a program reads back, output
// and status, the environment, and the time limit that ends the program with
// everything it started. The programs run are the test's own console program
// (test_child.exe beside this test program).

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include "utils/command_line_win.h"
#include "utils/process_runner.h"
#include "utils/wide_text_win.h"

using namespace tessivar;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Finds test_child.exe in the same folder as the running test program: a null module handle makes
// GetModuleFileNameW report this program's own path, and only its file name is replaced.
std::string child_program()
{
    wchar_t self[MAX_PATH];
    // The returned length counts the characters written without the terminating null, so the
    // wstring built from self and length ends at the path itself.
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(std::wstring(self, length)).parent_path() / "test_child.exe").string();
}

// Splits captured output into lines and drops a trailing carriage return from each, so CRLF output
// compares equal to plain strings; a last line without a newline is kept, and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Arguments whose quoting goes wrong in the usual ways.
const std::vector<std::string> kAwkwardArguments = {
    "plain", "two words", "", "quote\"inside", "trailing\\", "C:\\Program Files\\",
    "back\\\\slash \"quoted\"", "tab\there", "a\\\\\"b", "\u4e2d\u6587 \u6587\u4ef6", "&|<>^%PATH%",
};

// Each awkward argument sits between a program path and a following "next", so a quoting error
// that merges or splits arguments also changes the count or the neighbours and fails the
// comparison.
TEST(WindowsCommandLine, ReadsBackAsTheSameArguments)
{
    for (const auto& argument : kAwkwardArguments) {
        const std::vector<std::string> argv = {"C:\\tools\\prog.exe", argument, "next"};
        const std::wstring line = windows_command_line(argv);
        int count = 0;
        // LocalFree is the deleter because CommandLineToArgvW allocates the returned array that
        // way; the unique_ptr frees it even when an assertion leaves the loop early.
        std::unique_ptr<LPWSTR, decltype(&LocalFree)> split(CommandLineToArgvW(line.c_str(), &count), &LocalFree);
        ASSERT_TRUE(split) << argument;
        std::vector<std::string> back;
        for (int i = 0; i < count; ++i)
            back.push_back(to_utf8(split.get()[i]));
        EXPECT_EQ(back, argv) << "argument: " << argument;
    }
}

// In "args" mode the child prints each argument as "[argument]" on its own line, so empty
// arguments and trailing backslashes stay visible in the output.
TEST(WindowsProcessRunner, TheProgramGetsEachArgumentIntact)
{
    std::vector<std::string> argv = {child_program(), "args"};
    argv.insert(argv.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
    ProcessOptions options;
    options.keep_output = true;
    const auto result = run_process(argv, options);
    // The child's output is streamed into the failure message, so a failed start or status shows
    // what the child printed.
    ASSERT_TRUE(result.succeeded()) << result.output;
    std::vector<std::string> expected;
    for (const auto& argument : kAwkwardArguments)
        expected.push_back("[" + argument + "]");
    EXPECT_EQ(lines_of(result.output), expected);
}

TEST(WindowsProcessRunner, StatusAndStandardError)
{
    // The child returns the number given after "exit", so this run starts but ends with status 7
    // and does not count as succeeded.
    const auto failed = run_process({child_program(), "exit", "7"});
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(failed.exit_code, 7);
    EXPECT_FALSE(failed.succeeded());

    ProcessOptions both;
    both.keep_output = true;
    // The child writes "out" and "err" to two different streams, so their order in the combined
    // output is not fixed.
    EXPECT_THAT(lines_of(run_process({child_program(), "stderr"}, both).output), testing::UnorderedElementsAre("out", "err"));
    ProcessOptions only_output = both;
    only_output.standard_output_only = true;
    EXPECT_THAT(lines_of(run_process({child_program(), "stderr"}, only_output).output), ElementsAre("out"));
}

TEST(WindowsProcessRunner, AGivenEnvironmentIsExactlyWhatTheProgramSees)
{
    ProcessOptions options;
    options.keep_output = true;
    // The non-ASCII value checks that the environment reaches the child intact through its UTF-16
    // read by _wgetenv.
    options.environment = std::vector<std::string>{"TESSIVAR_PROBE=\u4e2d\u6587 value", "SystemRoot=C:\\windows"};
    EXPECT_THAT(lines_of(run_process({child_program(), "env", "TESSIVAR_PROBE"}, options).output),
                ElementsAre("\u4e2d\u6587 value"));
    // The child prints "(unset)" when _wgetenv finds nothing, so this line shows that a variable
    // of the test's own environment was not passed on.
    EXPECT_THAT(lines_of(run_process({child_program(), "env", "USERPROFILE"}, options).output), ElementsAre("(unset)"));
}

TEST(WindowsProcessRunner, AMissingProgramDoesNotStart)
{
    // A bare name not found, an absolute path that does not exist, an empty argument list, and
    // start_process without waiting must each report no start.
    EXPECT_FALSE(run_process({"tessivar-no-such-program"}).started);
    EXPECT_FALSE(run_process({"C:\\no\\such\\program.exe"}).started);
    EXPECT_FALSE(run_process({}).started);
    EXPECT_FALSE(start_process({"tessivar-no-such-program"}));
}

TEST(WindowsProcessRunner, TheTimeLimitEndsTheProgramAndWhatItStarted)
{
    ProcessOptions options;
    options.keep_output = true;
    options.timeout = std::chrono::milliseconds(1500);
    const auto start = std::chrono::steady_clock::now();
    // The child would sleep 60 s and its own child as long; with a 1.5 s limit, staying under the
    // 20 s bound shows the limit cut the run short.
    const auto result = run_process({child_program(), "family", "60000"}, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.succeeded());
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // The program it started was in the same job and ended with it.
    const auto lines = lines_of(result.output);
    ASSERT_FALSE(lines.empty()) << "the program printed no child id";
    // In "family" mode the child prints its own child's process id before sleeping, so that id is
    // the first line of output.
    const DWORD grandchild = static_cast<DWORD>(std::stoul(lines.front()));
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    // OpenProcess asks only for SYNCHRONIZE, enough to wait on; a null handle is taken as nothing
    // left to wait for, and the check is skipped.
    if (process) {
        EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << "the program's child outlived the limit";
        CloseHandle(process);
    }
}

TEST(WindowsProcessRunner, StartReturnsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    // The child sleeps 3 s, so returning within 2 s shows start_process does not wait for the
    // program to end.
    EXPECT_TRUE(start_process({child_program(), "sleep", "3000"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
