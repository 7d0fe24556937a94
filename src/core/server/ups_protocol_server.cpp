/*
 * Serves the UPS network protocol over TCP, read-only, from the devices the DeviceManager knows.
 * start opens one listener thread per configured address; each accepted connection that the limits
 * admit gets its own thread, which cuts bytes into lines with UpsLineReader, answers each line
 * through handle_line and serve, and sends the replies in batches. Logged-in sessions are kept in
 * sessions_ under mutex_, which also guards the FSD state and the client list.
 * shut_down_secondaries raises FSD on every unit and waits on logins_changed_, which login,
 * PRIMARY and session end notify, until no secondary is left. stop, also run by the destructor,
 * ends connections before joining their threads.
 */
#include "server/ups_protocol_server.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "device_manager.h"
#include "file_path_manager.h"
#include "server/finished_connections.h"
#include "server/ups_protocol_line.h"
#include "utils/ascii_text.h"
#include "utils/console.h"
#include "utils/credential_store.h"
#include "utils/number_text.h"
#include "utils/report_once.h"
#include "utils/settings_file.h"

namespace tessivar {
namespace {

// Bytes taken per receive; replies are also flushed early once more than 16 times this (65536
// bytes) are pending.
constexpr std::size_t kReadSize = 4096;
constexpr int kListenBacklog = 32;
// The answer to both NETVER and PROTVER.
constexpr const char* kProtocolVersion = "1.3";

// For example, error_line("UNKNOWN-UPS") gives "ERR UNKNOWN-UPS\n".
std::string error_line(const char* name)
{
    return std::string("ERR ") + name + "\n";
}

// Each byte goes to toupper as unsigned char, so bytes of non-ASCII text never reach it as
// negative values.
std::string upper_ascii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool equal_ignoring_case(const std::string& a, const std::string& b)
{
    // The length check comes first, so strings of different sizes are never copied.
    return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

// Compares without an early exit, so the time taken says nothing of how much matched.
bool same_secret(const std::string& a, const std::string& b)
{
    // A length mismatch sets a difference up front, and missing bytes compare as 0. For "ab"
    // against "abc", differ starts at 1 and the loop still runs all three positions.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

// A live value as the protocol writes it; scaled where the mapping says so.
std::optional<std::string> value_text(const Json& value, double scale)
{
    // Booleans become "1" or "0" and strings pass unchanged. null, arrays and objects give
    // nullopt, and variables_of then leaves the variable out.
    if (value.is_boolean())
        return std::string(value.get<bool>() ? "1" : "0");
    if (value.is_string())
        return value.get<std::string>();
    if (!value.is_number())
        return std::nullopt;
    // With no scaling, integers keep their exact signed or unsigned form rather than passing
    // through double.
    if (scale == 1) {
        if (value.is_number_unsigned())
            return format_unsigned(value.get<std::uint64_t>());
        if (value.is_number_integer())
            return format_integer(value.get<std::int64_t>());
        return format_float(value.get<double>());
    }
    const double scaled = value.get<double>() * scale;
    // A scaled integer stays integral only for a whole scale and a result below 9e15, which double
    // still holds exactly. For example, 230 with scale 10 gives 2300, while 230 with scale 0.1
    // goes to format_float as 23.
    if (value.is_number_integer() && std::floor(scale) == scale && std::fabs(scaled) < 9e15)
        return format_integer(static_cast<std::int64_t>(scaled));
    return format_float(scaled);
}

bool flag_raised(const std::optional<Json>& value, const std::optional<Json>& equals)
{
    // A value the device lacks never raises a flag. Without an "equals" value in the mapping,
    // truthiness decides.
    if (!value)
        return false;
    if (!equals)
        return json_truthy(*value);
    // Numbers compare as doubles, so a value of 1 matches an "equals" of 1.0.
    if (value->is_number() && equals->is_number())
        return value->get<double>() == equals->get<double>();
    return *value == *equals;
}

// The same "what" text frames the list, e.g. "BEGIN LIST VAR office" ... "END LIST VAR office".
std::string list_reply(const std::string& what, const std::vector<std::string>& lines)
{
    std::string reply = "BEGIN LIST " + what + "\n";
    for (const auto& line : lines)
        reply += line + "\n";
    reply += "END LIST " + what + "\n";
    return reply;
}

} // namespace

// --- life cycle ------------------------------------------------------------------------

UpsProtocolServer::UpsProtocolServer(DeviceManager& device_manager) : UpsProtocolServer(device_manager, Options{})
{
}

// Empty paths and missing callbacks get defaults before anything is loaded. trusted_hosts always
// come from the config file, even when options_.settings replaces its ups_protocol section. Each
// settings problem is reported once.
UpsProtocolServer::UpsProtocolServer(DeviceManager& device_manager, Options options)
    : device_manager_(device_manager), options_(std::move(options))
{
    if (options_.server_config_path.empty())
        options_.server_config_path = TCPSocketServer::default_server_config_path();
    if (options_.variable_map_path.empty())
        options_.variable_map_path = UpsVariableMap::default_path();
    if (!options_.password_of) {
        options_.password_of = [](const std::string& user) {
            return credential_store().read(ups_protocol_password_entry(user));
        };
    }
    if (!options_.shutdown_log)
        options_.shutdown_log = [](LogLevel level, std::string_view message) { write_shutdown_log(level, message); };

    const Json config = load_settings(options_.server_config_path, TCPSocketServer::default_server_config());
    trusted_ = TrustedHosts(config.value("trusted_hosts", Json::array()));
    if (options_.settings) {
        settings_ = *options_.settings;
    } else {
        std::vector<std::string> problems;
        settings_ = UpsProtocolSettings::from_json(config.value("ups_protocol", Json()), &problems);
        for (const auto& problem : problems)
            report_once("UPS protocol settings in " + options_.server_config_path.string(), problem);
    }
    map_ = UpsVariableMap::load(options_.variable_map_path);
}

UpsProtocolServer::~UpsProtocolServer()
{
    // Stops listeners and joins every thread, so none outlives the object.
    stop();
}

void UpsProtocolServer::start()
{
    // running_ is set even if every address then fails to bind, so a later stop still runs its
    // cleanup.
    if (!settings_.enabled || running_)
        return;
    running_ = true;
    for (const auto& address : settings_.listen) {
        Listener& listener = listeners_.emplace_back();
        listener.address = address;
        listener.port = settings_.port;
        try {
            listener.socket = listen_tcp(address, listener.port, kListenBacklog);
        } catch (const std::system_error& e) {
            // Most often another UPS server (upsd) already has the port.
            report_once("UPS protocol server",
                        "cannot listen on " + address + ":" + std::to_string(settings_.port) + " ("
                            + e.code().message()
                            + "); other machines cannot follow this UPS through it, everything else runs on");
            // The failed address is dropped, so ports() lists only addresses that are listening.
            listeners_.pop_back();
            continue;
        }
        print_line("UPS protocol server started on " + address + ":" + std::to_string(listener.port));
        // The thread holds the Listener by reference; stop joins it before listeners_ is cleared.
        listener.thread = std::thread([this, &listener] { listen_loop(listener); });
    }
}

void UpsProtocolServer::stop()
{
    // exchange lets only the first call go on; a second stop, or the destructor's, returns here.
    if (!running_.exchange(false))
        return;
    // Connection sockets are shut down first, so threads blocked in wait_readable or receive
    // return and see running_ false.
    shut_down_connections(clients_, mutex_);
    logins_changed_.notify_all(); // a shutdown waiting for secondaries goes on
    for (auto& listener : listeners_) {
        // Shutting the listening socket makes accept throw; listen_loop then sees running_ false
        // and ends, so the join cannot hang.
        listener.socket.shutdown();
        if (listener.thread.joinable())
            listener.thread.join();
        listener.socket.close();
    }
    listeners_.clear();
    // Connection threads are joined last, after no listener can add more.
    join_all_connections(clients_, mutex_);
}

std::vector<int> UpsProtocolServer::ports() const
{
    std::vector<int> ports;
    for (const auto& listener : listeners_)
        ports.push_back(listener.port);
    return ports;
}

void UpsProtocolServer::listen_loop(Listener& listener)
{
    // Each pass accepts one connection, counts the open ones and either refuses it or starts its
    // thread.
    while (running_) {
        AcceptedConnection accepted;
        try {
            accepted = accept_connection(listener.socket);
        } catch (const std::system_error& e) {
            // An accept error after stop began ends the loop.
            if (!running_)
                break;
            const int error = e.code().value();
            // When descriptors or memory run out, the loop waits 100 ms so a pending connection
            // does not spin it. Other errors retry at once.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let resources come back
            continue;
        }
        // Finished connections are reaped before counting, and the count skips any still marked
        // finished, so only live connections count toward the limits.
        reap_finished_connections();
        const PeerAddress peer = accepted.peer;
        std::lock_guard lock(mutex_);
        std::size_t open_total = 0;
        std::size_t open_from_address = 0;
        for (const auto& connection : clients_) {
            if (connection->finished)
                continue;
            ++open_total;
            open_from_address += connection->peer.address == peer.address ? 1 : 0;
        }
        // running_ is checked again under mutex_, so a connection accepted while stop runs is
        // never added or given a thread.
        if (!running_
            || !options_.limits.admits(open_total, open_from_address, peer.is_loopback(), trusted_.allows(peer)))
            continue; // refused: the socket closes here
        // The unique_ptr in clients_ owns the Connection, so the reference given to the thread
        // stays valid while the list grows.
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(accepted.socket);
        connection->peer = peer;
        Connection& ref = *connection;
        clients_.push_back(std::move(connection));
        ref.thread = std::thread([this, &ref] { handle_client(ref); });
    }
}

void UpsProtocolServer::reap_finished_connections()
{
    tessivar::reap_finished_connections(clients_, mutex_);
}

// Runs on the connection's own thread until the client leaves, idles out, sends too long a line,
// logs out or the server stops. The Session lives on this thread's stack. Whether the peer is
// trusted is decided once, at connect.
void UpsProtocolServer::handle_client(Connection& connection)
{
    const Socket& socket = connection.socket;
    socket.set_send_limits(std::chrono::seconds(30), 256 * 1024);
    Session session;
    session.peer = connection.peer;
    session.trusted = trusted_.allows(connection.peer);

    UpsLineReader reader;
    auto idle_since = std::chrono::steady_clock::now();
    char buffer[kReadSize];
    // The replies to the lines of one read go out together: clients write
    // several requests at once, and one send per reply would cost a round trip
    // each under Nagle's rule.
    std::string replies;
    bool open = true;
    // Complete lines already buffered are served before any new read, and pending replies go out
    // only when the buffer is exhausted.
    while (open && running_) {
        UpsLineReader::Next next = reader.next();
        if (next.status == UpsLineReader::Status::line) {
            replies += handle_line(session, next.line);
            // The idle clock restarts only on a whole line, so a client that trickles bytes
            // without a line end still times out.
            idle_since = std::chrono::steady_clock::now();
            // Over 65536 pending bytes, replies go out mid-batch. While closing they are kept for
            // the send just below.
            if (replies.size() > kReadSize * 16 && !session.closing) {
                if (!socket.send_all(replies))
                    break;
                replies.clear();
            }
            // After LOGOUT the reply is sent and the connection ends; later lines of the same read
            // are never served.
            if (session.closing) {
                socket.send_all(replies);
                break;
            }
            continue;
        }
        if (next.status == UpsLineReader::Status::too_long) {
            // Nothing behind an over-long line is served.
            socket.send_all(replies + error_line("INVALID-ARGUMENT"));
            break;
        }
        if (!replies.empty()) {
            if (!socket.send_all(replies))
                break;
            replies.clear();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            idle_since + options_.idle_timeout - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !socket.wait_readable(left))
            break;
        const long n = socket.receive(buffer, sizeof buffer);
        // 0 means the peer closed; a negative count is a receive error.
        if (n <= 0)
            break;
        reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    // Only while running does the socket get 500 ms to finish; on stop it was already shut down.
    if (running_)
        socket.finish(std::chrono::milliseconds(500));
    // end_session removes this stack Session from sessions_ before it goes out of scope, so other
    // threads never see a dangling pointer.
    end_session(session);
    {
        // The close happens under mutex_, the lock stop hands over with clients_.
        std::lock_guard lock(mutex_);
        connection.socket.close();
    }
    // Set last, so listen_loop counts this connection until its socket is closed and its session
    // gone.
    connection.finished = true;
}

// --- units and values -------------------------------------------------------------------

std::vector<UpsProtocolServer::Ups> UpsProtocolServer::units() const
{
    // The table is made again at most once a second: a request line must not
    // cost a copy of the whole device list, and a device added or renamed
    // shows within the second.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(units_mutex_);
        // A table younger than a second is returned as a copy. Building happens outside the lock,
        // so two threads may both rebuild; the later one's table is kept.
        if (units_made_ && now - units_time_ < std::chrono::seconds(1))
            return units_;
    }
    std::vector<Ups> units;
    std::vector<std::string> device_names;
    for (const auto& entry : device_manager_.get_devices()) {
        // Non-object entries are skipped for both vectors, so units and device_names stay index
        // for index.
        if (!entry.is_object())
            continue;
        Ups ups;
        ups.device_id = key_text(entry.value("device_id", Json()));
        const Json name = entry.value("name", Json());
        // A non-string name is turned into text by key_text, and that text also feeds the served
        // name.
        ups.description = name.is_string() ? name.get<std::string>() : key_text(name);
        const Json protocol = entry.value("protocol", Json());
        ups.model = protocol.is_string() ? protocol.get<std::string>() : "";
        device_names.push_back(ups.description);
        units.push_back(std::move(ups));
    }
    // unique_ups_names returns one name per input in order, so names[i] belongs to units[i].
    const auto names = unique_ups_names(device_names);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i].name = names[i];
    std::lock_guard lock(units_mutex_);
    units_ = units;
    units_time_ = now;
    units_made_ = true;
    return units;
}

std::optional<UpsProtocolServer::Ups> UpsProtocolServer::find_ups(const std::string& name) const
{
    // The match ignores case but returns the unit with its served spelling; callers reply with
    // ups->name, not the word the client sent.
    for (auto& ups : units()) {
        if (equal_ignoring_case(ups.name, name))
            return ups;
    }
    return std::nullopt;
}

bool UpsProtocolServer::forced_shutdown_of(const std::string& ups_name)
{
    // Asked outside the lock: the countdown's owner has locks of its own.
    const bool expired = !options_.countdown_expired || options_.countdown_expired();
    std::lock_guard lock(mutex_);
    if (local_fsd_ && !expired)
        local_fsd_ = false; // the countdown ended (mains back, or awake after sleep)
    // FSD shows when the local shutdown raised it for every unit, or when a primary set it on this
    // one name.
    return local_fsd_ || client_fsd_.contains(ups_name);
}

// Builds ups.status: FSD first, then OB or OL, then the mapped flags in map order, each name only
// once. For example, on battery with a low-battery flag raised gives "OB LB", and "FSD OB LB" once
// FSD is set. flag_values must hold one entry per map_.flags entry.
std::string UpsProtocolServer::status_of(const Ups& ups, const std::vector<std::optional<Json>>& flag_values,
                                         const std::optional<Json>& on_battery)
{
    std::vector<std::string> flags;
    if (forced_shutdown_of(ups.name))
        flags.push_back("FSD");
    // Without an on-battery value the unit reports OL.
    flags.push_back(on_battery && json_truthy(*on_battery) ? "OB" : "OL");
    for (std::size_t i = 0; i < map_.flags.size(); ++i) {
        const auto& flag = map_.flags[i];
        if (flag_raised(flag_values[i], flag.equals)
            && std::find(flags.begin(), flags.end(), flag.flag) == flags.end())
            flags.push_back(flag.flag);
    }
    std::string status;
    for (const auto& flag : flags)
        status += (status.empty() ? "" : " ") + flag;
    return status;
}

std::optional<UpsProtocolServer::Variables> UpsProtocolServer::variables_of(const Ups& ups,
                                                                            const std::string* only)
{
    // An offline device gives nullopt, which the callers answer with DATA-STALE.
    if (!device_manager_.get_is_online(ups.device_id))
        return std::nullopt;
    // One variable (GET) reads only the values it is made from.
    const auto wanted = [only](const std::string& name) { return !only || *only == name; };
    const bool status_wanted = wanted("ups.status");
    std::vector<std::size_t> mapped; // indexes into map_.variables
    std::vector<Json> keys;
    // keys are laid out as the wanted mapped vids, then every flag vid, then the on-battery vid
    // last, and values comes back in the same order. With 3 mapped variables and 2 flags,
    // values[3] and values[4] are the flags and values[5] is on-battery.
    for (std::size_t i = 0; i < map_.variables.size(); ++i) {
        if (wanted(map_.variables[i].name)) {
            mapped.push_back(i);
            keys.emplace_back(map_.variables[i].vid);
        }
    }
    if (status_wanted) {
        for (const auto& flag : map_.flags)
            keys.emplace_back(flag.vid);
        // The on-battery vid is appended even when empty, so the flag slice below can always drop
        // exactly one last entry.
        keys.emplace_back(map_.on_battery_vid);
    }
    // keys is empty only when nothing mapped is wanted, e.g. GET VAR for device.type; the device
    // manager is then not asked at all.
    const auto values = keys.empty() ? std::vector<std::optional<Json>>{}
                                     : device_manager_.get_data_multi(ups.device_id, keys);

    Variables variables;
    if (wanted("device.type"))
        variables.emplace_back("device.type", "ups");
    if (!ups.model.empty()) {
        if (wanted("device.model"))
            variables.emplace_back("device.model", ups.model);
        if (wanted("ups.model"))
            variables.emplace_back("ups.model", ups.model);
    }
    for (std::size_t k = 0; k < mapped.size(); ++k) {
        // Values the device lacks, and values value_text cannot write, are left out rather than
        // sent empty.
        if (!values[k])
            continue;
        const auto& mapping = map_.variables[mapped[k]];
        if (auto text = value_text(*values[k], mapping.scale))
            variables.emplace_back(mapping.name, std::move(*text));
    }
    if (status_wanted) {
        const auto flags_begin = values.begin() + static_cast<long>(mapped.size());
        const std::vector<std::optional<Json>> flag_values(flags_begin, values.end() - 1);
        const std::optional<Json> on_battery = map_.on_battery_vid.empty() ? std::nullopt : values.back();
        variables.emplace_back("ups.status", status_of(ups, flag_values, on_battery));
    }
    // Pairs sort by name, so LIST VAR comes out in name order.
    std::sort(variables.begin(), variables.end());
    return variables;
}

std::string UpsProtocolServer::description_of(const std::string& variable) const
{
    // Fixed variables are looked up first; mapped ones use their mapping's description when it has
    // one.
    static const std::vector<std::pair<std::string, std::string>> fixed = {
        {"device.type", "Device type"},
        {"device.model", "Device model"},
        {"ups.model", "UPS model"},
        {"ups.status", "UPS status"}};
    for (const auto& [name, text] : fixed) {
        if (name == variable)
            return text;
    }
    for (const auto& mapping : map_.variables) {
        if (mapping.name == variable && !mapping.description.empty())
            return mapping.description;
    }
    return "Description unavailable";
}

// --- sessions and the secondaries ------------------------------------------------------

bool UpsProtocolServer::credentials_match(const Session& session, UpsProtocolSettings::Role* role) const
{
    // Both USERNAME and PASSWORD must have been given. The user name must match a configured user
    // exactly, case included.
    if (!session.username || !session.password)
        return false;
    const auto user = std::find_if(settings_.users.begin(), settings_.users.end(),
                                   [&](const auto& u) { return u.name == *session.username; });
    if (user == settings_.users.end())
        return false;
    std::optional<std::string> stored;
    try {
        // A store that throws is reported once and counts as a failed login, not as a fault of the
        // connection.
        stored = options_.password_of(user->name);
    } catch (...) {
        report_once("UPS protocol: password of " + user->name, current_exception_text());
        return false;
    }
    // A user without a password in the store cannot log in: no empty default.
    if (!stored || stored->empty() || !same_secret(*stored, *session.password))
        return false;
    // role is written only on success, so callers keep their secondary default otherwise.
    if (role)
        *role = user->role;
    return true;
}

void UpsProtocolServer::end_session(Session& session)
{
    {
        // Removing the session and clearing login_ups under mutex_ takes it out of NUMLOGINS, LIST
        // CLIENT and the secondary count together. The notify then lets a waiting shutdown
        // recount.
        std::lock_guard lock(mutex_);
        sessions_.remove(&session);
        session.login_ups.clear();
    }
    logins_changed_.notify_all();
}

std::size_t UpsProtocolServer::logged_in_secondaries() const
{
    // sessions_ holds only sessions that logged in, so a connection without LOGIN is never
    // counted.
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const Session* s) { return !s->primary; }));
}

