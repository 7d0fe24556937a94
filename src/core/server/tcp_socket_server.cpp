/*
 * Serves JSON commands over TCP, one request line in and one reply line out: a listening thread
 * accepts connections and starts a thread per connection, which frames bytes into requests,
 * dispatches each, and writes the reply through a sink. Each connection's access is decided once:
 * loopback peers by the kernel-reported owner of the client socket, others by the trusted_hosts
 * blocks read from the server settings file. Commands that change devices, settings or data need
 * change access; the others read from DeviceManager and DataMonitor, with keys and passwords
 * blanked. clients_ is guarded by client_lock_, and stop ends the loops before it joins the
 * threads.
 */
#include "server/tcp_socket_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "alarm_mail_notifier.h"
#include "data_monitor.h"
#include "device_manager.h"
#include "file_path_manager.h"
#include "lang/language_manager.h"
#include "monitor_vocabulary.h"
#include "server/metrics_endpoint.h"
#include "server/finished_connections.h"
#include "server/request_framer.h"
#include "server/ups_protocol_settings.h"
#include "utils/ascii_text.h"
#include "utils/console.h"
#include "utils/metrics_registry.h"
#include "utils/number_text.h"
#include "utils/settings_file.h"
#include "utils/utf8.h"

namespace tessivar {
namespace {

// Bytes read per receive into each connection's stack buffer before they go to the framer.
constexpr std::size_t kReadSize = 4096;
// Connections the kernel may queue before listen_loop accepts them.
constexpr int kListenBacklog = 32;

// Commands that change something: served to trusted peers only.
const char* const kWriteCommands[] = {"add_device",          "delete_device",   "update_device",
                                      "set_shutdown_config", "set_mail_config", "set_data"};

// Every failure reply has this shape; the connection stays open after it unless the caller ends
// it.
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
    // Uses json_truthy, so "name": 0 or "name": "" counts as missing.
    const auto it = request.find(member);
    return it == request.end() || !json_truthy(*it);
}

Json member_or(const Json& request, const char* member, Json fallback)
{
    const auto it = request.find(member);
    // Returns a copy of the member, or the fallback when it is absent.
    return it == request.end() ? std::move(fallback) : *it;
}

// The value of a get_data item: "0" for nothing or zero, else its number text.
std::string value_text(const std::optional<Json>& value)
{
    // Example: an absent value or 0 gives "0"; 230 gives its key_text.
    if (!value || !json_truthy(*value))
        return "0";
    return key_text(*value);
}

std::string translated_member(DeviceManager& manager, const std::string& device_id, const std::string& vid,
                              const char* member)
{
    const auto key = manager.get_vid_config(device_id, vid, member);
    // No key, or a falsy one, gives "", so the label or unit drops out of the get_data line.
    if (!key || !json_truthy(*key))
        return "";
    return tr(key_text(*key));
}

// A whole number for paging; throws for anything else. A number past the
// signed range pages like the largest one (past the end of any list).
long long paging_number(const Json& value, const char* member)
{
    // An unsigned number above the signed maximum is clamped: 2^64-1 becomes LLONG_MAX, past the
    // end of any list.
    if (value.is_number_unsigned())
        return static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                              std::numeric_limits<long long>::max()));
    if (value.is_number_integer())
        return value.get<long long>();
    // true pages as 1 and false as 0; floats, strings and the rest throw, which serve_request
    // turns into an "Internal error" reply.
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    throw std::invalid_argument(std::string("'") + member + "' must be a whole number");
}

// Python's slice bounds: negative counts from the end, clamped to the list.
std::size_t slice_bound(long long index, std::size_t length)
{
    // Example with length 5: -2 gives 3, -9 gives 0, 7 gives 5.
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
    // Example: offset LLONG_MAX-1 and num 10 give LLONG_MAX, which slice_bound then clamps to the
    // list length.
    if (num > 0 && offset > most - num)
        return most;
    // Example: offset -3 and num -2 give -5; only a sum below the signed minimum is clamped.
    if (num < 0 && offset < least - num)
        return least;
    return offset + num;
}

void blank_member(Json& object, const char* member)
{
    // Only a member that exists is blanked, so a reply never gains members; a non-object is left
    // as it is.
    if (object.is_object() && object.contains(member))
        object[member] = "";
}

