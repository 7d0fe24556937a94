/*
 * Records poll, connection and failure events in the registry: per-device poll statistics live in
 * a map guarded by polls_lock_, and the other counts are atomics updated without a lock.
 * counters() copies both into one snapshot for the reader.
 */
#include "utils/metrics_registry.h"

namespace tessivar {

void MetricsRegistry::observe_poll(const std::string& device_id, double seconds, bool succeeded)
{
    std::lock_guard lock(polls_lock_);
    auto& stats = polls_[device_id];
    // Buckets are cumulative: a 0.03 s poll increments every bucket from 0.05 up, so no bucket's
    // count ever exceeds polls.
    for (std::size_t i = 0; i < POLL_DURATION_BUCKETS_S.size(); ++i) {
        if (seconds <= POLL_DURATION_BUCKETS_S[i])
            ++stats.buckets[i];
    }
    ++stats.polls;
    stats.seconds_sum += seconds;
    if (!succeeded)
        ++stats.failures;
}

void MetricsRegistry::count_poll_failure(const std::string& device_id)
{
    std::lock_guard lock(polls_lock_);
    ++polls_[device_id].failures;
}

void MetricsRegistry::tcp_connection_opened()
{
    ++tcp_connections_open_;
    ++tcp_connections_accepted_;
}

void MetricsRegistry::tcp_connection_closed()
{
    // Never below zero, whatever order a stop and a connection's end take.
    auto open = tcp_connections_open_.load();
    // On failure compare_exchange_weak reloads open, so the loop retries until it either
    // decrements or sees zero.
    while (open > 0 && !tcp_connections_open_.compare_exchange_weak(open, open - 1)) {
    }
}

MetricsCounters MetricsRegistry::counters() const
{
    MetricsCounters counters;
    {
        std::lock_guard lock(polls_lock_);
        counters.polls = polls_;
    }
    counters.history_write_failures = history_write_failures_;
    counters.mail_send_failures = mail_send_failures_;
    counters.tcp_connections_open = tcp_connections_open_;
    counters.tcp_connections_accepted = tcp_connections_accepted_;
    return counters;
}

MetricsRegistry& metrics()
{
    static MetricsRegistry registry;
    return registry;
}

} // namespace tessivar
