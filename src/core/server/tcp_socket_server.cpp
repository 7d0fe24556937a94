#include "server/tcp_socket_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "file_path_manager.h"
#include "lang/language_manager.h"
#include "utils/ascii_text.h"
#include "utils/console.h"
#include "utils/number_text.h"
#include "utils/settings_file.h"
#include "utils/utf8.h"

namespace tessivar {
namespace {

constexpr std::size_t kReadSize = 4096;

// Commands that change something: served to trusted peers only.
const char* const kWriteCommands[] = {"add_device",          "delete_device",   "update_device",
                                      "set_shutdown_config", "set_mail_config", "set_data"};

Json error_reply(const std::string& message)
{
    return Json{{"status", "error"}, {"msg", message}};
}

Json success_reply()
{
    return Json{{"status", "success"}};
}

// "Empty" as requests use it: absent, null, false, zero, "", [] or {}.
bool is_empty(const Json& request, const char* member)
{
    const auto it = request.find(member);
    return it == request.end() || !json_truthy(*it);
}

Json member_or(const Json& request, const char* member, Json fallback)
{
    const auto it = request.find(member);
    return it == request.end() ? std::move(fallback) : *it;
}

// The value of a get_data item: "0" for nothing or zero, else its number text.
std::string value_text(const std::optional<Json>& value)
{
    if (!value || !json_truthy(*value))
        return "0";
    return key_text(*value);
}

std::string translated_member(DeviceManager& manager, const std::string& device_id, const std::string& vid,
                              const char* member)
{
    const auto key = manager.get_vid_config(device_id, vid, member);
    if (!key || !json_truthy(*key))
        return "";
    return tr(key_text(*key));
}

// A whole number for paging; throws for anything else. A number past the
// signed range pages like the largest one (past the end of any list).
long long paging_number(const Json& value, const char* member)
{
    if (value.is_number_unsigned())
        return static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                              std::numeric_limits<long long>::max()));
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    throw std::invalid_argument(std::string("'") + member + "' must be a whole number");
}

// Python's slice bounds: negative counts from the end, clamped to the list.
std::size_t slice_bound(long long index, std::size_t length)
{
    const auto size = static_cast<long long>(length);
    if (index < 0)
        index = std::max(0LL, size + index);
    return static_cast<std::size_t>(std::min(index, size));
}

// offset + num, the end of a page. Beyond the signed range it is clamped, which
// slice_bound would do with the exact sum anyway.
long long page_end(long long offset, long long num)
{
    constexpr long long most = std::numeric_limits<long long>::max();
    constexpr long long least = std::numeric_limits<long long>::min();
    if (num > 0 && offset > most - num)
        return most;
    if (num < 0 && offset < least - num)
        return least;
    return offset + num;
}

void blank_member(Json& object, const char* member)
{
    if (object.is_object() && object.contains(member))
        object[member] = "";
}

bool empty_or_absent(const Json& object, const char* member)
{
    const auto it = object.find(member);
    return it == object.end() || (it->is_string() && it->get_ref<const std::string&>().empty()) || it->is_null();
}

bool parse_ipv4(const std::string& text, std::uint32_t& address)
{
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

} // namespace

// --- peers -------------------------------------------------------------------------

std::string PeerAddress::text() const
{
    in_addr raw{};
    raw.s_addr = htonl(address);
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, buffer, sizeof buffer);
    return std::string("('") + buffer + "', " + std::to_string(port) + ")";
}

TrustedHosts::TrustedHosts(const Json& entries)
{
    if (!entries.is_array())
        return;
    for (const auto& entry : entries) {
        if (!entry.is_string())
            continue;
        const std::string text = trim_space(entry.get<std::string>());
        const auto slash = text.find('/');
        std::uint32_t address = 0;
        if (!parse_ipv4(text.substr(0, slash), address))
            continue;
        int prefix = 32;
        if (slash != std::string::npos) {
            const std::string bits = text.substr(slash + 1);
            if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), ::isdigit))
                continue;
            prefix = std::stoi(bits);
            if (prefix > 32)
                continue;
        }
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        blocks_.push_back({address & mask, mask});
    }
}

bool TrustedHosts::allows(const PeerAddress& peer) const
{
    if (peer.is_loopback())
        return true;
    return std::any_of(blocks_.begin(), blocks_.end(),
                       [&](const Block& block) { return (peer.address & block.mask) == block.network; });
}

// --- life cycle ------------------------------------------------------------------------

std::filesystem::path TCPSocketServer::default_server_config_path()
{
    return paths::user_config_dir() / "server_config.json";
}

Json TCPSocketServer::default_server_config()
{
    return Json{{"trusted_hosts", Json::array()}};
}