bool empty_or_absent(const Json& object, const char* member)
{
    const auto it = object.find(member);
    // Unlike is_empty, only an empty string or null counts here; false or 0 is a given value.
    return it == object.end() || (it->is_string() && it->get_ref<const std::string&>().empty()) || it->is_null();
}

// Settings members this program does not know are kept as they come, but only
// as plain values: a request cannot make the settings file hold a structure
// of any size or depth.
void refuse_unknown_structures(const Json& param, const Json& known)
{
    // Only objects and arrays are refused, and only under unknown names; known members are passed
    // on as sent.
    for (const auto& [name, value] : param.items()) {
        if (!known.contains(name) && (value.is_object() || value.is_array()))
            throw std::invalid_argument("unknown setting '" + name + "' must be a plain value");
    }
}

} // namespace

// --- peers -------------------------------------------------------------------------

TrustedHosts::TrustedHosts(const Json& entries)
{
    // Anything but an array gives no blocks, so only loopback peers pass allows.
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
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; its mask 0
        // matches every address. Example: /24 gives 0xFFFFFF00.
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        blocks_.push_back({address & mask, mask});
    }
}

bool TrustedHosts::allows(const PeerAddress& peer) const
{
    // Loopback always passes here; access_of decides loopback peers before it asks allows.
    if (peer.is_loopback())
        return true;
    return std::any_of(blocks_.begin(), blocks_.end(),
                       [&](const Block& block) { return (peer.address & block.mask) == block.network; });
}

bool ConnectionLimits::admits(std::size_t open_total, std::size_t open_from_address, bool loopback,
                              bool privileged) const
{
    // Example with total 32 and reserved 4: an unprivileged peer is refused once 28 are open, a
    // privileged one only at 32. min keeps reserved from exceeding total.
    if (open_total >= total)
        return false;
    if (!privileged && open_total + std::min(reserved, total) >= total)
        return false;
    // The per-address limit does not apply to loopback peers.
    return loopback || open_from_address < per_address;
}

// --- life cycle ------------------------------------------------------------------------

std::filesystem::path TCPSocketServer::default_server_config_path()
{
    return paths::user_config_dir() / "server_config.json";
}

Json TCPSocketServer::default_server_config()
{
    // "metrics" is read by the metrics endpoint (off unless enabled); it is written
    // into a new file so that people find it there.
    return Json{{"trusted_hosts", Json::array()},
                {"ups_protocol", UpsProtocolSettings::defaults()},
                {"metrics", MetricsSettings::default_json()}};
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
    // Missing members are taken from the defaults; only trusted_hosts is read here.
    const Json config = load_settings(options_.server_config_path, default_server_config());
    trusted_ = TrustedHosts(member_or(config, "trusted_hosts", Json::array()));
}

TCPSocketServer::~TCPSocketServer()
{
    stop();
}

void TCPSocketServer::start()
{
    // listen_tcp parses dotted IPv4 only, so "localhost" is mapped here. port_ is updated when 0
    // asked for a free port. A throw leaves running_ false and no thread started.
    server_socket_ = listen_tcp(host_ == "localhost" ? "127.0.0.1" : host_, port_, kListenBacklog);
    running_ = true;
    print_line("TCP server started on " + host_ + ":" + std::to_string(port_));
    // The thread uses server_socket_, which must already be listening, and running_, set just
    // before.
    listen_thread_ = std::thread([this] { listen_loop(); });
}

void TCPSocketServer::stop()
{
    // exchange makes stop callable again (the destructor calls it) while "stopped" is printed
    // once. The order counts: clients are shut down so their threads wake, the listener is shut
    // down so accept returns, the listen thread is joined before the listener is closed so no
    // accept runs on a closed handle, and client threads are joined last, when no new ones can be
    // added.
    const bool was_running = running_.exchange(false);
    shut_down_connections(clients_, client_lock_);
    server_socket_.shutdown();
    if (listen_thread_.joinable())
        listen_thread_.join();
    server_socket_.close();
    join_all_connections(clients_, client_lock_);
    if (was_running)
        print_line("TCP server stopped");
}

PeerAccess TCPSocketServer::access_of(const PeerAddress& peer, const PeerAddress& local) const
{
    if (peer.is_loopback()) {
        // Every local user can reach loopback; only our own user and root may
        // change what a program running as us does. "trusted_hosts" does not
        // widen that: an entry for 127.0.0.1 would trust every local user.
        const auto user = loopback_peer_user(peer, local);
        // An unknown owner means read-only; uid 0 is root (Windows reports its system account as
        // 0).
        return user && (*user == own_user() || *user == 0) ? PeerAccess::change : PeerAccess::read_only;
    }
    return trusted_.allows(peer) ? PeerAccess::change : PeerAccess::read_only;
}

