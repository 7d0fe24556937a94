#include "alarm_mail_notifier.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <stdexcept>

#include "file_path_manager.h"
#include "lang/language_manager.h"
#include "utils/credential_store.h"
#include "utils/mail_sender.h"
#include "utils/metrics_registry.h"
#include "utils/report_once.h"
#include "utils/settings_file.h"

namespace tessivar {
namespace {

const Json& member(const Json& object, const char* name)
{
    static const Json absent;
    if (!object.is_object())
        return absent;
    const auto it = object.find(name);
    return it == object.end() ? absent : *it;
}

// A setting as text: texts as they are, nothing as the empty text, anything
// else in its JSON form.
std::string text_of(const Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return to_line_json(value);
}

// A receiver's threshold: a whole number or the text of one; anything else is 0,
// so that receiver gets every event.
int threshold_of(const Json& level)
{
    if (level.is_null())
        return 0;
    if (level.is_number_integer()) {
        const auto n = level.get<std::int64_t>();
        return n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : static_cast<int>(n);
    }
    if (level.is_number_float()) {
        const double d = level.get<double>();
        return std::isfinite(d) && std::abs(d) < 1e9 ? static_cast<int>(d) : 0;
    }
    if (level.is_string()) {
        std::string text = level.get<std::string>();
        const auto not_space = [](unsigned char c) { return !std::isspace(c); };
        text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
        text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
        if (text.size() > 1 && text.front() == '+' && text[1] != '-')
            text.erase(0, 1);
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size())
            return value;
    }
    return 0;
}

std::string password_of(const Json& config)
{
    const Json& password = member(config, "password");
    return password.is_string() ? password.get<std::string>() : std::string();
}

bool is_whole_number_or_its_text(const Json& value)
{
    try {
        MailSender::parse_port(value); // the same reading as a port: a whole number or the text of one
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Why a mail setting cannot be used, or nothing when it can. Only the members
// that must be numbers are checked; texts of any content are the user's to choose.
std::optional<std::string> check_mail_setting(std::string_view name, const Json& value)
{
    if (name == "port") {
        if (!is_whole_number_or_its_text(value))
            return "must be a whole number from 1 to 65535";
        const int port = MailSender::parse_port(value);
        if (port < 1 || port > 65535)
            return "must be a whole number from 1 to 65535";
    } else if (name == "receiver" && value.is_array()) {
        for (const auto& receiver : value) {
            const Json& level = member(receiver, "level");
            if (!level.is_null() && !is_whole_number_or_its_text(level))
                return "has a \"level\" that is not a whole number (found " + to_line_json(level) + ")";
        }
    }
    return std::nullopt;
}

AlarmEmailNotifier::SenderFactory smtp_sender_factory(std::optional<std::filesystem::path> ca_file)
{
    return [ca_file](const Json& settings) -> AlarmEmailNotifier::SendFunction {
        MailSender::Options options;
        options.ca_file = ca_file;
        auto sender = std::make_shared<MailSender>(
            text_of(member(settings, "server")), member(settings, "port"), text_of(member(settings, "type")),
            text_of(member(settings, "account")), password_of(settings), text_of(member(settings, "from_addr")),
            text_of(member(settings, "sender_name")), options);
        return [sender](const std::vector<std::string>& to, const std::string& subject, const std::string& content) {
            return sender->send(to, subject, content);
        };
    };
}

} // namespace

std::filesystem::path AlarmEmailNotifier::default_path()
{
    return paths::user_config_dir() / "mail_config.json";
}

Json AlarmEmailNotifier::default_config()
{
    Json config = Json::object();
    config["enabled"] = false;
    config["server"] = "";
    config["port"] = 25;
    config["type"] = "NULL";
    config["account"] = "";
    config["password"] = "";
    config["from_addr"] = "";
    config["sender_name"] = "";
    config["receiver"] = Json::array();
    config["subject"] = "";
    return config;
}

AlarmEmailNotifier::AlarmEmailNotifier(std::filesystem::path config_path)
    : AlarmEmailNotifier(std::move(config_path), Options{})
{
}

AlarmEmailNotifier::AlarmEmailNotifier(std::filesystem::path config_path, Options options)
    : config_path_(std::move(config_path)),
      sender_factory_(options.sender_factory ? std::move(options.sender_factory)
                                             : smtp_sender_factory(std::move(options.ca_file))),
      config_(load_mail_config())
{
}

Json AlarmEmailNotifier::load_mail_config() const
{
    Json config = load_settings(config_path_, default_config());
    // A member that cannot be used is named once and kept as written: with no
    // usable port the lines wait for a fix (a guessed port could send the log-in
    // in the clear to a server the user never chose).
    for (const auto& [name, value] : config.items()) {
        if (const auto why = check_mail_setting(name, value))
            report_once(config_path_.string() + " \"" + name + "\"", *why + " (found " + to_line_json(value) + ")");
    }
    // The file holds an empty text where the password was; a password written
    // into the file by hand is still used (and moved at the next save).
    if (password_of(config).empty()) {
        try {
            if (const auto stored = credential_store().read(credential_entry::kMailPassword))
                config["password"] = *stored;
        } catch (...) {
            report_once("credential store", current_exception_text());
        }
    }
    return config;
}

void AlarmEmailNotifier::save_mail_config(const Json& config) const
{
    const std::string password = password_of(config);
    std::optional<std::string> previous;
    if (!password.empty()) {
        previous = credential_store().read(credential_entry::kMailPassword);
        credential_store().write(credential_entry::kMailPassword, password);
    }
    Json file = config;
    file["password"] = "";
    try {
        save_settings(config_path_, file);
    } catch (...) {
        // The settings stay as they were, so the stored password does too.
        if (!password.empty()) {
            try {
                if (previous)
                    credential_store().write(credential_entry::kMailPassword, *previous);
                else
                    credential_store().remove(credential_entry::kMailPassword);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
}

Json AlarmEmailNotifier::get_mail_config() const
{
    std::lock_guard lock(mutex_);
    return config_;
}

void AlarmEmailNotifier::update_mail_config(const Json& new_config)
{
    if (!new_config.is_object())
        throw std::invalid_argument("mail settings must be a JSON object");
    std::lock_guard lock(mutex_);
    // Refused whole, before anything is saved or changed. A member sent back as it
    // is stored passes: settings read (a file edited by hand) can always be saved.
    for (const auto& [name, value] : new_config.items()) {
        const auto stored = config_.find(name);
        if (stored != config_.end() && *stored == value)
            continue;
        if (const auto why = check_mail_setting(name, value))
            throw std::invalid_argument("\"" + name + "\" " + *why);
    }
    const Json merged = overlay_top_level(config_, new_config);
    save_mail_config(merged); // throws before anything here has changed
    queue_.clear();
    config_ = load_mail_config();
}

void AlarmEmailNotifier::add_alarm_record(const std::string& device_name, const std::string& strNameKey, bool sts,
                                          WallTime time, int alarm_level)
{
    const std::string line = "[" + device_name + "] " + tr(strNameKey) + " " + tr(sts ? "strHappen" : "strDisappear")
        + " " + format_datetime(time) + "\n";

    std::lock_guard lock(mutex_);
    if (!json_truthy(member(config_, "enabled")))
        return;
    const Json& receivers = member(config_, "receiver");
    if (!receivers.is_array())
        return;
    for (const auto& receiver : receivers) {
        if (!receiver.is_object())
            continue;
        const std::string address = text_of(member(receiver, "email"));
        const Json& level = member(receiver, "level");
        if (alarm_level < (level.is_null() ? 0 : threshold_of(level)))
            continue;
        auto entry = std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) { return e.first == address; });
        if (entry == queue_.end())
            entry = queue_.insert(queue_.end(), {address, {}});
        entry->second.push_back(line);
    }
}

void AlarmEmailNotifier::trim_queue()
{
    for (auto& [address, lines] : queue_) {
        if (lines.size() > MAIL_QUEUE_LIMIT_PER_RECEIVER)
            lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(MAIL_QUEUE_LIMIT_PER_RECEIVER));
    }
}

void AlarmEmailNotifier::check_and_send()
{
    SendFunction send;
    std::string subject;
    Queue batch;
    {
        std::lock_guard lock(mutex_);
        if (!json_truthy(member(config_, "enabled")))
            return;
        const bool anything_queued =
            std::any_of(queue_.begin(), queue_.end(), [](const auto& entry) { return !entry.second.empty(); });
        if (!anything_queued)
            return;
        if (!json_truthy(member(config_, "server")) || !json_truthy(member(config_, "account"))
            || !json_truthy(member(config_, "port"))) {
            trim_queue(); // they wait for settings that work, but not without end
            return;
        }
        try {
            send = sender_factory_(config_);
        } catch (const std::exception&) {
            trim_queue(); // a port that is not a number: the lines wait for a fix
            return;
        }
        subject = text_of(member(config_, "subject"));
        batch = std::move(queue_);
        queue_.clear();
    }

    // Sent without the lock: each attempt may take several seconds.
    for (const auto& [address, lines] : batch) {
        if (lines.empty())
            continue;
        std::string content;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0)
                content += '\n';
            content += lines[i];
        }
        try {
            if (!send({address}, subject, content))
                metrics().count_mail_send_failure();
        } catch (const std::exception&) {
            metrics().count_mail_send_failure();
            // A failed send loses its lines, like any other failure to send.
        }
    }
}

std::vector<std::pair<std::string, std::vector<std::string>>> AlarmEmailNotifier::queued_lines() const
{
    std::lock_guard lock(mutex_);
    return queue_;
}

} // namespace tessivar