TCPSocketServer::TCPSocketServer(DeviceManager& device_manager, DataMonitor& data_monitor, std::string host, int port)
    : TCPSocketServer(device_manager, data_monitor, std::move(host), port, Options{})
{
}

TCPSocketServer::TCPSocketServer(DeviceManager& device_manager, DataMonitor& data_monitor, std::string host, int port,
                                 Options options)
    : device_manager_(device_manager),
      data_monitor_(data_monitor),
      host_(std::move(host)),
      port_(port),
      options_(std::move(options))
{
    if (options_.server_config_path.empty())
        options_.server_config_path = default_server_config_path();
    const Json config = load_settings(options_.server_config_path, default_server_config());
    trusted_ = TrustedHosts(member_or(config, "trusted_hosts", Json::array()));
}

TCPSocketServer::~TCPSocketServer()
{
    stop();
}

void TCPSocketServer::start()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    const auto fail = [fd](const char* what) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), what);
    };
    const int reuse = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        fail("setsockopt");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const std::string host = host_ == "localhost" ? "127.0.0.1" : host_;
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + host_);
    }
    if (port_ < 0 || port_ > 65535) {
        ::close(fd);
        throw std::system_error(EINVAL, std::generic_category(), "port out of range");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    if (::listen(fd, 32) != 0)
        fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);

    server_socket_ = fd;
    running_ = true;
    print_line("TCP server started on " + host_ + ":" + std::to_string(port_));
    listen_thread_ = std::thread([this] { listen_loop(); });
}

void TCPSocketServer::stop()
{
    const bool was_running = running_.exchange(false);
    {
        std::lock_guard lock(client_lock_);
        for (const auto& connection : clients_) {
            if (connection->socket >= 0)
                ::shutdown(connection->socket, SHUT_RDWR); // wakes its reader; the thread closes it
        }
    }
    if (server_socket_ >= 0)
        ::shutdown(server_socket_, SHUT_RDWR);
    if (listen_thread_.joinable())
        listen_thread_.join();
    if (server_socket_ >= 0) {
        ::close(server_socket_);
        server_socket_ = -1;
    }
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(client_lock_);
        connections.swap(clients_);
    }
    for (auto& connection : connections) {
        if (connection->thread.joinable())
            connection->thread.join();
    }
    if (was_running)
        print_line("TCP server stopped");
}

void TCPSocketServer::listen_loop()
{
    while (running_) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(server_socket_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!running_)
                break;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            print_line("Failed to accept client connection");
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let resources come back
            continue;
        }
        reap_finished_connections();

        PeerAddress peer{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
        std::lock_guard lock(client_lock_);
        const auto active = static_cast<std::size_t>(std::count_if(
            clients_.begin(), clients_.end(), [](const auto& connection) { return !connection->finished; }));
        if (!running_ || active >= options_.max_connections) {
            ::close(fd); // over the cap: refused at once, the loop goes on
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = fd;
        connection->peer = peer;
        Connection& ref = *connection;
        clients_.push_back(std::move(connection));
        print_line("Client connected: " + peer.text());
        ref.thread = std::thread([this, &ref] { handle_client(ref); });
    }
}

void TCPSocketServer::reap_finished_connections()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(client_lock_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if ((*it)->finished) {
                finished.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        if (connection->thread.joinable())
            connection->thread.join();
    }
}

void TCPSocketServer::handle_client(Connection& connection)
{
    const int fd = connection.socket;
    const std::string peer_text = connection.peer.text();
    char buffer[kReadSize];
    while (running_) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            print_line("Client " + peer_text + " error");
            break;
        }
        const std::string text = utf8::drop_invalid(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (text.empty())
            break;
        const std::string reply = process_data(text, connection.peer);
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t m = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                break; // the peer has gone; the next read notices
            sent += static_cast<std::size_t>(m);
        }
    }
    {
        std::lock_guard lock(client_lock_);
        ::close(fd);
        connection.socket = -1;
    }
    print_line("Client disconnected: " + peer_text);
    connection.finished = true;
}

// --- requests ---------------------------------------------------------------------------

std::string TCPSocketServer::process_data(const std::string& text, const PeerAddress& peer)
{
    Json request;
    try {
        request = Json::parse(text);
    } catch (const Json::exception&) {
        return to_reply_line(error_reply("Invalid JSON format"));
    }
    try {
        return to_reply_line(dispatch_command(request, peer));
    } catch (const std::exception& e) {
        return to_reply_line(error_reply(std::string("Internal error: ") + e.what()));
    }
}