void TCPSocketServer::listen_loop()
{
    // Read once for the whole loop.
    const ConnectionLimits limits{options_.max_connections, options_.reserved_connections, options_.max_per_address};
    while (running_) {
        AcceptedConnection accepted;
        try {
            accepted = accept_connection(server_socket_);
        } catch (const std::system_error& e) {
            // stop's shutdown makes accept fail; with running_ false the loop ends instead of
            // logging.
            if (!running_)
                break;
            const int error = e.code().value();
            if (error == EINTR || error == ECONNABORTED)
                continue;
            print_line("Failed to accept client connection");
            // When descriptors or memory run out, a short sleep keeps the loop from spinning on
            // the same failure.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let resources come back
            continue;
        }
        // Finished connections are removed before the count, so they do not fill the limits.
        reap_finished_connections();

        const PeerAddress peer = accepted.peer;
        // Privilege here only decides the reserved slots; what a peer may do is decided by
        // access_of in its thread.
        const bool privileged = peer.is_loopback() || trusted_.allows(peer);
        std::lock_guard lock(client_lock_);
        std::size_t open_total = 0;
        std::size_t open_from_address = 0;
        for (const auto& connection : clients_) {
            // A connection that has ended but is not yet reaped is not counted.
            if (connection->finished)
                continue;
            ++open_total;
            if (connection->peer.address == peer.address)
                ++open_from_address;
        }
        // running_ is checked again under client_lock_, the lock stop hands to
        // shut_down_connections, so no connection is added after stop has started shutting
        // connections down.
        if (!running_ || !limits.admits(open_total, open_from_address, peer.is_loopback(), privileged))
            continue; // refused at once (the socket closes here), the loop goes on
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(accepted.socket);
        connection->peer = peer;
        connection->local = accepted.local;
        // The reference is taken before the move; unique_ptr keeps the Connection's address fixed
        // when clients_ grows.
        Connection& ref = *connection;
        clients_.push_back(std::move(connection));
        print_line("Client connected: " + peer.text());
        metrics().tcp_connection_opened();
        // The thread is started under client_lock_, so a reaper taking that lock finds ref.thread
        // set.
        ref.thread = std::thread([this, &ref] { handle_client(ref); });
    }
}

void TCPSocketServer::reap_finished_connections()
{
    tessivar::reap_finished_connections(clients_, client_lock_);
}

