// The macOS auto-saver against a scripted System Events: a fake osascript
// runner that keeps a table of processes and plays how each application reacts
// to the save-and-quit script and to the Return key press. No real osascript
// ever runs.

#include "script/autosave/macos_app_auto_saver.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

enum class Reaction {
    QuitsOnRequest,   // saves and quits as soon as it is told to
    PromptsForSave,   // shows a save prompt; Return confirms it and it quits
    NeverQuits,       // ignores everything
};

struct FakeApp {
    long long pid;
    std::string name;
    bool background_only = false;
    Reaction reaction = Reaction::QuitsOnRequest;
    bool running = true;
    bool prompting = false;
};

// System Events as osascript would answer it. Every call, and every pause the
// auto-saver takes, goes into one timeline so a test reads the procedure in order.
class FakeOsascript final : public CommandRunner {
public:
    std::vector<FakeApp> apps;
    std::vector<std::string> timeline;
    std::set<int> failing_listings;     // which listings (1, 2, ...) fail
    int listings = 0;
    bool confirm_hangs = false;
    std::string listing_prefix;         // diagnostics printed before the result
    std::vector<std::chrono::milliseconds> confirm_timeouts;

    ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override
    {
        EXPECT_EQ(argv.size(), 3u);
        EXPECT_EQ(argv.at(0), "osascript");
        EXPECT_EQ(argv.at(1), "-e");
        EXPECT_TRUE(options.keep_output);
        EXPECT_TRUE(options.standard_output_only) << "a message on standard error is no result";
        EXPECT_TRUE(options.timeout.has_value()) << "every osascript we wait for has a time limit";
        const std::string& script = argv.at(2);

        if (script == MacosAppAutoSaver::list_processes_script()) {
            timeline.push_back("list");
            if (failing_listings.count(++listings) > 0) {
                return exited(1, "execution error: Not authorized to send Apple events to System Events.");
            }
            std::string ids;
            for (const auto& app : apps) {
                if (app.running && !app.background_only)
                    ids += (ids.empty() ? "" : ", ") + std::to_string(app.pid);
            }
            return exited(0, listing_prefix + ids + "\n");
        }
        const std::string name_query = MacosAppAutoSaver::process_name_script(0);
        const std::string name_prefix = name_query.substr(0, name_query.size() - 1);
        if (script.rfind(name_prefix, 0) == 0) {
            const long long pid = std::stoll(script.substr(name_prefix.size()));
            timeline.push_back("name " + std::to_string(pid));
            for (const auto& app : apps) {
                if (app.pid == pid && app.running)
                    return exited(0, app.name + "\n");
            }
            return exited(0, "\n");
        }
        for (auto& app : apps) {
            if (script == MacosAppAutoSaver::confirm_script(app.name)) {
                timeline.push_back("confirm " + app.name);
                confirm_timeouts.push_back(*options.timeout);
                if (confirm_hangs) {
                    ProcessResult cut;
                    cut.started = true;
                    cut.timed_out = true;
                    return cut;
                }
                if (app.prompting) {
                    app.prompting = false;
                    app.running = false;
                }
                return exited(0, "");
            }
        }
        ADD_FAILURE() << "unexpected script: " << script;
        return {};
    }

    bool start(const std::vector<std::string>& argv) override
    {
        EXPECT_EQ(argv.size(), 3u);
        for (auto& app : apps) {
            if (argv.at(2) == MacosAppAutoSaver::save_and_quit_script(app.name)) {
                timeline.push_back("save-and-quit " + app.name);
                if (app.reaction == Reaction::QuitsOnRequest)
                    app.running = false;
                else if (app.reaction == Reaction::PromptsForSave)
                    app.prompting = true;
                return true;
            }
        }
        ADD_FAILURE() << "unexpected script started: " << argv.at(2);
        return false;
    }

    MacosAppAutoSaver::Sleeper sleeper()
    {
        return [this](std::chrono::milliseconds duration) { timeline.push_back("sleep " + std::to_string(duration.count())); };
    }

    int count(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& entry : timeline)
            n += entry.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    static ProcessResult exited(int code, std::string output)
    {
        ProcessResult result;
        result.started = true;
        result.exit_code = code;
        result.output = std::move(output);
        return result;
    }
};

struct MacosAutoSaverTest : ::testing::Test {
    std::shared_ptr<FakeOsascript> osascript = std::make_shared<FakeOsascript>();
    MacosAppAutoSaver saver{osascript, osascript->sleeper()};

    // The excluded processes every Mac shows.
    void add_system_processes()
    {
        osascript->apps.push_back({301, "Finder"});
        osascript->apps.push_back({302, "Dock"});
        osascript->apps.push_back({303, "Tessivar"});
        osascript->apps.push_back({304, "SystemUIServer"});
        osascript->apps.push_back({305, "coreaudiod", true});
    }
};

