// The monitoring endpoint: the page text, its settings, the bounds of its HTTP
// server against bad clients, and the rule that feeds the service watchdog.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/service_watchdog.h"
#include "server/metrics_endpoint.h"
#include "server/metrics_text.h"
#include "support/test_env.h"
#include "utils/file_descriptor.h"
#include "utils/metrics_registry.h"

using namespace tessivar;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Device 0's name holds a quote, a backslash and a newline to test label escaping. Its values
// cover an integer, a fraction, a boolean, a text value and a repeated variable (229, then 231).
// Device 1 is offline with no values and no poll statistics, and the countdown is left unset.
MetricsSnapshot sample_snapshot()
{
    MetricsSnapshot snapshot;
    snapshot.devices.push_back({"0", "Office \"A\"\\\n", true,
                                {{"input.voltage", Json(229)},
                                 {"battery.capacity", Json(98.5)},
                                 {"1004", Json(true)},
                                 {"model", Json("X3000")},
                                 {"input.voltage", Json(231)}}});
    snapshot.devices.push_back({"1", "机房", false, {}});
    snapshot.alarms.push_back({"0", "Office", "strAlmMainsFailure", 4});
    snapshot.counters.polls["0"].polls = 3;
    // Filling every bucket with 3, equal to polls, matches cumulative buckets in which all three
    // polls were at most 0.005 s.
    snapshot.counters.polls["0"].buckets.fill(3);
    snapshot.counters.polls["0"].seconds_sum = 0.012;
    snapshot.counters.polls["0"].failures = 1;
    snapshot.counters.history_write_failures = 2;
    snapshot.counters.mail_send_failures = 5;
    snapshot.counters.tcp_connections_open = 1;
    snapshot.counters.tcp_connections_accepted = 7;
    return snapshot;
}

TEST(MetricsText, WritesEverySeriesInTheExpositionFormat)
{
    auto snapshot = sample_snapshot();
    snapshot.countdown_seconds = 297;
    const std::string page = render_metrics(snapshot);

    for (const char* line : {
             "tessivar_device_online{device=\"0\",name=\"Office \\\"A\\\"\\\\\\n\"} 1\n",
             "tessivar_device_online{device=\"1\",name=\"机房\"} 0\n",
             "tessivar_device_value{device=\"0\",variable=\"input.voltage\"} 229\n",
             "tessivar_device_value{device=\"0\",variable=\"battery.capacity\"} 98.5\n",
             "tessivar_device_value{device=\"0\",variable=\"1004\"} 1\n",
             "tessivar_alarm_level{device=\"0\",name=\"Office\",alarm=\"strAlmMainsFailure\"} 4\n",
             "tessivar_shutdown_countdown_seconds 297\n",
             "tessivar_device_poll_duration_seconds_bucket{device=\"0\",le=\"0.005\"} 3\n",
             "tessivar_device_poll_duration_seconds_bucket{device=\"0\",le=\"+Inf\"} 3\n",
             "tessivar_device_poll_duration_seconds_sum{device=\"0\"} 0.012\n",
             "tessivar_device_poll_duration_seconds_count{device=\"1\"} 0\n",
             "tessivar_device_poll_failures_total{device=\"0\"} 1\n",
             "tessivar_device_poll_failures_total{device=\"1\"} 0\n",
             "tessivar_history_write_failures_total 2\n",
             "tessivar_mail_send_failures_total 5\n",
             "tessivar_tcp_connections 1\n",
             "tessivar_tcp_connections_accepted_total 7\n",
             "# TYPE tessivar_device_poll_duration_seconds histogram\n",
             "# TYPE tessivar_device_poll_failures_total counter\n",
         })
        EXPECT_THAT(page, HasSubstr(line));
    // Text values have no number; a variable listed twice keeps its first value only.
    EXPECT_THAT(page, Not(HasSubstr("model")));
    // The second input.voltage value, 231, appears nowhere, because the first occurrence wins.
    EXPECT_THAT(page, Not(HasSubstr("} 231\n")));
    // The text format needs its last line ended by a newline.
    EXPECT_EQ(page.back(), '\n');
}

