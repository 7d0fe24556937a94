#pragma once

// The JSON-over-TCP command service: other programs read live values, alarms,
// the device list and the settings, and (from trusted peers only) change devices
// and settings and queue writes. Each request is one JSON object, however the
// bytes arrive; one reply line each.
//
// Who may change things: a loopback peer that runs as our own user or as root
// (the kernel says who owns the client socket), and the hosts of "trusted_hosts".
// Connections are bounded (in all, per remote address, with slots kept for
// peers that may change things), idle ones are closed, and large replies are
// sent in pieces, so no client can take the service or the memory from others.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/socket.h"
#include "utils/json_util.h"

namespace tessivar {

class DataMonitor;
class DeviceManager;

// The peers that may change things: loopback always, and the addresses and
// CIDR blocks of "trusted_hosts" in server_config.json.
class TrustedHosts {
public:
    TrustedHosts() = default;
    // Entries that are not an IPv4 address or block are ignored.
    explicit TrustedHosts(const Json& entries);

    bool allows(const PeerAddress& peer) const;

private:
    struct Block {
        std::uint32_t network;
        std::uint32_t mask;
    };
    std::vector<Block> blocks_;
};

// What a peer may do: read only, or also change devices and settings.
enum class PeerAccess { read_only, change };

// The connection bounds and the admission rule they make.
struct ConnectionLimits {
    std::size_t total = 64;
    // Of total, the slots only peers that may change things (loopback of our
    // own user or root, trusted hosts) can take.
    std::size_t reserved = 16;
    // Per remote address; loopback has no such bound.
    std::size_t per_address = 8;

    // Whether one more connection from a peer is taken, given the connections
    // open in all and from that peer's address. privileged: loopback or a
    // trusted host (the user of a loopback peer is not known at accept).
    bool admits(std::size_t open_total, std::size_t open_from_address, bool loopback, bool privileged) const;
};

class TCPSocketServer {
public:
    static constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 64;
    // A connection that has not completed a request for this long is closed;
    // bytes of an unfinished request do not count.
    static constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{120};
    // A client that has not taken a piece of its reply for this long is closed.
    static constexpr std::chrono::seconds DEFAULT_SEND_TIMEOUT{30};
    static constexpr int SEND_BUFFER_BYTES = 256 * 1024;
    // History replies are read and sent in pieces of this many records.
    static constexpr long long HISTORY_PIECE = 1000;

    struct Options {
        std::filesystem::path server_config_path; // default: USER_DATA_DIR/config/server_config.json
        std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
        std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
        std::chrono::seconds send_timeout = DEFAULT_SEND_TIMEOUT;
        std::size_t reserved_connections = 16;
        std::size_t max_per_address = 8;
    };

    static std::filesystem::path default_server_config_path();
    static Json default_server_config();

    TCPSocketServer(DeviceManager& device_manager, DataMonitor& data_monitor, std::string host = "localhost",
                    int port = 8888);
    TCPSocketServer(DeviceManager& device_manager, DataMonitor& data_monitor, std::string host, int port,
                    Options options);
    ~TCPSocketServer();

    TCPSocketServer(const TCPSocketServer&) = delete;
    TCPSocketServer& operator=(const TCPSocketServer&) = delete;

    // Binds, listens and starts the listening thread. Throws std::system_error
    // when the socket cannot be created, bound or listened on.
    void start();
    void stop();

    // The port listened on (the one chosen by the system when 0 was asked for).
    int port() const { return port_; }

    // Handles one request text from peer and returns the reply line (with its
    // line feed). The peer's rights come from its address: loopback counts as
    // a peer of our own user (callers in this process hand requests in).
    std::string process_data(const std::string& text, const PeerAddress& peer);
    std::string process_data(const std::string& text, PeerAccess access);

    // The rights of a connected peer: loopback by the user owning its socket,
    // others by "trusted_hosts".
    PeerAccess access_of(const PeerAddress& peer, const PeerAddress& local) const;

private:
    struct Connection {
        Socket socket;
        PeerAddress peer;
        PeerAddress local;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    // Where a reply goes, piece by piece; false when the peer did not take it.
    using ReplySink = std::function<bool(std::string_view)>;

    void listen_loop();
    void handle_client(Connection& connection);
    void reap_finished_connections();
    enum class Served { yes, invalid, peer_gone };
    // Parses and serves one framed request.
    Served serve_request(const std::string& text, PeerAccess access, const ReplySink& sink);
    Json dispatch_command(const Json& request, PeerAccess access);
    bool stream_history_alarm(const Json& request, const ReplySink& sink);

    Json handle_get_data(const Json& request, bool raw);
    Json handle_current_alarm(const Json& request);
    Json handle_list_devices(PeerAccess access);
    Json handle_add_device(const Json& request);
    Json handle_delete_device(const Json& request);
    Json handle_update_device(const Json& request);
    Json handle_get_shutdown_config();
    Json handle_set_shutdown_config(const Json& request);
    Json handle_get_mail_config();
    Json handle_set_mail_config(const Json& request);
    Json handle_set_data(const Json& request);

    DeviceManager& device_manager_;
    DataMonitor& data_monitor_;
    const std::string host_;
    int port_;
    Options options_;
    TrustedHosts trusted_;

    Socket server_socket_;
    std::atomic<bool> running_{false};
    std::thread listen_thread_;

    std::mutex client_lock_; // guards clients_ only
    std::list<std::unique_ptr<Connection>> clients_;
};

} // namespace tessivar