TEST_F(MacosAutoSaverTest, NothingToCloseEndsAfterOneListing)
{
    add_system_processes();
    saver.close_and_save_app();
    EXPECT_THAT(osascript->timeline, ElementsAre("list", "name 301", "name 302", "name 303", "name 304"));
}

TEST_F(MacosAutoSaverTest, ApplicationThatQuitsAtOnceIsTriedOnce)
{
    add_system_processes();
    osascript->apps.push_back({410, "TextEdit"});
    saver.close_and_save_app();
    EXPECT_EQ(osascript->count("save-and-quit TextEdit"), 1);
    EXPECT_EQ(osascript->count("confirm TextEdit"), 1);
    // Three listings: the first, the one before the attempt, and the one that
    // no longer finds it.
    EXPECT_EQ(osascript->count("list"), 3);
    EXPECT_FALSE(osascript->apps.back().running);
    // Finder, Dock and this program itself were never asked.
    EXPECT_EQ(osascript->count("save-and-quit Finder"), 0);
    EXPECT_EQ(osascript->count("save-and-quit Tessivar"), 0);
    EXPECT_EQ(osascript->count("save-and-quit Dock"), 0);
}

TEST_F(MacosAutoSaverTest, SavePromptIsConfirmedWithReturnTwoSecondsAfterTheQuitRequest)
{
    osascript->apps.push_back({420, "Pages", false, Reaction::PromptsForSave});
    saver.close_and_save_app();
    EXPECT_THAT(osascript->timeline,
                ElementsAre("list", "name 420",                       // what is open
                            "list", "name 420",                       // attempt 1: still open
                            "save-and-quit Pages", "sleep 2000", "confirm Pages",
                            "list",                                   // attempt 2: gone
                            "sleep 1000"));                           // pause after the application
    EXPECT_THAT(osascript->confirm_timeouts, ElementsAre(3000ms));
    EXPECT_FALSE(osascript->apps.back().running);
}

TEST_F(MacosAutoSaverTest, ApplicationsAreTakenInListingOrderWithAPauseAfterEach)
{
    osascript->apps.push_back({510, "Preview"});
    osascript->apps.push_back({520, "Numbers", false, Reaction::PromptsForSave});
    saver.close_and_save_app();
    std::vector<std::string> steps;
    for (const auto& entry : osascript->timeline) {
        if (entry.rfind("list", 0) != 0 && entry.rfind("name", 0) != 0)
            steps.push_back(entry);
    }
    EXPECT_THAT(steps, ElementsAre("save-and-quit Preview", "sleep 2000", "confirm Preview", "sleep 1000",
                                   "save-and-quit Numbers", "sleep 2000", "confirm Numbers", "sleep 1000"));
}

TEST_F(MacosAutoSaverTest, NameWithQuoteAndBackslashIsEscapedInEveryScript)
{
    const std::string name = R"(Say "Hi" \ Co)";
    const std::string literal = R"("Say \"Hi\" \\ Co")";
    EXPECT_EQ(MacosAppAutoSaver::applescript_string(name), literal);

    const std::string quit = MacosAppAutoSaver::save_and_quit_script(name);
    EXPECT_THAT(quit, HasSubstr("tell application " + literal + " to activate"));
    EXPECT_THAT(quit, HasSubstr("tell application process " + literal));
    EXPECT_THAT(quit, HasSubstr("keystroke \"s\" using command down"));
    EXPECT_THAT(quit, HasSubstr("tell application " + literal + " to quit saving yes"));
    EXPECT_LT(quit.find("activate"), quit.find("keystroke"));
    EXPECT_LT(quit.find("keystroke"), quit.find("quit saving yes"));
    const std::string confirm = MacosAppAutoSaver::confirm_script(name);
    EXPECT_THAT(confirm, HasSubstr("tell application process " + literal));
    EXPECT_THAT(confirm, HasSubstr("keystroke return"));
    EXPECT_THAT(confirm, ::testing::Not(HasSubstr("keystroke \"return\""))) << "that would type the word";

    // And the procedure addresses that application and closes it.
    osascript->apps.push_back({610, name, false, Reaction::PromptsForSave});
    saver.close_and_save_app();
    EXPECT_EQ(osascript->count("save-and-quit " + name), 1);
    EXPECT_FALSE(osascript->apps.back().running);
}