// Without a countdown the family is still declared by its TYPE line, but it has no sample.
TEST(MetricsText, CountdownIsAbsentWhileNoneRuns)
{
    const std::string page = render_metrics(sample_snapshot());
    EXPECT_THAT(page, HasSubstr("# TYPE tessivar_shutdown_countdown_seconds gauge\n"));
    EXPECT_THAT(page, Not(HasSubstr("\ntessivar_shutdown_countdown_seconds ")));
}

TEST(MetricsText, PromtoolFindsNothingToSay)
{
    // std::system returns nonzero when the shell finds no promtool, and the test is then skipped
    // rather than failed.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed";
    auto snapshot = sample_snapshot();
    snapshot.countdown_seconds = 12;
    // An infinite value checks that the rendered spelling is one promtool accepts.
    snapshot.devices[0].values.emplace_back("odd", Json(std::numeric_limits<double>::infinity()));
    test::TempDir dir;
    test::write_text(dir.path() / "page.txt", render_metrics(snapshot));
    // The page is fed through a file on stdin. Stderr is merged so that any lint warning shows up
    // in output.
    const std::string command = "promtool check metrics < '" + (dir.path() / "page.txt").string() + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // pclose returns the command's exit status. Zero means the check passed, and empty output
    // means no warnings either.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
}

// The third argument marks success. The two failed polls plus count_poll_failure give 3 failures.
TEST(MetricsRegistry, PollDurationsFallIntoCumulativeBuckets)
{
    MetricsRegistry registry;
    registry.observe_poll("7", 0.003, true);
    registry.observe_poll("7", 3.0, false);
    registry.observe_poll("7", 60.0, false);
    registry.count_poll_failure("7");
    const auto stats = registry.counters().polls.at("7");
    // Buckets are cumulative: 0.003 s falls in every bucket, 3 s from le 5 on, and 60 s in none.
    // So le 0.005 is 1 and le 5 and le 10 are 2, while polls counts all 3 as the +Inf bucket
    // would. The sum is 0.003 + 3 + 60 = 63.003.
    EXPECT_EQ(stats.buckets.front(), 1u);            // le 0.005
    EXPECT_EQ(stats.buckets[POLL_DURATION_BUCKETS_S.size() - 2], 2u); // le 5
    EXPECT_EQ(stats.buckets.back(), 2u);             // le 10: the 60 s poll only in +Inf
    EXPECT_EQ(stats.polls, 3u);
    EXPECT_DOUBLE_EQ(stats.seconds_sum, 63.003);
    EXPECT_EQ(stats.failures, 3u);
}

TEST(MetricsRegistry, OpenConnectionsNeverGoBelowZero)
{
    MetricsRegistry registry;
    // One open and two closes: the open count clamps at zero, and only opens are counted as
    // accepted.
    registry.tcp_connection_opened();
    registry.tcp_connection_closed();
    registry.tcp_connection_closed();
    EXPECT_EQ(registry.counters().tcp_connections_open, 0u);
    EXPECT_EQ(registry.counters().tcp_connections_accepted, 1u);
}