UpsProtocolServer::SecondariesOutcome UpsProtocolServer::shut_down_secondaries()
{
    // Raises FSD on every unit, then waits until the logged-in secondaries are gone, the wait runs
    // out or the server stops, and returns how many there were, how many are left and how long it
    // waited.
    SecondariesOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    // The counter reads sessions_ without locking, so it must only run with mutex_ held, as both
    // uses below do.
    const auto secondaries = [this] {
        return static_cast<std::size_t>(
            std::count_if(sessions_.begin(), sessions_.end(), [](const Session* s) { return !s->primary; }));
    };
    bool newly_raised = false;
    {
        std::unique_lock lock(mutex_);
        // newly_raised is true only on the first raise since the countdown last ended, which keeps
        // the log to one line.
        newly_raised = !local_fsd_;
        local_fsd_ = true;
        outcome.logged_in = secondaries();
    }
    if (outcome.logged_in == 0) {
        // The sequence runs again on every pass while the countdown stays run
        // out; the log says it once.
        if (newly_raised)
            options_.shutdown_log(LogLevel::Info, "UPS protocol: FSD set on every UPS; no secondary logged in");
        return outcome;
    }
    // The wait is logged in seconds, its milliseconds divided by 1000.
    options_.shutdown_log(LogLevel::Info, "UPS protocol: FSD set on every UPS; waiting up to "
                                              + format_float(static_cast<double>(settings_.secondaries_wait.count()) / 1000.0)
                                              + " s for " + std::to_string(outcome.logged_in)
                                              + " logged-in secondaries to shut down");
    {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting, so secondaries that left between the two locked
        // sections end the wait at once. Notifies from login, PRIMARY, session end and stop rerun
        // it.
        logins_changed_.wait_for(lock, settings_.secondaries_wait, [&] { return secondaries() == 0 || !running_; });
        outcome.left = secondaries();
    }
    outcome.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (outcome.left == 0)
        options_.shutdown_log(LogLevel::Info, "UPS protocol: every secondary logged out after "
                                                  + std::to_string(outcome.waited.count()) + " ms");
    else
        options_.shutdown_log(LogLevel::Warning, "UPS protocol: " + std::to_string(outcome.left)
                                                     + " secondaries still logged in after "
                                                     + std::to_string(outcome.waited.count())
                                                     + " ms; the local shutdown goes on");
    return outcome;
}

