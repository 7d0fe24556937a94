/*
 * Tests ShutdownLog, which appends "date time,ms [LEVEL] message" records to a file and rotates it
 * into numbered backups by size. They also check that concurrent writers keep records whole and
 * that a folder which can't be created throws on opening. Finally they cover the process-wide log,
 * which is only written once open_shutdown_log has run. The helpers read a file back as lines and
 * remove the time so the lines can be compared exactly.
 */
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_path_manager.h"
#include "script/esxi/shutdown_log.h"
#include "support/test_env.h"

using namespace tessivar;
namespace fs = std::filesystem;

namespace {

// getline splits on '\n', so a final newline adds no empty entry, while a last line with no
// newline is still kept.
std::vector<std::string> lines_of(const fs::path& path)
{
    std::istringstream in(test::read_text(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "2024-05-01 12:00:00,123 [LEVEL] message" -> "LEVEL message"
std::string without_time(const std::string& line)
{
    // A line that doesn't match comes back marked "malformed: " with its raw text, so a failing
    // comparison shows the actual line.
    static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[([A-Z]+)\] (.*)$)");
    std::smatch match;
    if (!std::regex_match(line, match, record))
        return "malformed: " + line;
    return match[1].str() + " " + match[2].str();
}

// Adds text to the whole name ("ups_shutdown.log" gives "ups_shutdown.log.1") instead of replacing
// the extension.
fs::path with_suffix(const fs::path& path, const std::string& suffix)
{
    fs::path result = path;
    result += suffix;
    return result;
}

} // namespace

TEST(ShutdownLog, RecordsAreAppendedWithTimeAndLevel)
{
    test::TempDir dir;
    const auto path = dir / "data" / "ups_shutdown.log"; // the folder is made when missing
    test::write_text(path, "earlier run\n");
    {
        ShutdownLog log(path);
        log.write(LogLevel::Info, "Connecting ESXi");
        log.write(LogLevel::Warning, "VM tools not available: 数据库");
        log.write(LogLevel::Error, "Force shutdown timeout");
    }
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(without_time(lines[1]), "INFO Connecting ESXi");
    EXPECT_EQ(without_time(lines[2]), "WARNING VM tools not available: 数据库");
    EXPECT_EQ(without_time(lines[3]), "ERROR Force shutdown timeout");
}

// Records of 45 bytes each with a 135-byte limit: a third record would bring the
// file exactly to the limit, so the file is rotated before it. Two backups stay.
TEST(ShutdownLog, RotatesBeforeARecordWouldReachTheLimitAndKeepsTwoBackups)
{
    test::TempDir dir;
    const auto path = dir / "ups_shutdown.log";
    // The prefix is 31 bytes, so each message is 45 − 31 − 1 = 13 characters ("record 10" padded
    // with dots), and with its newline each record is exactly 45 bytes.
    const std::string prefix_probe = "2024-01-01 00:00:00,000 [INFO] ";
    const auto message = [&](int n) {
        std::string text = "record " + std::to_string(n);
        text.resize(45 - prefix_probe.size() - 1, '.');
        return text;
    };
    {
        // Trace: records 1 and 2 bring the file to 90 bytes, and record 3 would bring it to 135,
        // the limit, so the file is rotated first. Each file therefore holds two records, and
        // after 12 records only the newest three pairs are left.
        ShutdownLog log(path, 135, 2);
        for (int n = 1; n <= 12; ++n)
            log.write(LogLevel::Info, message(n));
    }
    const auto messages = [&](const fs::path& file) {
        std::vector<std::string> result;
        for (const auto& line : lines_of(file))
            result.push_back(without_time(line));
        return result;
    };
    const auto info = [&](int n) { return "INFO " + message(n); };
    EXPECT_EQ(messages(path), (std::vector<std::string>{info(11), info(12)}));
    EXPECT_EQ(messages(with_suffix(path, ".1")), (std::vector<std::string>{info(9), info(10)}));
    EXPECT_EQ(messages(with_suffix(path, ".2")), (std::vector<std::string>{info(7), info(8)}));
    EXPECT_FALSE(fs::exists(with_suffix(path, ".3")));
    for (const auto* suffix : {"", ".1", ".2"})
        EXPECT_EQ(fs::file_size(with_suffix(path, suffix)), 90u) << suffix;
}

TEST(ShutdownLog, AFileReopenedNearTheLimitRotatesOnItsFirstRecord)
{
    test::TempDir dir;
    const auto path = dir / "ups_shutdown.log";
    // The file already holds 91 bytes, and "after restart" adds 31 + 13 + 1 = 45 more, giving 136
    // > 100. The existing size must count, so the first record rotates the file.
    test::write_text(path, std::string(90, 'x') + "\n");
    ShutdownLog log(path, 100, 2);
    log.write(LogLevel::Info, "after restart");
    EXPECT_EQ(test::read_text(with_suffix(path, ".1")), std::string(90, 'x') + "\n");
    ASSERT_EQ(lines_of(path).size(), 1u);
    EXPECT_EQ(without_time(lines_of(path)[0]), "INFO after restart");
}

// A record longer than the limit still gets written, and an empty file is never
// rotated: that would only push the backups out.
TEST(ShutdownLog, ARecordLargerThanTheLimitIsWrittenWithoutEmptyRotations)
{
    test::TempDir dir;
    const auto path = dir / "ups_shutdown.log";
    test::write_text(with_suffix(path, ".1"), "older\n");
    ShutdownLog log(path, 50, 2);
    // This record is 31 + 80 + 1 = 112 bytes, over the limit of 50 by itself, but the file is
    // empty. So it is written without rotating: .1 keeps "older" and no .2 appears.
    log.write(LogLevel::Error, std::string(80, 'e'));
    EXPECT_EQ(test::read_text(with_suffix(path, ".1")), "older\n");
    EXPECT_FALSE(fs::exists(with_suffix(path, ".2")));
    EXPECT_EQ(without_time(lines_of(path).at(0)), "ERROR " + std::string(80, 'e'));
}

TEST(ShutdownLog, ConcurrentWritersNeverInterleaveRecords)
{
    test::TempDir dir;
    const auto path = dir / "ups_shutdown.log";
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    {
        // 800 records of about 50 bytes add up to roughly 40,000 bytes, so the file rotates many
        // times and older records are lost. That is why the total below is checked as a range.
        ShutdownLog log(path, 4000, 2); // rotating while the threads write
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int n = 0; n < kRecords; ++n)
                    log.write(LogLevel::Info, "thread " + std::to_string(t) + " record " + std::to_string(n));
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    const std::regex message(R"(INFO thread \d record \d+)");
    std::size_t total = 0;
    for (const auto* suffix : {"", ".1", ".2"}) {
        for (const auto& line : lines_of(with_suffix(path, suffix))) {
            // A torn or interleaved record would fail either the time pattern or this message
            // pattern.
            EXPECT_TRUE(std::regex_match(without_time(line), message)) << line;
            ++total;
        }
    }
    EXPECT_GT(total, 0u);
    EXPECT_LE(total, static_cast<std::size_t>(kThreads * kRecords));
}

TEST(ShutdownLog, OpeningFailsWhenTheFolderCannotBeMade)
{
    test::TempDir dir;
    test::write_text(dir / "data", "a file where the folder should be");
    EXPECT_THROW(open_shutdown_log(dir / "data" / "ups_shutdown.log"), std::system_error);
    EXPECT_THROW(ShutdownLog(dir / "data" / "ups_shutdown.log"), std::system_error);
}

TEST(ShutdownLog, ProcessLogIsHarmlessBeforeOpeningAndWritesAfter)
{
    // Relies on no earlier test in this process having opened the process-wide log successfully.
    ASSERT_EQ(process_shutdown_log(), nullptr);
    write_shutdown_log(LogLevel::Info, "nobody listens"); // must not fail

    test::TempDir dir;
    const auto path = dir / "data" / "ups_shutdown.log";
    open_shutdown_log(path);
    write_shutdown_log(LogLevel::Warning, "now written");
    ASSERT_EQ(lines_of(path).size(), 1u);
    EXPECT_EQ(without_time(lines_of(path)[0]), "WARNING now written");
    // The default log path is ups_shutdown.log inside a folder named data.
    EXPECT_EQ(paths::shutdown_log_file().filename(), "ups_shutdown.log");
    EXPECT_EQ(paths::shutdown_log_file().parent_path().filename(), "data");
}