TEST(MetricsSettings, ReadsTheMetricsMemberAndRefusesWhatIsWrong)
{
    // A missing metrics member gives the defaults: disabled, loopback address, default port.
    const auto defaults = MetricsSettings::from_server_config(Json{{"trusted_hosts", Json::array()}});
    EXPECT_FALSE(defaults.enabled);
    EXPECT_EQ(defaults.listen, "127.0.0.1");
    EXPECT_EQ(defaults.port, METRICS_DEFAULT_PORT);

    const auto given = MetricsSettings::from_server_config(
        Json{{"metrics", {{"enabled", true}, {"listen", "0.0.0.0"}, {"port", 9100}}}});
    EXPECT_TRUE(given.enabled);
    EXPECT_EQ(given.listen, "0.0.0.0");
    EXPECT_EQ(given.port, 9100);
    for (const char* address : {"10.0.0.255", "0.0.0.0", "192.168.100.2"})
        EXPECT_EQ(MetricsSettings::from_server_config(Json{{"metrics", {{"listen", address}}}}).listen, address);

    struct Case {
        Json metrics;
        const char* member;
    };
    // listen must be a dotted IPv4 address of exactly four parts, each at most 255 and without
    // leading zeros or blanks. Names and IPv6 are refused. port must be a JSON integer from 0 to
    // 65535, so text is refused here, unlike in the mail port parser. Each error names the
    // offending member.
    const std::vector<Case> refused{
        {Json::array(), "metrics"},
        {{{"enabled", "yes"}}, "metrics.enabled"},
        {{{"listen", "localhost"}}, "metrics.listen"},
        // More than an address would open further ports of the server.
        {{{"listen", "127.0.0.1:80,0.0.0.0:81"}}, "metrics.listen"},
        {{{"listen", "::1"}}, "metrics.listen"},
        {{{"listen", "127.0.0.01"}}, "metrics.listen"},
        {{{"listen", "256.0.0.1"}}, "metrics.listen"},
        {{{"listen", "1.2.3"}}, "metrics.listen"},
        {{{"listen", "1.2.3.4."}}, "metrics.listen"},
        {{{"listen", "1.2.3.4.5"}}, "metrics.listen"},
        {{{"listen", " 1.2.3.4"}}, "metrics.listen"},
        {{{"listen", "1..3.4"}}, "metrics.listen"},
        {{{"listen", ""}}, "metrics.listen"},
        {{{"port", -1}}, "metrics.port"},
        {{{"port", 65536}}, "metrics.port"},
        {{{"port", "9716"}}, "metrics.port"},
        {{{"port", 9716.5}}, "metrics.port"},
    };
    // ADD_FAILURE flags an accepted setting. Any exception other than std::invalid_argument
    // escapes and fails the whole test.
    for (const auto& c : refused) {
        try {
            MetricsSettings::from_server_config(Json{{"metrics", c.metrics}});
            ADD_FAILURE() << "accepted " << c.metrics.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.member)) << c.metrics.dump();
        }
    }
}

// --- the HTTP server ---------------------------------------------------------------

// wait: false starts the connection without waiting for the server to take it
// (a server whose backlog is full lets it wait in the kernel).
FileDescriptor connect_loopback(int port, bool wait = true)
{
    // Without waiting, the socket is non-blocking, so connect returns at once with EINPROGRESS
    // even when the server's accept queue is full.
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the expected result of a non-blocking connect, so the descriptor is kept. Any
    // other error, or any error while waiting, yields an empty descriptor, which callers detect by
    // get() < 0.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && (wait || errno != EINPROGRESS))
        return FileDescriptor();
    return fd;
}

// Everything the server sends until it closes (or the time is up).
std::string read_until_closed(int fd, std::chrono::milliseconds limit)
{
    std::string received;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The remaining time can reach zero or below between the loop check and here. The floor of
        // 1 ms keeps a negative value from making poll wait forever. A timeout, a poll error, end
        // of stream or a recv error all end the read.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0)
            break;
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// Returns an empty string when the connection fails. MSG_NOSIGNAL turns a write to an already
// closed socket into an error instead of a SIGPIPE that would kill the test process.
std::string http_exchange(int port, const std::string& request, std::chrono::milliseconds limit = 5s)
{
    auto fd = connect_loopback(port);
    if (fd.get() < 0)
        return "";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return read_until_closed(fd.get(), limit);
}

std::string status_line(const std::string& response)
{
    // Without a CRLF, find returns npos and the whole response comes back.
    return response.substr(0, response.find("\r\n"));
}

// Each test gets its own endpoint on a port the kernel picks (port 0), which port() reports after
// start(). The bounds are small, 2 workers, 2 queue places, 500 ms and 4096 bytes, so tests can
// exceed them quickly. The page callback runs on server threads, hence the atomic call counter.
class MetricsEndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MetricsSettings settings;
        settings.enabled = true;
        settings.port = 0;
        MetricsEndpoint::Limits limits;
        limits.workers = 2;
        limits.queue = 2;
        limits.request_timeout = 500ms;
        limits.max_request_bytes = 4096;
        endpoint_ = std::make_unique<MetricsEndpoint>(
            [this] {
                ++pages_;
                return std::string("# HELP up_seconds x\n# TYPE up_seconds gauge\nup_seconds 1\n");
            },
            settings, limits);
        endpoint_->start();
        port_ = endpoint_->port();
        ASSERT_GT(port_, 0);
    }

    void expect_scrape_works()
    {
        const auto response = http_exchange(port_, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
        // The page must follow the blank line that ends the headers.
        EXPECT_THAT(response, HasSubstr("\r\n\r\n# HELP up_seconds x\n"));
    }

    std::atomic<int> pages_{0};
    std::unique_ptr<MetricsEndpoint> endpoint_;
    int port_ = 0;
};