// --- requests ---------------------------------------------------------------------------

std::string UpsProtocolServer::handle_line(Session& session, std::string_view line)
{
    // A malformed line gets INVALID-ARGUMENT and a blank one UNKNOWN-COMMAND, both without
    // reaching serve.
    const auto words = split_request_line(line);
    if (!words)
        return error_line("INVALID-ARGUMENT");
    if (words->empty())
        return error_line("UNKNOWN-COMMAND");
    try {
        return serve(session, *words);
    } catch (...) {
        // A device list or store that fails must not end the connection.
        report_once("UPS protocol request", current_exception_text());
        return error_line("DRIVER-NOT-CONNECTED");
    }
}

std::string UpsProtocolServer::serve(Session& session, const std::vector<std::string>& words)
{
    // Only the command word is matched without regard to case; arguments are used exactly as
    // typed.
    const std::string command = upper_ascii(words[0]);
    const std::size_t n = words.size();
    if (command == "VER" && n == 1)
        return "Tessivar UPS protocol server\n";
    if ((command == "NETVER" || command == "PROTVER") && n == 1)
        return std::string(kProtocolVersion) + "\n";
    if (command == "HELP" && n == 1)
        return "Commands: HELP VER GET LIST SET INSTCMD LOGIN LOGOUT USERNAME PASSWORD STARTTLS\n";
    if (command == "LIST")
        return serve_list(session, words);
    if (command == "GET")
        return serve_get(words);
    if (command == "SET") {
        // SET VAR <ups> <var> <value>: nothing here writes to a unit.
        if (n != 5 || upper_ascii(words[1]) != "VAR")
            return error_line("INVALID-ARGUMENT");
        // The UPS name is checked first, so an unknown unit gets UNKNOWN-UPS rather than READONLY.
        return error_line(find_ups(words[2]) ? "READONLY" : "UNKNOWN-UPS");
    }
    if (command == "INSTCMD") {
        // INSTCMD takes a UPS, a command and at most one value.
        if (n < 3 || n > 4)
            return error_line("INVALID-ARGUMENT");
        return error_line(find_ups(words[1]) ? "CMD-NOT-SUPPORTED" : "UNKNOWN-UPS");
    }
    if (command == "USERNAME") {
        if (n != 2)
            return error_line("INVALID-ARGUMENT");
        // Each of USERNAME and PASSWORD can be set once per connection; a second try is refused,
        // not replaced.
        if (session.username)
            return error_line("ALREADY-SET-USERNAME");
        session.username = words[1];
        return "OK\n";
    }
    if (command == "PASSWORD") {
        if (n != 2)
            return error_line("INVALID-ARGUMENT");
        if (session.password)
            return error_line("ALREADY-SET-PASSWORD");
        session.password = words[1];
        return "OK\n";
    }
    if (command == "LOGIN")
        return serve_login(session, words);
    if (command == "LOGOUT" && n == 1) {
        session.closing = true;
        return "OK Goodbye\n";
    }
    if (command == "PRIMARY")
        return serve_primary(session, words, "OK PRIMARY-GRANTED\n");
    if (command == "MASTER")
        return serve_primary(session, words, "OK MASTER-GRANTED\n");
    if (command == "FSD")
        return serve_fsd(session, words);
    if (command == "STARTTLS" && n == 1)
        return error_line("FEATURE-NOT-CONFIGURED");
    // A known command with the wrong number of words, e.g. "VER extra" or "LOGOUT now", gets
    // INVALID-ARGUMENT rather than UNKNOWN-COMMAND.
    static const char* const known[] = {"VER", "NETVER", "PROTVER", "HELP", "LOGOUT", "STARTTLS"};
    if (std::find(std::begin(known), std::end(known), command) != std::end(known))
        return error_line("INVALID-ARGUMENT");
    return error_line("UNKNOWN-COMMAND");
}