void TCPSocketServer::handle_client(Connection& connection)
{
    const Socket& socket = connection.socket;
    const std::string peer_text = connection.peer.text();
    // Send limits are set before any reply is sent.
    socket.set_send_limits(options_.send_timeout, SEND_BUFFER_BYTES);
    // Access is decided once, for the whole connection.
    const PeerAccess access = access_of(connection.peer, connection.local);
    // The sink returns false when the peer has gone or a send ran past the send timeout.
    const ReplySink sink = [&socket](std::string_view bytes) { return socket.send_all(bytes); };

    RequestFramer framer;
    bool refused = false; // ended for a fault of the stream
    auto idle_since = std::chrono::steady_clock::now();
    char buffer[kReadSize];
    bool open = true;
    while (open && running_) {
        // Takes one frame from what is buffered, so every complete request is served before
        // anything more is read.
        RequestFramer::Frame frame = framer.next();
        switch (frame.status) {
        case RequestFramer::Status::request:
            // Invalid UTF-8 sequences are dropped before the text is parsed.
            switch (serve_request(utf8::drop_invalid(frame.text), access, sink)) {
            case Served::yes:
                break;
            case Served::invalid:
                refused = true; // nothing behind an invalid request is served
                [[fallthrough]];
            case Served::peer_gone:
                open = false;
                break;
            }
            // The idle timer restarts after each served request, not on received bytes, so a
            // request trickled in too slowly counts as idle.
            idle_since = std::chrono::steady_clock::now();
            continue;
        case RequestFramer::Status::invalid:
            sink(to_reply_line(error_reply("Invalid JSON format")));
            open = false; // nothing behind an invalid request is served
            refused = true;
            continue;
        case RequestFramer::Status::too_large:
            sink(to_reply_line(error_reply("Request too large")));
            open = false;
            refused = true;
            continue;
        case RequestFramer::Status::foreign:
        case RequestFramer::Status::undecodable:
            open = false; // another protocol (a browser's request): closed without a word
            refused = true;
            continue;
        case RequestFramer::Status::incomplete:
            break;
        }
        // Example: idle_timeout 60 s with the last request 59.5 s ago gives a wait of 500 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            idle_since + options_.idle_timeout - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !socket.wait_readable(left))
            break; // idle for too long
        const long n = socket.receive(buffer, sizeof buffer);
        if (n < 0) {
            // A failure during stop is the shutdown waking this thread, so it is not logged.
            if (running_)
                print_line("Client " + peer_text + " error");
            break;
        }
        // 0 is the peer's orderly end of the stream.
        if (n == 0)
            break;
        framer.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    // Only a refused stream is drained, so the error reply is not lost to a reset caused by unread
    // bytes; during stop the drain is skipped.
    if (refused && running_)
        socket.finish(std::chrono::seconds(2));
    {
        // Closed under client_lock_, the lock stop passes with clients_ when it shuts connections
        // down.
        std::lock_guard lock(client_lock_);
        connection.socket.close();
    }
    print_line("Client disconnected: " + peer_text);
    metrics().tcp_connection_closed();
    // Set last, so a connection seen as finished has already closed its socket and logged its end.
    connection.finished = true;
}

// --- requests ---------------------------------------------------------------------------

std::string TCPSocketServer::process_data(const std::string& text, const PeerAddress& peer)
{
    // Unlike access_of, this grants change to any loopback address, without asking who owns the
    // client socket.
    return process_data(text, trusted_.allows(peer) ? PeerAccess::change : PeerAccess::read_only);
}

std::string TCPSocketServer::process_data(const std::string& text, PeerAccess access)
{
    std::string reply;
    // Collects every piece into one string; returning true keeps a streamed reply going.
    serve_request(text, access, [&reply](std::string_view piece) {
        reply.append(piece);
        return true;
    });
    return reply;
}

TCPSocketServer::Served TCPSocketServer::serve_request(const std::string& text, PeerAccess access, const ReplySink& sink)
{
    Json request;
    try {
        // The framer keeps nesting within its limit; this bounds requests
        // handed in directly as well.
        request = Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
            // An opening event reports the depth outside the new container, hence the +1. Example:
            // in "[[1]]" the inner array opens at depth 1 and nests 2 deep.
            const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
            if ((opens ? depth + 1 : depth) > RequestFramer::MAX_NESTING)
                throw std::invalid_argument("nested too deeply");
            return true;
        });
    } catch (const std::exception&) {
        // A parse error and the nesting limit give the same reply; Served::invalid makes the
        // caller end the connection.
        sink(to_reply_line(error_reply("Invalid JSON format")));
        return Served::invalid;
    }
    bool sent = false;
    // The history command is picked out before dispatch because its reply is streamed, not built
    // whole.
    const bool history_command = request.is_object() && request.value("command", Json()) == "get_history_alarm";
    try {
        if (history_command)
            sent = stream_history_alarm(request, sink);
        else
            sent = sink(to_reply_line(dispatch_command(request, access)));
    } catch (const std::exception& e) {
        // A handler's exception (such as "'param' must be a list") becomes an error reply, and the
        // connection stays open.
        std::string message = std::string("Internal error: ") + e.what();
        // A history that is not its file (kept in memory, or moved aside) says
        // so wherever a history command fails, so the client learns why.
        if (history_command) {
            if (const std::string notice = data_monitor_.history_notice(); !notice.empty())
                message += " (" + notice + ")";
        }
        sent = sink(to_reply_line(error_reply(message)));
    }
    // peer_gone when the last send failed, which ends the connection.
    return sent ? Served::yes : Served::peer_gone;
}

