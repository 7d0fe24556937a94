#pragma once

// The monitoring endpoint's page: what the program knows at one moment, written
// in the Prometheus text exposition format (version 0.0.4). A pure function of
// its input, so the page can be checked without a server.
//
// Families (one HELP and TYPE line each, written even without samples so that
// scrapers see the names):
//   tessivar_device_online{device,name}                   1 online, 0 offline
//   tessivar_device_value{device,variable}                every numeric live value
//   tessivar_alarm_level{device,name,alarm}               one per current alarm, its level
//   tessivar_shutdown_countdown_seconds                   absent while no countdown runs
//   tessivar_device_poll_duration_seconds{device}         histogram
//   tessivar_device_poll_failures_total{device}
//   tessivar_history_write_failures_total
//   tessivar_mail_send_failures_total
//   tessivar_tcp_connections                              open now
//   tessivar_tcp_connections_accepted_total

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json_util.h"
#include "utils/metrics_registry.h"

namespace tessivar {

struct DeviceMetrics {
    std::string device_id;
    std::string name;
    bool online = false;
    // Variable identifier and value; values that are not numbers or booleans are left out.
    std::vector<std::pair<std::string, Json>> values;
};

struct AlarmMetrics {
    std::string device_id;
    std::string device_name;
    std::string name_key; // the alarm's "strNameKey"
    int level = 0;
};

struct MetricsSnapshot {
    std::vector<DeviceMetrics> devices;
    std::vector<AlarmMetrics> alarms;
    std::optional<long long> countdown_seconds;
    MetricsCounters counters;
};

inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

std::string render_metrics(const MetricsSnapshot& snapshot);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

} // namespace tessivar