std::string UpsProtocolServer::serve_list(Session&, const std::vector<std::string>& words)
{
    const std::size_t n = words.size();
    if (n < 2)
        return error_line("INVALID-ARGUMENT");
    const std::string what = upper_ascii(words[1]);
    if (what == "UPS") {
        if (n != 2)
            return error_line("INVALID-ARGUMENT");
        std::vector<std::string> lines;
        for (const auto& ups : units())
            lines.push_back("UPS " + ups.name + " " + quote_word(ups.description));
        return list_reply("UPS", lines);
    }
    // RW, CMD and CLIENT take only a UPS name; ENUM and RANGE also take a variable name.
    const bool per_ups = what == "VAR" || what == "RW" || what == "CMD" || what == "CLIENT";
    const bool per_variable = what == "ENUM" || what == "RANGE";
    if (!per_ups && !per_variable)
        return error_line("INVALID-ARGUMENT");
    if ((per_ups && n != 3) || (per_variable && n != 4))
        return error_line("INVALID-ARGUMENT");
    const auto ups = find_ups(words[2]);
    if (!ups)
        return error_line("UNKNOWN-UPS");
    const std::string& name = ups->name;
    if (what == "RW" || what == "CMD")
        return list_reply(what + " " + name, {});
    if (what == "CLIENT") {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(mutex_);
            for (const Session* session : sessions_) {
                // login_ups holds the served name, as does name, so an exact comparison is enough
                // here.
                if (session->login_ups == name) {
                    std::string address = session->peer.text(); // ('a.b.c.d', port)
                    const auto open = address.find('\'') + 1;
                    lines.push_back("CLIENT " + name + " " + address.substr(open, address.find('\'', open) - open));
                }
            }
        }
        return list_reply("CLIENT " + name, lines);
    }
    // Read with no filter, so every mapped value and the status are fetched.
    const auto variables = variables_of(*ups);
    if (!variables)
        return error_line("DATA-STALE");
    if (what == "VAR") {
        std::vector<std::string> lines;
        lines.reserve(variables->size());
        for (const auto& [variable, value] : *variables)
            lines.push_back("VAR " + name + " " + variable + " " + quote_word(value));
        return list_reply("VAR " + name, lines);
    }
    // ENUM and RANGE: no variable here is writable, so both lists are empty
    // for a variable that exists.
    const bool known = std::any_of(variables->begin(), variables->end(),
                                   [&](const auto& entry) { return entry.first == words[3]; });
    if (!known)
        return error_line("VAR-NOT-SUPPORTED");
    return list_reply(what + " " + name + " " + words[3], {});
}

