#pragma once

// The JSON-over-TCP command service: other programs read live values, alarms,
// the device list and the settings, and (from trusted peers only) change devices
// and settings and queue writes. One JSON request per read, one reply line each.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/json_util.h"

namespace tessivar {

class DataMonitor;
class DeviceManager;

// An IPv4 peer: the address in host byte order and the port.
struct PeerAddress {
    std::uint32_t address = 0;
    int port = 0;

    bool is_loopback() const { return (address >> 24) == 127; }
    // ('a.b.c.d', port), as the log lines write a peer.
    std::string text() const;
};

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

class TCPSocketServer {
public:
    static constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 64;

    struct Options {
        std::filesystem::path server_config_path; // default: USER_DATA_DIR/config/server_config.json
        std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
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
    // line feed).
    std::string process_data(const std::string& text, const PeerAddress& peer);

private:
    struct Connection {
        int socket = -1;
        PeerAddress peer;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void listen_loop();
    void handle_client(Connection& connection);
    void reap_finished_connections();
    Json dispatch_command(const Json& request, const PeerAddress& peer);

    Json handle_get_data(const Json& request, bool raw);
    Json handle_current_alarm(const Json& request);
    Json handle_history_alarm(const Json& request);
    Json handle_list_devices();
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

    int server_socket_ = -1;
    std::atomic<bool> running_{false};
    std::thread listen_thread_;

    std::mutex client_lock_; // guards clients_ only
    std::list<std::unique_ptr<Connection>> clients_;
};

} // namespace tessivar
