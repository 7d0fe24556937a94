#pragma once

// The standard UPS network protocol (RFC 9271, the one NUT's upsd speaks on
// TCP port 3493), served beside the JSON service so that other machines on the
// same UPS (upsmon as a secondary), upsc, monitoring systems and NAS units can
// follow Tessivar. Each configured device is one UPS; its values carry the
// standard variable names of config/ups_protocol_variables.json, and
// ups.status is made from the live alarms.
//
// Read-only toward the units: SET VAR answers READONLY, INSTCMD
// CMD-NOT-SUPPORTED. Logging in (USERNAME, PASSWORD, LOGIN) needs a user of
// the "ups_protocol" settings whose password is in the credential store; a
// remote FSD needs a user of role "primary" on a trusted peer (loopback or
// "trusted_hosts"). Connections share the JSON service's bounds
// (ConnectionLimits) and trust rule (TrustedHosts).
//
// When Tessivar's countdown runs out, shut_down_secondaries() raises FSD on
// every UPS and waits until every logged-in secondary has gone, or the
// configured time has passed, before the local sequence goes on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "script/esxi/shutdown_log.h"
#include "server/socket.h"
#include "server/tcp_socket_server.h"
#include "server/ups_protocol_settings.h"
#include "utils/json_util.h"

namespace tessivar {

class DeviceManager;

class UpsProtocolServer {
public:
    static constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{300};

    struct Options {
        std::filesystem::path server_config_path; // default: TCPSocketServer::default_server_config_path()
        std::filesystem::path variable_map_path;  // default: UpsVariableMap::default_path()
        ConnectionLimits limits;
        std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
        // The password of a protocol user; default: the credential store.
        std::function<std::optional<std::string>(const std::string& user)> password_of;
        // True while Tessivar's countdown has run out. FSD raised by
        // shut_down_secondaries() is dropped once this turns false (the mains
        // came back, or the machine woke from sleep).
        std::function<bool()> countdown_expired;
        // Where the secondaries step is written; default: the shutdown log.
        std::function<void(LogLevel, std::string_view)> shutdown_log;
        // Replaces the settings read from server_config.json (tests).
        std::optional<UpsProtocolSettings> settings;
    };

    // The state of one connection, as far as the protocol sees it.
    struct Session {
        PeerAddress peer;
        bool trusted = false; // loopback or a "trusted_hosts" entry
        std::optional<std::string> username;
        std::optional<std::string> password;
        std::string login_ups; // empty until LOGIN
        bool primary = false;
        bool closing = false; // LOGOUT was answered
    };

    struct SecondariesOutcome {
        std::size_t logged_in = 0; // secondaries logged in when FSD was raised
        std::size_t left = 0;      // still logged in when the wait ended
        std::chrono::milliseconds waited{0};
    };

    explicit UpsProtocolServer(DeviceManager& device_manager);
    UpsProtocolServer(DeviceManager& device_manager, Options options);
    ~UpsProtocolServer();

    UpsProtocolServer(const UpsProtocolServer&) = delete;
    UpsProtocolServer& operator=(const UpsProtocolServer&) = delete;

    // Listens on every configured address. An address that cannot be bound
    // (another UPS server on this machine) is said on standard error and
    // skipped; nothing here stops the rest of the program. Does nothing when
    // the settings turn the protocol off.
    void start();
    void stop();

    const UpsProtocolSettings& settings() const { return settings_; }
    // The ports listened on, one per address that could be bound.
    std::vector<int> ports() const;

    // Serves one request line for a session: the reply lines, each ended by
    // "\n". Public for the tests and the fuzzer.
    std::string handle_line(Session& session, std::string_view line);
    // Forgets a session's login (its connection ended).
    void end_session(Session& session);

    // Raises FSD on every UPS and waits until no secondary is logged in, or
    // the configured time has passed; writes each step to the shutdown log.
    // Without secondaries it returns at once.
    SecondariesOutcome shut_down_secondaries();
    std::size_t logged_in_secondaries() const;

private:
    struct Ups {
        std::string name;
        std::string device_id;
        std::string description; // the device's own name
        std::string model;       // its protocol's name
    };
    struct Connection {
        Socket socket;
        PeerAddress peer;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    struct Listener {
        std::string address;
        int port = 0;
        Socket socket;
        std::thread thread;
    };
    using Variables = std::vector<std::pair<std::string, std::string>>;

    std::vector<Ups> units() const;
    std::optional<Ups> find_ups(const std::string& name) const;
    // The variables of a UPS (or only the one named), nullopt while its device is offline.
    std::optional<Variables> variables_of(const Ups& ups, const std::string* only = nullptr);
    std::string status_of(const Ups& ups, const std::vector<std::optional<Json>>& flag_values,
                          const std::optional<Json>& on_battery);
    bool forced_shutdown_of(const std::string& ups_name);
    bool credentials_match(const Session& session, UpsProtocolSettings::Role* role) const;
    std::string description_of(const std::string& variable) const;

    std::string serve(Session& session, const std::vector<std::string>& words);
    std::string serve_list(Session& session, const std::vector<std::string>& words);
    std::string serve_get(const std::vector<std::string>& words);
    std::string serve_login(Session& session, const std::vector<std::string>& words);
    std::string serve_primary(Session& session, const std::vector<std::string>& words, const char* granted);
    std::string serve_fsd(Session& session, const std::vector<std::string>& words);

    void listen_loop(Listener& listener);
    void handle_client(Connection& connection);
    void reap_finished_connections();

    DeviceManager& device_manager_;
    Options options_;
    UpsProtocolSettings settings_;
    UpsVariableMap map_;
    TrustedHosts trusted_;

    std::atomic<bool> running_{false};
    std::list<Listener> listeners_;

    mutable std::mutex units_mutex_; // guards the unit table below only
    mutable std::vector<Ups> units_;
    mutable std::chrono::steady_clock::time_point units_time_;
    mutable bool units_made_ = false;

    mutable std::mutex mutex_; // guards the members below only; held briefly
    std::condition_variable logins_changed_;
    std::list<Session*> sessions_;
    std::set<std::string> client_fsd_; // UPS names a remote primary raised FSD on
    bool local_fsd_ = false;           // raised by shut_down_secondaries()
    std::list<std::unique_ptr<Connection>> clients_;
};

} // namespace tessivar
