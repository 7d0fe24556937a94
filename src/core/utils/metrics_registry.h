#pragma once

// Counters that the monitoring endpoint reports and that no other object keeps:
// poll durations and failures per device, failed history writes, failed mail
// sends, TCP service connections. The modules that see these events count them
// here with one short call; the endpoint reads a copy. Safe from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tessivar {

// Upper bounds (seconds) of the poll duration buckets: a Modbus or HID poll takes
// milliseconds, a silent SNMP unit up to its 6 s of retries, a silent Modbus unit 2 s.
inline constexpr std::array<double, 11> POLL_DURATION_BUCKETS_S{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                 0.5,   1.0,  2.5,   5.0,  10.0};

struct PollStatistics {
    // Cumulative counts per bucket of POLL_DURATION_BUCKETS_S (the +Inf bucket is `polls`).
    std::array<std::uint64_t, POLL_DURATION_BUCKETS_S.size()> buckets{};
    std::uint64_t polls = 0;
    double seconds_sum = 0;
    std::uint64_t failures = 0;
};

struct MetricsCounters {
    std::map<std::string, PollStatistics> polls; // by device identifier
    std::uint64_t history_write_failures = 0;
    std::uint64_t mail_send_failures = 0;
    std::uint64_t tcp_connections_open = 0;
    std::uint64_t tcp_connections_accepted = 0;
};

class MetricsRegistry {
public:
    // A poll that reached the device's driver: how long it took and whether it succeeded.
    void observe_poll(const std::string& device_id, double seconds, bool succeeded);
    // A connection attempt (or a poll that never reached the driver) that failed.
    void count_poll_failure(const std::string& device_id);
    void count_history_write_failure() { ++history_write_failures_; }
    void count_mail_send_failure() { ++mail_send_failures_; }
    void tcp_connection_opened();
    void tcp_connection_closed();

    MetricsCounters counters() const;

private:
    mutable std::mutex polls_lock_; // guards polls_ only
    std::map<std::string, PollStatistics> polls_;
    std::atomic<std::uint64_t> history_write_failures_{0};
    std::atomic<std::uint64_t> mail_send_failures_{0};
    std::atomic<std::uint64_t> tcp_connections_open_{0};
    std::atomic<std::uint64_t> tcp_connections_accepted_{0};
};

// The program's one registry.
MetricsRegistry& metrics();

} // namespace tessivar