std::string UpsProtocolServer::serve_get(const std::vector<std::string>& words)
{
    const std::size_t n = words.size();
    // Every GET form names a UPS, so fewer than three words is always an error.
    if (n < 3)
        return error_line("INVALID-ARGUMENT");
    const std::string what = upper_ascii(words[1]);
    // UPSDESC and NUMLOGINS take only a UPS name; the other forms also take a variable.
    const bool per_ups = what == "UPSDESC" || what == "NUMLOGINS";
    const bool per_variable = what == "VAR" || what == "TYPE" || what == "DESC" || what == "CMDDESC";
    if (!per_ups && !per_variable)
        return error_line("INVALID-ARGUMENT");
    if ((per_ups && n != 3) || (per_variable && n != 4))
        return error_line("INVALID-ARGUMENT");
    const auto ups = find_ups(words[2]);
    if (!ups)
        return error_line("UNKNOWN-UPS");
    const std::string& name = ups->name;
    if (what == "UPSDESC")
        return "UPSDESC " + name + " " + quote_word(ups->description) + "\n";
    if (what == "NUMLOGINS") {
        std::lock_guard lock(mutex_);
        // Counts the sessions logged in to this unit under its served name, primaries included.
        const auto count = std::count_if(sessions_.begin(), sessions_.end(),
                                         [&](const Session* s) { return s->login_ups == name; });
        return "NUMLOGINS " + name + " " + std::to_string(count) + "\n";
    }
    // CMDDESC is answered before any value is read, since no commands exist.
    if (what == "CMDDESC")
        return error_line("CMD-NOT-SUPPORTED");
    const std::string& variable = words[3];
    // Only the values this one variable needs are read; its name must match exactly, case
    // included.
    const auto variables = variables_of(*ups, &variable);
    if (!variables)
        return error_line("DATA-STALE");
    const auto found = std::find_if(variables->begin(), variables->end(),
                                    [&](const auto& entry) { return entry.first == variable; });
    if (found == variables->end())
        return error_line("VAR-NOT-SUPPORTED");
    if (what == "VAR")
        return "VAR " + name + " " + variable + " " + quote_word(found->second) + "\n";
    if (what == "DESC")
        return "DESC " + name + " " + variable + " " + quote_word(description_of(variable)) + "\n";
    // Mapped variables are numbers; the fixed ones are text and are reported as STRING:64.
    const bool numeric = std::any_of(map_.variables.begin(), map_.variables.end(),
                                     [&](const auto& mapping) { return mapping.name == variable; });
    return "TYPE " + name + " " + variable + " " + (numeric ? "NUMBER" : "STRING:64") + "\n";
}