TEST_F(MetricsEndpointTest, AnswersEachRequestByItsMethodAndPath)
{
    struct Case {
        std::string request;
        std::string status;
        bool body;
    };
    // An HTTP/1.0 request is still answered with an HTTP/1.1 status line. HEAD gets the status
    // without the body, and other methods get 405 without a body.
    const std::vector<Case> cases{
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
        {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed", false},
        {"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
        {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
        {"OPTIONS /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
    };
    for (const auto& c : cases) {
        const auto response = http_exchange(port_, c.request);
        EXPECT_EQ(status_line(response), c.status) << c.request;
        EXPECT_EQ(response.find("up_seconds 1") != std::string::npos, c.body) << c.request;
    }
    // Everything else is refused without reaching the page.
    const int pages_before = pages_;
    // Other paths, a traversal attempt, an unknown method and protocol, and binary bytes must
    // neither succeed nor leak file content. The callback count must stay unchanged, showing the
    // page is never rendered for them.
    for (const std::string request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n",
                                      "GET /../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
                                      "BREW /metrics HTCPCP/1.0\r\n\r\n", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n"}) {
        const auto response = http_exchange(port_, request);
        EXPECT_THAT(status_line(response), Not(HasSubstr(" 200 "))) << request;
        EXPECT_THAT(response, Not(HasSubstr("root:"))) << request;
    }
    EXPECT_EQ(pages_, pages_before);
}

TEST_F(MetricsEndpointTest, HugeHeadersAreRefusedUnread)
{
    // 64 KiB in one header is far above the 4096-byte bound.
    const std::string huge = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    const auto response = http_exchange(port_, huge);
    EXPECT_THAT(status_line(response), Not(HasSubstr(" 200 "))) << status_line(response);
    std::string many = "GET /metrics HTTP/1.1\r\n";
    // 2000 short headers come to 20,890 bytes: 80 + 810 + 9,000 + 11,000 for indices of one to
    // four digits. That is also far above the bound, though no single header is large.
    for (int i = 0; i < 2000; ++i)
        many += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_THAT(status_line(http_exchange(port_, many + "\r\n")), Not(HasSubstr(" 200 ")));
    expect_scrape_works();
}

TEST_F(MetricsEndpointTest, SlowClientsAreCutOffAtTheTimeLimit)
{
    // One byte now and then: the request never completes, and the limit counts
    // from its start, not from the last byte.
    auto slow = connect_loopback(port_);
    ASSERT_GE(slow.get(), 0);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // The text is 49 bytes. Sent one byte per 100 ms poll, it would take about 4.9 s, so finishing
    // under 4 s needs the server to cut the request off.
    for (const char c : std::string("GET /metrics HTTP/1.1\r\nHost: slowly-slowly-slowly")) {
        if (::send(slow.get(), &c, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        pollfd p{slow.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[256];
            // recv returning zero or an error means the server closed the connection.
            if (::recv(slow.get(), buffer, sizeof buffer, 0) <= 0) {
                closed = true;
                break;
            }
        }
    }
    if (!closed)
        closed = read_until_closed(slow.get(), 3s).find("200 OK") == std::string::npos;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_LT(took, 4s);
    expect_scrape_works();
}

TEST_F(MetricsEndpointTest, ManyConnectionsAreBoundedAndServedAfterwards)
{
    // Far more idle connections than workers and queue places: the server takes
    // what its bounds allow, times the rest out, and serves again afterwards.
    std::vector<FileDescriptor> idle;
    // Non-blocking connects keep this loop from stalling once the kernel's backlog is full;
    // connections it refuses are skipped.
    for (int i = 0; i < 200; ++i) {
        auto fd = connect_loopback(port_, false);
        if (fd.get() >= 0)
            idle.push_back(std::move(fd));
    }
    EXPECT_GT(idle.size(), 0u);
    // A scrape meanwhile waits at most for the idle ones ahead of it to time out.
    std::thread scraper([this] { expect_scrape_works(); });
    // The pause lets the scraper queue behind the idle connections before they are dropped by
    // destroying their descriptors.
    std::this_thread::sleep_for(200ms);
    idle.clear();
    scraper.join();
    expect_scrape_works();
}

TEST_F(MetricsEndpointTest, StopsWhileClientsHang)
{
    std::vector<FileDescriptor> hanging;
    // Six connections exceed the two workers plus two queue places, so some wait in the kernel
    // while stop() runs.
    for (int i = 0; i < 6; ++i)
        hanging.push_back(connect_loopback(port_, false));
    const auto start = std::chrono::steady_clock::now();
    endpoint_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MetricsEndpoint, APortInUseIsReportedAtStart)
{
    MetricsSettings settings;
    settings.port = 0;
    // The first endpoint binds a kernel-chosen port. The second asks for that same port and must
    // throw from start(), not later.
    MetricsEndpoint first([] { return std::string(); }, settings, {});
    first.start();
    settings.port = first.port();
    MetricsEndpoint second([] { return std::string(); }, settings, {});
    EXPECT_THROW(second.start(), std::runtime_error);
}

// --- the service watchdog ---------------------------------------------------------

TEST(WatchdogFeedRule, FeedsOnlyWhileBothLoopsAdvance)
{
    // Liveness holds the schedule loop's count, the monitor loop's count and a flag for a running
    // shutdown sequence. With the flag set, a feed needs only the schedule to advance: {5,5,true}
    // feeds after {4,5}.
    struct Step {
        Liveness now;
        bool fed;
        const char* why;
    };
    // Each step is compared with the state at the last feed.
    const std::vector<Step> steps{
        {{1, 1, false}, true, "both advanced"},
        {{1, 1, false}, false, "neither advanced"},
        {{2, 1, false}, false, "the monitor stands still"},
        {{3, 1, false}, false, "the monitor still stands still"},
        {{3, 2, false}, true, "both advanced since the last feed"},
        {{3, 5, false}, false, "the schedule stands still"},
        {{4, 5, false}, true, "the schedule moved again, the monitor had moved"},
        {{5, 5, true}, true, "the monitor runs the shutdown sequence"},
        {{5, 5, true}, false, "the schedule stands still during the sequence"},
    };
    // The baseline is all zero, so the first step sees both counts advance.
    WatchdogFeedRule rule(Liveness{0, 0, false});
    for (const auto& step : steps)
        EXPECT_EQ(rule.should_feed(step.now), step.fed) << step.why;
}

// Counts watchdog feeds only. The counter is atomic because feeds arrive from the watchdog's own
// thread while the test reads it. Returning no timeout leaves the period to the test.
class RecordingNotifier : public ServiceNotifier {
public:
    void ready() override {}
    void stopping() override {}
    void watchdog() override { ++feeds; }
    std::optional<std::chrono::microseconds> watchdog_timeout() const override { return std::nullopt; }
    std::atomic<int> feeds{0};
};

TEST(ServiceWatchdog, StopsFeedingWhenTheMonitorHangs)
{
    RecordingNotifier notifier;
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<std::uint64_t> passes{0};
    std::atomic<bool> monitor_hangs{false};
    std::atomic<bool> running{true};
    // Every 2 ms the schedule count advances, and the monitor count advances too unless the
    // monitor is marked as hung.
    std::thread loops([&] {
        while (running) {
            ++rounds;
            if (!monitor_hangs)
                ++passes;
            std::this_thread::sleep_for(2ms);
        }
    });
    {
        // A feed can happen at most every 20 ms. Ending this scope destroys the watchdog before
        // the loop thread is stopped.
        ServiceWatchdog watchdog(notifier, [&] { return Liveness{rounds, passes, false}; }, 20ms);
        std::this_thread::sleep_for(300ms);
        // 300 ms allows about 15 checks, so 3 feeds is a loose lower bound.
        EXPECT_GE(notifier.feeds, 3);
        monitor_hangs = true;
        std::this_thread::sleep_for(50ms); // a feed already under way may still land
        const int fed_before = notifier.feeds;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(notifier.feeds, fed_before);
    }
    running = false;
    loops.join();
}

TEST(ServiceWatchdog, CheckPeriodIsAQuarterOfTheTimeout)
{
    // 60 s gives a quarter, 15 s. For 100 µs a quarter would be 25 µs, yet the result is 100 ms,
    // so very short timeouts are raised to that floor.
    EXPECT_EQ(ServiceWatchdog::period_for(60s), 15s);
    EXPECT_EQ(ServiceWatchdog::period_for(100us), 100ms);
}

} // namespace
