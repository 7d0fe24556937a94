// The terminal note, written only to pseudo-terminals the test opens itself.

#include <chrono>
#include <future>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/terminal_broadcast.h"
#include "support/test_env.h"

using namespace tessivar;

namespace {

// A pseudo-terminal pair: the test reads on the master what was written to the
// slave device. The slave is raw, so the bytes arrive exactly as written.
class PtyPair {
public:
    PtyPair()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
        path_ = ::ptsname(master_);
        // Holding the slave open keeps the terminal alive between writers.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ < 0)
            throw std::runtime_error("cannot open " + path_.string());
        termios mode{};
        ::tcgetattr(slave_, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave_, TCSANOW, &mode);
    }
    ~PtyPair()
    {
        ::close(slave_);
        ::close(master_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int slave() const { return slave_; }

    // Everything that arrives until nothing more comes for a moment.
    std::string read_all()
    {
        std::string out;
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::filesystem::path path_;
};

} // namespace

TEST(TerminalBroadcast, EveryTerminalGetsABlankLineTheMessageAndABlankLine)
{
    PtyPair first, second;
    broadcast_all("Note: This device will shutdown in 2024-01-01 10:05:00.250000", {first.path(), second.path()});
    const std::string expected = "\n\nNote: This device will shutdown in 2024-01-01 10:05:00.250000\n\n";
    EXPECT_EQ(first.read_all(), expected);
    EXPECT_EQ(second.read_all(), expected);

    broadcast_all("", {first.path()});
    EXPECT_EQ(first.read_all(), "\n\n\n\n");
}

TEST(TerminalBroadcast, TerminalsThatCannotTakeTheNoteAreSkipped)
{
    test::TempDir dir("tty");
    const auto regular_file = dir / "not-a-terminal";
    test::write_text(regular_file, "");
    PtyPair stopped, missing_before, good;
    // Output stopped as with Ctrl+S: a blocking write would wait until it resumes.
    ASSERT_EQ(::tcflow(stopped.slave(), TCOOFF), 0);

    auto done = std::async(std::launch::async, [&] {
        broadcast_all("hello", {dir / "no-such-terminal", regular_file, stopped.path(), good.path()});
    });
    const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::tcflow(stopped.slave(), TCOON); // lets a stuck writer go before the test ends
    ASSERT_TRUE(returned) << "a stopped terminal held up the broadcast";

    EXPECT_EQ(good.read_all(), "\n\nhello\n\n");
    EXPECT_EQ(test::read_text(regular_file), "");
}

TEST(TerminalBroadcast, TheDeviceListHoldsPseudoTerminalsThenConsoles)
{
    PtyPair open_terminal; // at least one entry under /dev/pts
    const auto terminals = list_terminal_devices();
    bool seen_console = false;
    bool found_own = false;
    for (const auto& terminal : terminals) {
        const std::string text = terminal.string();
        if (text.starts_with("/dev/pts/")) {
            EXPECT_FALSE(seen_console) << text << " after a console";
            EXPECT_NE(text, "/dev/pts/ptmx");
            found_own = found_own || terminal == open_terminal.path();
        } else {
            seen_console = true;
            EXPECT_THAT(text, testing::MatchesRegex("/dev/tty[1-9][0-9]*")) << text;
        }
    }
    EXPECT_TRUE(found_own);
}