Json TCPSocketServer::dispatch_command(const Json& request, const PeerAddress& peer)
{
    if (!request.is_object())
        throw std::invalid_argument("the request must be a JSON object");
    const auto command_it = request.find("command");
    if (command_it == request.end() || !command_it->is_string())
        return error_reply("Unknown command");
    const std::string& command = command_it->get_ref<const std::string&>();

    const bool changes_something = std::any_of(std::begin(kWriteCommands), std::end(kWriteCommands),
                                               [&](const char* name) { return command == name; });
    if (changes_something && !trusted_.allows(peer))
        return error_reply("Permission denied");

    if (command == "get_data")
        return handle_get_data(request, false);
    if (command == "get_data_raw")
        return handle_get_data(request, true);
    if (command == "get_current_alarm")
        return handle_current_alarm(request);
    if (command == "get_history_alarm")
        return handle_history_alarm(request);
    if (command == "list_devices")
        return handle_list_devices();
    if (command == "add_device")
        return handle_add_device(request);
    if (command == "delete_device")
        return handle_delete_device(request);
    if (command == "update_device")
        return handle_update_device(request);
    if (command == "get_shutdown_config")
        return handle_get_shutdown_config();
    if (command == "set_shutdown_config")
        return handle_set_shutdown_config(request);
    if (command == "get_mail_config")
        return handle_get_mail_config();
    if (command == "set_mail_config")
        return handle_set_mail_config(request);
    if (command == "set_data")
        return handle_set_data(request);
    return error_reply("Unknown command");
}

Json TCPSocketServer::handle_get_data(const Json& request, bool raw)
{
    if (is_empty(request, "name"))
        return error_reply("Device name is required");
    const Json name = request.at("name");
    const Json param = member_or(request, "param", Json::array());
    if (!param.is_array())
        throw std::invalid_argument("'param' must be a list");

    std::optional<std::string> device_id;
    for (const auto& entry : device_manager_.get_devices()) {
        if (entry.is_object() && entry.contains("name") && entry["name"] == name) {
            device_id = key_text(member_or(entry, "device_id", Json()));
            break;
        }
    }
    if (!device_id)
        return error_reply("Device '" + key_text(name) + "' not found");

    Json data = Json::array();
    for (const auto& element : param) {
        const std::string vid = key_text(element);
        const std::string value = value_text(device_manager_.get_data(*device_id, vid));
        if (raw) {
            data.push_back(value);
            continue;
        }
        const std::string label = translated_member(device_manager_, *device_id, vid, "strNameKey");
        const std::string unit = translated_member(device_manager_, *device_id, vid, "strUnitKey");
        data.push_back(trim_space(label + ": " + value + " " + unit));
    }
    Json reply = success_reply();
    reply["name"] = name;
    reply["param"] = param;
    reply["data"] = std::move(data);
    return reply;
}

Json TCPSocketServer::handle_current_alarm(const Json& request)
{
    const long long offset = paging_number(member_or(request, "offset", 0), "offset");
    const long long num = paging_number(member_or(request, "num", 10), "num");
    const auto alarms = data_monitor_.get_all_alarms_sorted_by_time();
    const std::size_t start = slice_bound(offset, alarms.size());
    const std::size_t end = slice_bound(page_end(offset, num), alarms.size());

    Json data = Json::array();
    for (std::size_t i = start; i < end; ++i) {
        const auto& alarm = alarms[i];
        // An alarm whose history record the database still refuses is shown all the same, marked.
        data.push_back(alarm.name + ": " + tr(alarm.strNameKey) + ", " + format_timestamp(alarm.time)
                       + (alarm.recorded ? "" : " (not yet recorded)"));
    }
    Json reply = success_reply();
    reply["total"] = alarms.size();
    reply["data"] = std::move(data);
    return reply;
}

Json TCPSocketServer::handle_history_alarm(const Json& request)
{
    const long long offset = paging_number(member_or(request, "offset", 0), "offset");
    const long long num = paging_number(member_or(request, "num", 10), "num");
    const auto history = data_monitor_.get_alarm_history(std::nullopt, offset, num);
    const auto total = data_monitor_.get_alarm_history_count();

    Json data = Json::array();
    for (const auto& entry : history) {
        std::string line = entry.name + ": " + tr(entry.record.strNameKey);
        if (entry.record.sts == 0)
            line += " - " + tr("strDisappear");
        line += ", " + format_timestamp(entry.record.time);
        data.push_back(std::move(line));
    }
    Json reply = success_reply();
    reply["total"] = total;
    reply["data"] = std::move(data);
    return reply;
}