Json TCPSocketServer::dispatch_command(const Json& request, PeerAccess access)
{
    // Thrown, so serve_request replies "Internal error: the request must be a JSON object".
    if (!request.is_object())
        throw std::invalid_argument("the request must be a JSON object");
    const auto command_it = request.find("command");
    // A missing or non-string command is answered, not thrown.
    if (command_it == request.end() || !command_it->is_string())
        return error_reply("Unknown command");
    const std::string& command = command_it->get_ref<const std::string&>();

    const bool changes_something = std::any_of(std::begin(kWriteCommands), std::end(kWriteCommands),
                                               [&](const char* name) { return command == name; });
    // Checked before dispatch, so a read-only peer never reaches a changing handler.
    if (changes_something && access != PeerAccess::change)
        return error_reply("Permission denied");

    if (command == "get_data")
        return handle_get_data(request, false);
    if (command == "get_data_raw")
        return handle_get_data(request, true);
    if (command == "get_current_alarm")
        return handle_current_alarm(request);
    if (command == "list_devices")
        return handle_list_devices(access);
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
    // get_history_alarm never reaches here from serve_request; through this function alone it
    // would be unknown.
    return error_reply("Unknown command");
}

Json TCPSocketServer::handle_get_data(const Json& request, bool raw)
{
    if (is_empty(request, "name"))
        return error_reply("Device name is required");
    // Names are compared as JSON values, so "1" and 1 do not match.
    const Json name = request.at("name");
    const Json param = member_or(request, "param", Json::array());
    if (!param.is_array())
        throw std::invalid_argument("'param' must be a list");

    std::optional<std::string> device_id;
    for (const auto& entry : device_manager_.get_devices()) {
        // The first device with an equal name wins.
        if (entry.is_object() && entry.contains("name") && entry["name"] == name) {
            // A device without device_id gets the key_text of null.
            device_id = key_text(member_or(entry, "device_id", Json()));
            break;
        }
    }
    if (!device_id)
        return error_reply("Device '" + key_text(name) + "' not found");

    Json data = Json::array();
    // data follows param in order and count, one entry per element.
    for (const auto& element : param) {
        const std::string vid = key_text(element);
        const std::string value = value_text(device_manager_.get_data(*device_id, vid));
        if (raw) {
            data.push_back(value);
            continue;
        }
        const std::string label = translated_member(device_manager_, *device_id, vid, "strNameKey");
        const std::string unit = translated_member(device_manager_, *device_id, vid, "strUnitKey");
        // Example: label "Battery", value "95", unit "%" give "Battery: 95 %"; without label and
        // unit, ": 95".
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
    // Defaults: offset 0, num 10.
    const long long offset = paging_number(member_or(request, "offset", 0), "offset");
    const long long num = paging_number(member_or(request, "num", 10), "num");
    const auto alarms = data_monitor_.get_all_alarms_sorted_by_time();
    const std::size_t start = slice_bound(offset, alarms.size());
    // Python slice semantics: with 25 alarms, offset 20 and num 10 give items 20 to 24; offset -5
    // and num 10 give end 5 before start 20, an empty page.
    const std::size_t end = slice_bound(page_end(offset, num), alarms.size());

    Json data = Json::array();
    for (std::size_t i = start; i < end; ++i) {
        const auto& alarm = alarms[i];
        // An alarm whose history record the database still refuses is shown all the same, marked.
        data.push_back(alarm.name + ": " + tr(alarm.strNameKey) + ", " + format_timestamp(alarm.time)
                       + (alarm.recorded ? "" : " (not yet recorded)"));
    }
    Json reply = success_reply();
    // total counts all alarms, not just the page.
    reply["total"] = alarms.size();
    reply["data"] = std::move(data);
    return reply;
}

// The reply is written as it is read, HISTORY_PIECE records at a time, so a
// request for the whole history never holds more than one piece in memory, and
// a client that does not read stops the reading (the send waits, then fails).
bool TCPSocketServer::stream_history_alarm(const Json& request, const ReplySink& sink)
{
    // A negative offset is floored to 0 (no counting from the end here); a negative num reads to
    // the end of the history.
    const long long offset = std::max(0LL, paging_number(member_or(request, "offset", 0), "offset"));
    const long long num = paging_number(member_or(request, "num", 10), "num");
    const auto total = data_monitor_.get_alarm_history_count();

    Json head = success_reply();
    head["total"] = total;
    head["data"] = Json::array();
    std::string text = to_line_json(head);
    text.resize(text.size() - 2); // open the list again: "...\"data\": ["
    // Closes the list and the object and ends the reply line.
    const std::string tail = "]}\n";

    bool first = true;
    long long read = 0;
    for (;;) {
        // Each read asks for at most HISTORY_PIECE records, and no more than num still needs.
        long long want = HISTORY_PIECE;
        if (num >= 0)
            want = std::min(want, num - read);
        if (want <= 0)
            break;
        const auto history = data_monitor_.get_alarm_history(std::nullopt, offset + read, want);
        for (const auto& entry : history) {
            std::string line = entry.name + ": " + tr(entry.record.strNameKey);
            // sts 0 marks an alarm's disappearance.
            if (entry.record.sts == 0)
                line += " - " + tr("strDisappear");
            line += ", " + format_timestamp(entry.record.time);
            // first carries across pieces, so commas fall only between records.
            if (!first)
                text += ", ";
            first = false;
            text += to_line_json(Json(std::move(line)));
        }
        read += static_cast<long long>(history.size());
        // A short piece means the history has no more records.
        if (static_cast<long long>(history.size()) < want)
            break;
        // The last piece goes out together with the closing text: sent apart,
        // the short tail waits for the client's delayed acknowledgement of the
        // piece (about 40 ms on Linux) before it leaves.
        if (num >= 0 && read >= num)
            break;
        // Each full piece is sent and cleared; a failed send ends the reply with false, which ends
        // the connection.
        if (!sink(text))
            return false;
        text.clear();
    }
    // Example: num 10 and a history of 10 or more give one read of 10, then the break at read >=
    // num, and one send of records and tail.
    text += tail;
    return sink(text);
}

Json TCPSocketServer::handle_list_devices(PeerAccess access)
{
    // A copy, so blanking never touches what the manager keeps.
    Json devices = device_manager_.get_devices();
    for (auto& entry : devices) {
        if (entry.is_object() && entry.contains("config")) {
            // Keys are blanked for every peer; handle_update_device restores them when they come
            // back empty.
            blank_member(entry["config"], "auth_key");
            blank_member(entry["config"], "priv_key");
            // The v1/v2c community is the agent's password: only peers that
            // may change the device list see it (to send it back unchanged).
            if (access != PeerAccess::change)
                blank_member(entry["config"], "community");
        }
    }
    Json reply = success_reply();
    reply["devices"] = std::move(devices);
    // Devices whose part of the last monitoring pass failed, with the reason; only
    // when there are any, so the usual reply stays as clients know it.
    Json faults = Json::object();
    // The reasons are copied as given, keyed by device id.
    for (const auto& [device_id, reason] : data_monitor_.device_faults())
        faults[device_id] = reason;
    if (!faults.empty())
        reply["faults"] = std::move(faults);
    return reply;
}

Json TCPSocketServer::handle_add_device(const Json& request)
{
    // param goes to add_device as sent; result is the manager's answer.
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
    // Alarms of the device are removed before the device itself.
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
    // A copy, since param is changed below.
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
                // A key the client sent is kept as sent.
                if (!empty_or_absent(*config, key))
                    continue;
                // The stored key goes into the request; if it is empty too, the request stays as
                // sent.
                if (stored_config.is_object() && !empty_or_absent(stored_config, key))
                    (*config)[key] = stored_config[key];
            }
        }
        // The whole param, device_id included, goes to update_device.
        updated = device_manager_.update_device(device_id, param);
    }
    Json reply = success_reply();
    reply["result"] = updated;
    return reply;
}

