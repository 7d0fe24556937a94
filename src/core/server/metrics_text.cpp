/*
 * Turns a MetricsSnapshot into the Prometheus page in a fixed family order. render_metrics
 * reserves one buffer from the snapshot's counts, then writes each family's HELP and TYPE lines
 * followed by its samples through Page. Values go through sample_value, which maps JSON booleans
 * and numbers to the format's spellings and rejects other types. Label values are escaped inside
 * Page::sample, and repeated variables or alarms are dropped so no series appears twice.
 */
#include "server/metrics_text.h"

#include <cmath>
#include <set>

#include "utils/number_text.h"

namespace tessivar {

namespace {

// Sample values as the exposition format reads them: whole numbers plain, floats
// in their shortest form, and its own spellings of NaN and the infinities.
std::string sample_value(double value)
{
    // Tested before format_float so NaN and the infinities get the format's own spellings, e.g.
    // negative infinity becomes -Inf.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    return format_float(value);
}

// Unsigned is tested before signed so a value above the int64 range, such as 18446744073709551615,
// is read as uint64; strings, null, arrays and objects give nullopt, and the caller then leaves
// the sample out.
std::optional<std::string> sample_value(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? "1" : "0";
    if (value.is_number_unsigned())
        return format_unsigned(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return format_integer(value.get<std::int64_t>());
    if (value.is_number_float())
        return sample_value(value.get<double>());
    return std::nullopt;
}

// Holds the page in one string reserved up front; take() moves the text out once the page is done.
class Page {
public:
    explicit Page(std::size_t expected_bytes) { text_.reserve(expected_bytes); }

    void family(const char* name, const char* type, const char* help)
    {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }

    // labels: name and value pairs, values escaped here.
    void sample(std::string_view name, std::initializer_list<std::pair<const char*, std::string_view>> labels,
                std::string_view value)
    {
        // A label value x"y is written as x\"y, so device a, name x"y and value 1 give
        // m{device="a",name="x\"y"} 1; with no labels the line is just m 1.
        text_ += name;
        if (labels.size() > 0) {
            text_ += '{';
            bool first = true;
            for (const auto& [label, label_value] : labels) {
                if (!first)
                    text_ += ',';
                first = false;
                text_ += label;
                text_ += "=\"";
                text_ += escape_label_value(label_value);
                text_ += '"';
            }
            text_ += '}';
        }
        text_ += ' ';
        text_ += value;
        text_ += '\n';
    }

    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

} // namespace

std::string escape_label_value(std::string_view value)
{
    std::string escaped;
    // Reserving the input size fits text with nothing to escape; each escaped character adds one
    // byte more, and any other byte, carriage return included, passes unchanged.
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string render_metrics(const MetricsSnapshot& snapshot)
{
    // Room for the whole page at once: growing a large page step by step would
    // hold the old and the new copy together, and the allocator keeps that peak.
    std::size_t lines = 64 + snapshot.alarms.size();
    for (const auto& device : snapshot.devices)
        lines += device.values.size() + POLL_DURATION_BUCKETS_S.size() + 6;
    Page page(lines * 80);

    page.family("tessivar_device_online", "gauge", "Whether the device answered a poll in the last 30 seconds (1) or not (0).");
    for (const auto& device : snapshot.devices)
        page.sample("tessivar_device_online", {{"device", device.device_id}, {"name", device.name}},
                    device.online ? "1" : "0");

    page.family("tessivar_device_value", "gauge",
                "The latest value of a device variable, in the unit of its protocol definition.");
    for (const auto& device : snapshot.devices) {
        // A variable listed twice would make a duplicate series, which scrapers refuse whole.
        std::set<std::string_view> seen;
        for (const auto& [variable, value] : device.values) {
            const auto text = sample_value(value);
            // The text is checked first, so an unwritable value never enters seen and a later
            // numeric entry for the same variable still appears; otherwise the first entry wins.
            // The views point into the snapshot, which outlives the loop.
            if (text && seen.insert(variable).second)
                page.sample("tessivar_device_value", {{"device", device.device_id}, {"variable", variable}}, *text);
        }
    }

    page.family("tessivar_alarm_level", "gauge", "A current alarm of a device; the value is the alarm's level.");
    {
        std::set<std::pair<std::string_view, std::string_view>> seen;
        for (const auto& alarm : snapshot.alarms) {
            // An alarm whose device id and name key were already written is skipped whatever its
            // device name or level, so the first in snapshot order is kept.
            if (seen.emplace(alarm.device_id, alarm.name_key).second)
                page.sample("tessivar_alarm_level",
                            {{"device", alarm.device_id}, {"name", alarm.device_name}, {"alarm", alarm.name_key}},
                            format_integer(alarm.level));
        }
    }

    page.family("tessivar_shutdown_countdown_seconds", "gauge",
                "Seconds left until the protective shutdown; absent while no countdown runs.");
    if (snapshot.countdown_seconds)
        page.sample("tessivar_shutdown_countdown_seconds", {}, format_integer(*snapshot.countdown_seconds));

    // A device with no poll statistics yet gets a default PollStatistics, so its histogram and
    // failure lines are still written; each call returns a copy.
    const auto polls_of = [&](const std::string& device_id) {
        const auto found = snapshot.counters.polls.find(device_id);
        return found == snapshot.counters.polls.end() ? PollStatistics{} : found->second;
    };

    page.family("tessivar_device_poll_duration_seconds", "histogram", "How long a poll of the device took.");
    for (const auto& device : snapshot.devices) {
        const auto stats = polls_of(device.device_id);
        // stats.buckets is read with the indices of POLL_DURATION_BUCKETS_S, so it must hold at
        // least that many entries.
        for (std::size_t i = 0; i < POLL_DURATION_BUCKETS_S.size(); ++i)
            page.sample("tessivar_device_poll_duration_seconds_bucket",
                        {{"device", device.device_id}, {"le", sample_value(POLL_DURATION_BUCKETS_S[i])}},
                        format_unsigned(stats.buckets[i]));
        // The +Inf bucket and the _count sample both come from stats.polls, so they always agree.
        page.sample("tessivar_device_poll_duration_seconds_bucket", {{"device", device.device_id}, {"le", "+Inf"}},
                    format_unsigned(stats.polls));
        page.sample("tessivar_device_poll_duration_seconds_sum", {{"device", device.device_id}},
                    sample_value(stats.seconds_sum));
        page.sample("tessivar_device_poll_duration_seconds_count", {{"device", device.device_id}},
                    format_unsigned(stats.polls));
    }

    page.family("tessivar_device_poll_failures_total", "counter", "Polls and connection attempts that failed.");
    for (const auto& device : snapshot.devices)
        page.sample("tessivar_device_poll_failures_total", {{"device", device.device_id}},
                    format_unsigned(polls_of(device.device_id).failures));

    page.family("tessivar_history_write_failures_total", "counter",
                "Alarm history records the database refused (each is tried again later).");
    page.sample("tessivar_history_write_failures_total", {}, format_unsigned(snapshot.counters.history_write_failures));

    page.family("tessivar_mail_send_failures_total", "counter", "Alarm mails that could not be sent.");
    page.sample("tessivar_mail_send_failures_total", {}, format_unsigned(snapshot.counters.mail_send_failures));

    page.family("tessivar_tcp_connections", "gauge", "Connections open to the TCP command service.");
    page.sample("tessivar_tcp_connections", {}, format_unsigned(snapshot.counters.tcp_connections_open));

    page.family("tessivar_tcp_connections_accepted_total", "counter", "Connections the TCP command service accepted.");
    page.sample("tessivar_tcp_connections_accepted_total", {},
                format_unsigned(snapshot.counters.tcp_connections_accepted));

    return page.take();
}

} // namespace tessivar