TEST_F(MacosAutoSaverTest, ExcludedNamesMatchWithoutRegardToCase)
{
    struct Case {
        const char* name;
        bool excluded;
    };
    const Case cases[] = {
        {"Tessivar", true},  {"TESSIVAR", true}, {"finder", true},       {"system preferences", true},
        {"kernel_task", true}, {"Python3", true}, {"Finder Helper", false}, {"TextEdit", false},
        {"Terminal ", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MacosAppAutoSaver::is_excluded(c.name), c.excluded) << '"' << c.name << '"';
}

TEST_F(MacosAutoSaverTest, ApplicationThatNeverQuitsGetsFiveAttemptsAndIsLeftRunning)
{
    osascript->apps.push_back({710, "Stubborn", false, Reaction::NeverQuits});
    osascript->apps.push_back({720, "Next"});
    saver.close_and_save_app();
    EXPECT_EQ(osascript->count("save-and-quit Stubborn"), MacosAppAutoSaver::RETRY_TIMES);
    EXPECT_TRUE(osascript->apps.front().running);
    EXPECT_EQ(osascript->count("save-and-quit Next"), 1) << "the next application is still taken";
}

TEST_F(MacosAutoSaverTest, HangingConfirmScriptEndsOnlyThatAttempt)
{
    osascript->confirm_hangs = true;
    osascript->apps.push_back({810, "Keynote", false, Reaction::PromptsForSave});
    saver.close_and_save_app();
    EXPECT_EQ(osascript->count("confirm Keynote"), MacosAppAutoSaver::RETRY_TIMES);
    for (const auto timeout : osascript->confirm_timeouts)
        EXPECT_EQ(timeout, 3000ms);
}

TEST_F(MacosAutoSaverTest, FailedFirstListingIsPassedUp)
{
    osascript->failing_listings = {1};
    osascript->apps.push_back({910, "TextEdit"});
    EXPECT_THROW(saver.close_and_save_app(), std::runtime_error);
    EXPECT_EQ(osascript->count("save-and-quit"), 0);
}

TEST_F(MacosAutoSaverTest, FailedListingInsideAnAttemptEndsOnlyThatAttempt)
{
    // The listings before attempts 1 and 2 fail; attempt 3 still closes it.
    osascript->failing_listings = {2, 3};
    osascript->apps.push_back({920, "TextEdit"});
    saver.close_and_save_app();
    EXPECT_EQ(osascript->count("list"), 5);
    EXPECT_EQ(osascript->count("save-and-quit TextEdit"), 1);
    EXPECT_FALSE(osascript->apps.back().running);
}

TEST_F(MacosAutoSaverTest, ListingReadsTheResultLineAndRejectsWhatIsNotANumber)
{
    osascript->apps.push_back({1010, "TextEdit"});
    osascript->apps.push_back({1020, "Mail"});
    osascript->listing_prefix = "2024-05-01 osascript[812:1234] CFBundle warning\n";
    EXPECT_THAT(saver.get_need_close_processes(), ElementsAre("TextEdit", "Mail"));

    osascript->listing_prefix = "x";
    EXPECT_THROW(saver.get_need_close_processes(), std::runtime_error);
}

// With standard output only, a message printed on standard error after the
// result (as osascript does with framework warnings) stays out of it.
TEST(MacosAutoSaverRealChild, StandardErrorNeverReachesTheResult)
{
    ProcessOptions options;
    options.keep_output = true;
    options.standard_output_only = true;
    options.timeout = 10s;
    const auto result = run_process({"sh", "-c", "echo '812, 944'; echo 'osascript: warning' >&2"}, options);
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "812, 944\n");

    options.standard_output_only = false; // other callers still see both
    EXPECT_EQ(run_process({"sh", "-c", "echo a; echo b >&2"}, options).output, "a\nb\n");
}

// The time limit is really applied: the confirm script is a real child that
// would sleep for a minute; run_process cuts it at 3 s and the procedure goes on.
TEST(MacosAutoSaverRealChild, HangingConfirmIsCutAtTheTimeLimit)
{
    struct SleepingConfirm final : CommandRunner {
        FakeOsascript fake;
        std::vector<ProcessResult> confirm_results;
        ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override
        {
            if (argv.at(2).find("keystroke return") == std::string::npos)
                return fake.run(argv, options);
            fake.apps.front().running = false; // it quits meanwhile; the script still hangs
            confirm_results.push_back(run_process({"sleep", "60"}, options));
            return confirm_results.back();
        }
        bool start(const std::vector<std::string>& argv) override { return fake.start(argv); }
    };
    auto runner = std::make_shared<SleepingConfirm>();
    runner->fake.apps.push_back({1110, "Hung", false, Reaction::NeverQuits});
    MacosAppAutoSaver saver(runner, [](std::chrono::milliseconds) {});

    const auto started = std::chrono::steady_clock::now();
    saver.close_and_save_app();
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(runner->confirm_results.size(), 1u);
    EXPECT_TRUE(runner->confirm_results[0].timed_out);
    EXPECT_LT(elapsed, 30s) << "the child was not cut short";
}

} // namespace
} // namespace tessivar
