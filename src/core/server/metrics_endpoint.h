#pragma once

// The Prometheus metrics endpoint: GET (or HEAD) /metrics on its own loopback
// port, off unless "metrics" of server_config.json enables it. Served by
// civetweb with fixed bounds, so that no client can hold more than a few worker
// threads for a few seconds, or make the program read or keep large requests:
// a few workers (one connection each, no keep-alive), a short accept queue, a
// time limit on reading a request, a cap on its size. The page is built on the
// worker's thread from copies the device manager and the data monitor hand out;
// nothing of theirs waits for a scrape. Pages are built on one thread of the
// endpoint's own, whatever worker serves the scrape, so that the memory a large
// page takes is kept once (one allocator arena), not once per worker.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/metrics_text.h"
#include "utils/json_util.h"

struct mg_context;
struct mg_connection;

namespace tessivar {

class DataMonitor;
class DeviceManager;
class ThreadPool;

// The port documented for the endpoint.
inline constexpr int METRICS_DEFAULT_PORT = 9716;

struct MetricsSettings {
    bool enabled = false;
    std::string listen = "127.0.0.1"; // an IPv4 address
    int port = METRICS_DEFAULT_PORT;  // 0: a free port chosen by the system

    // The defaults as the "metrics" member of server_config.json.
    static Json default_json();
    // Reads the "metrics" member of server_config.json (absent: the defaults).
    // Throws std::invalid_argument naming the member that is wrong.
    static MetricsSettings from_server_config(const Json& server_config);
};

// The page at this moment.
MetricsSnapshot collect_metrics(const DeviceManager& device_manager, const DataMonitor& data_monitor);

class MetricsEndpoint {
public:
    struct Limits {
        std::size_t workers = 4;           // connections served at once
        std::size_t queue = 16;            // accepted connections waiting for a worker
        std::chrono::milliseconds request_timeout{5000};
        std::size_t max_request_bytes = 8192; // request line and headers
    };

    // page: builds the page text for each scrape (the real one: collect_metrics + render_metrics).
    using PageSource = std::function<std::string()>;

    MetricsEndpoint(DeviceManager& device_manager, DataMonitor& data_monitor, MetricsSettings settings);
    MetricsEndpoint(PageSource page, MetricsSettings settings, Limits limits);
    ~MetricsEndpoint();

    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds and starts the workers. Throws std::runtime_error when it cannot.
    void start();
    void stop();

    // The port listened on (the chosen one when 0 was asked for); 0 before start.
    int port() const { return bound_port_; }

private:
    static int handle_metrics(mg_connection* connection, void* self);

    PageSource page_;
    std::unique_ptr<ThreadPool> builder_; // one thread; exists while started
    MetricsSettings settings_;
    Limits limits_;
    mg_context* context_ = nullptr; // owned: mg_stop in stop()
    int bound_port_ = 0;
};

} // namespace tessivar