Json TCPSocketServer::handle_list_devices()
{
    Json devices = device_manager_.get_devices();
    for (auto& entry : devices) {
        if (entry.is_object() && entry.contains("config")) {
            blank_member(entry["config"], "auth_key");
            blank_member(entry["config"], "priv_key");
        }
    }
    Json reply = success_reply();
    reply["devices"] = std::move(devices);
    return reply;
}

Json TCPSocketServer::handle_add_device(const Json& request)
{
    const bool added = device_manager_.add_device(member_or(request, "param", Json::object()));
    Json reply = success_reply();
    reply["result"] = added;
    return reply;
}

Json TCPSocketServer::handle_delete_device(const Json& request)
{
    const Json param = member_or(request, "param", Json::object());
    if (!param.is_object())
        throw std::invalid_argument("'param' must be an object");
    if (is_empty(param, "device_id"))
        return error_reply("device_id missing");
    const Json& id = param["device_id"];
    bool removed = false;
    if (id.is_string()) {
        data_monitor_.remove_device_alarms(id.get<std::string>());
        removed = device_manager_.remove_device(id.get<std::string>());
    } else {
        // An identifier that is not text names no device; the countdown still ends.
        data_monitor_.cancel_shutdown();
    }
    Json reply = success_reply();
    reply["result"] = removed;
    return reply;
}

Json TCPSocketServer::handle_update_device(const Json& request)
{
    Json param = member_or(request, "param", Json::object());
    if (!param.is_object())
        throw std::invalid_argument("'param' must be an object");
    if (is_empty(param, "device_id"))
        return error_reply("device_id missing");
    const Json id = param["device_id"];
    bool updated = false;
    if (id.is_string()) {
        const std::string device_id = id.get<std::string>();
        // Keys left empty keep the stored ones: a client that sends back what
        // it read never wipes them.
        auto config = param.find("config");
        const auto stored = device_manager_.get_device(device_id);
        if (config != param.end() && config->is_object() && stored && stored->contains("config")) {
            const Json& stored_config = (*stored)["config"];
            for (const char* key : {"auth_key", "priv_key"}) {
                if (!empty_or_absent(*config, key))
                    continue;
                if (stored_config.is_object() && !empty_or_absent(stored_config, key))
                    (*config)[key] = stored_config[key];
            }
        }
        updated = device_manager_.update_device(device_id, param);
    }
    Json reply = success_reply();
    reply["result"] = updated;
    return reply;
}

Json TCPSocketServer::handle_get_shutdown_config()
{
    Json config = data_monitor_.get_config();
    if (config.contains("esxi"))
        blank_member(config["esxi"], "password");
    Json reply = success_reply();
    reply["config"] = std::move(config);
    return reply;
}

Json TCPSocketServer::handle_set_shutdown_config(const Json& request)
{
    Json param = member_or(request, "param", Json::object());
    if (!param.is_object())
        throw std::invalid_argument("'param' must be an object");
    auto esxi = param.find("esxi");
    if (esxi != param.end() && esxi->is_object() && empty_or_absent(*esxi, "password")) {
        const Json current = data_monitor_.get_config();
        const auto stored = current.find("esxi");
        if (stored != current.end() && stored->is_object() && stored->contains("password"))
            (*esxi)["password"] = (*stored)["password"];
    }
    data_monitor_.update_config(param);
    return success_reply();
}

Json TCPSocketServer::handle_get_mail_config()
{
    Json config = data_monitor_.mail_notifier().get_mail_config();
    blank_member(config, "password");
    Json reply = success_reply();
    reply["config"] = std::move(config);
    return reply;
}

Json TCPSocketServer::handle_set_mail_config(const Json& request)
{
    Json param = member_or(request, "param", Json::object());
    if (!param.is_object())
        throw std::invalid_argument("'param' must be an object");
    const auto password = param.find("password");
    if (password != param.end() && password->is_string() && password->get_ref<const std::string&>().empty())
        param.erase("password");
    data_monitor_.mail_notifier().update_mail_config(param);
    return success_reply();
}

Json TCPSocketServer::handle_set_data(const Json& request)
{
    const auto value = request.find("value");
    if (is_empty(request, "device_id") || is_empty(request, "param") || value == request.end() || value->is_null())
        return error_reply("Missing parameters");
    const Json& id = request["device_id"];
    bool queued = false;
    try {
        queued = id.is_string() && device_manager_.set_data(id.get<std::string>(), request["param"], *value);
    } catch (const std::exception& e) {
        return error_reply(std::string("Set failed: ") + e.what());
    }
    if (!queued)
        return error_reply("Set failed: no such device or variable");
    Json reply = success_reply();
    reply["msg"] = "Data updated";
    return reply;
}

} // namespace tessivar
