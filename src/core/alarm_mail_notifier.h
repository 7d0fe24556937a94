#pragma once

// Alarm mail: keeps the mail settings (mail_config.json, the password in the
// credential store), collects one line per alarm event for every receiver whose
// level threshold the event reaches, and at the end of each monitoring pass sends
// each receiver one mail with its lines.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "utils/json_util.h"
#include "utils/time_text.h"

namespace tessivar {

// While mail is enabled but cannot be sent, each receiver keeps at most this many
// of its newest lines.
inline constexpr std::size_t MAIL_QUEUE_LIMIT_PER_RECEIVER = 1000;

class AlarmEmailNotifier {
public:
    // Sends one mail (addresses, subject, body); true when the server took it.
    using SendFunction =
        std::function<bool(const std::vector<std::string>&, const std::string&, const std::string&)>;
    // Makes the sender for one pass from the settings; throws when it cannot
    // (a port that is not a number), and the queued lines then stay.
    using SenderFactory = std::function<SendFunction(const Json& settings)>;

    struct Options {
        // Replaces the SMTP sender (tests).
        SenderFactory sender_factory;
        // Certificate authorities the default sender trusts instead of the system's (tests).
        std::optional<std::filesystem::path> ca_file;
    };

    // USER_DATA_DIR/config/mail_config.json
    static std::filesystem::path default_path();
    static Json default_config();

    explicit AlarmEmailNotifier(std::filesystem::path config_path = default_path());
    AlarmEmailNotifier(std::filesystem::path config_path, Options options);

    // A copy of the settings, the password included.
    Json get_mail_config() const;

    // Lays the top-level members of new_config over the settings, saves them,
    // discards the queued lines and reads the file back. Throws (std::system_error
    // or std::runtime_error with the reason) when the settings cannot be saved;
    // the settings and the queue then stay as they were.
    void update_mail_config(const Json& new_config);

    // Queues the event's line for every receiver whose threshold alarm_level reaches.
    void add_alarm_record(const std::string& device_name, const std::string& strNameKey, bool sts, WallTime time,
                          int alarm_level);

    // Sends what is queued, one mail per receiver.
    void check_and_send();

    // The lines waiting for each address, in queue order.
    std::vector<std::pair<std::string, std::vector<std::string>>> queued_lines() const;

    const std::filesystem::path& config_path() const { return config_path_; }

private:
    using Queue = std::vector<std::pair<std::string, std::vector<std::string>>>;

    Json load_mail_config() const;
    void save_mail_config(const Json& config) const;
    void trim_queue();

    const std::filesystem::path config_path_;
    SenderFactory sender_factory_;

    mutable std::mutex mutex_; // guards config_ and queue_
    Json config_;
    Queue queue_;
};

} // namespace tessivar