std::string UpsProtocolServer::serve_login(Session& session, const std::vector<std::string>& words)
{
    // Checks run in order: already logged in, missing USERNAME, missing PASSWORD, unknown UPS,
    // then the password. So an unknown unit gets UNKNOWN-UPS whatever the password.
    if (words.size() != 2)
        return error_line("INVALID-ARGUMENT");
    if (!session.login_ups.empty())
        return error_line("ALREADY-LOGGED-IN");
    if (!session.username)
        return error_line("USERNAME-REQUIRED");
    if (!session.password)
        return error_line("PASSWORD-REQUIRED");
    const auto ups = find_ups(words[1]);
    if (!ups)
        return error_line("UNKNOWN-UPS");
    if (!credentials_match(session, nullptr))
        return error_line("ACCESS-DENIED");
    {
        // The session enters sessions_ here and leaves only in end_session.
        std::lock_guard lock(mutex_);
        session.login_ups = ups->name;
        sessions_.push_back(&session);
    }
    // Wakes a waiting shutdown so it recounts the secondaries.
    logins_changed_.notify_all();
    return "OK\n";
}

std::string UpsProtocolServer::serve_primary(Session& session, const std::vector<std::string>& words,
                                             const char* granted)
{
    // PRIMARY needs the primary role but not a prior LOGIN; the reply text is the only difference
    // between PRIMARY and MASTER.
    if (words.size() != 2)
        return error_line("INVALID-ARGUMENT");
    if (!session.username)
        return error_line("USERNAME-REQUIRED");
    if (!session.password)
        return error_line("PASSWORD-REQUIRED");
    if (!find_ups(words[1]))
        return error_line("UNKNOWN-UPS");
    UpsProtocolSettings::Role role = UpsProtocolSettings::Role::secondary;
    if (!credentials_match(session, &role) || role != UpsProtocolSettings::Role::primary)
        return error_line("ACCESS-DENIED");
    {
        std::lock_guard lock(mutex_);
        // primary is written under mutex_ because other threads read it through sessions_.
        session.primary = true;
    }
    logins_changed_.notify_all(); // a primary is no secondary the shutdown waits for
    return granted;
}