Json TCPSocketServer::handle_get_shutdown_config()
{
    Json config = data_monitor_.get_config();
    // Only esxi.password is blanked here.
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
    // Names are checked against the default shutdown settings.
    refuse_unknown_structures(param, default_shutdown_config());
    auto esxi = param.find("esxi");
    // An empty or absent password takes the stored one, so settings read (with the password
    // blanked) and sent back keep it.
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
    refuse_unknown_structures(param, AlarmEmailNotifier::default_config());
    const auto password = param.find("password");
    // An empty password is erased, so the blank that handle_get_mail_config sends out is not
    // passed on as a password.
    if (password != param.end() && password->is_string() && password->get_ref<const std::string&>().empty())
        param.erase("password");
    data_monitor_.mail_notifier().update_mail_config(param);
    return success_reply();
}

Json TCPSocketServer::handle_set_data(const Json& request)
{
    const auto value = request.find("value");
    // device_id and param must be truthy, while value may be false or 0; only an absent or null
    // value is refused.
    if (is_empty(request, "device_id") || is_empty(request, "param") || value == request.end() || value->is_null())
        return error_reply("Missing parameters");
    const Json& id = request["device_id"];
    bool queued = false;
    try {
        // A non-string device_id leaves queued false, which gives the "no such device" reply.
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