std::string UpsProtocolServer::serve_fsd(Session& session, const std::vector<std::string>& words)
{
    // FSD <ups>: marks one unit for forced shutdown as seen by every client.
    if (words.size() != 2)
        return error_line("INVALID-ARGUMENT");
    const auto ups = find_ups(words[1]);
    if (!ups)
        return error_line("UNKNOWN-UPS");
    // Only a primary granted on this connection, from a peer trusted to change
    // things, may make the other machines shut down.
    bool allowed = false;
    {
        std::lock_guard lock(mutex_);
        // primary and trusted are read under mutex_, the lock under which primary was written.
        allowed = session.primary && session.trusted;
    }
    UpsProtocolSettings::Role role = UpsProtocolSettings::Role::secondary;
    // The password is checked again against the store, and the user must still hold the primary
    // role.
    if (!allowed || !credentials_match(session, &role) || role != UpsProtocolSettings::Role::primary)
        return error_line("ACCESS-DENIED");
    {
        std::lock_guard lock(mutex_);
        // From now on forced_shutdown_of reports FSD in this unit's status to every client.
        client_fsd_.insert(ups->name);
    }
    std::string peer = session.peer.text();
    options_.shutdown_log(LogLevel::Warning, "UPS protocol: FSD set on " + ups->name + " by the primary user "
                                                 + *session.username + " from " + peer);
    return "OK FSD-SET\n";
}

} // namespace tessivar
