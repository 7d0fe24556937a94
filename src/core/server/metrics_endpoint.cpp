#include "server/metrics_endpoint.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>

#if TESSIVAR_HAVE_CIVETWEB
#include <civetweb.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "data_monitor.h"
#include "device_manager.h"
#include "utils/report_once.h"
#include "utils/thread_pool.h"

namespace tessivar {

namespace {

// Dotted decimal, four parts of 0 to 255 without leading zeros: what the
// server's list of ports takes as an address and nothing more.
bool is_ipv4_address(const std::string& text)
{
    int parts = 0;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t digits = 0;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0'))
            return false;
        ++parts;
        if (i == text.size())
            return parts == 4;
        if (text[i] != '.' || parts == 4)
            return false;
        ++i;
    }
    return false;
}

#if TESSIVAR_HAVE_CIVETWEB
void init_library_once()
{
    static std::once_flag once;
    std::call_once(once, [] { mg_init_library(0); });
}

// civetweb writes its own errors (a client that timed out, a bad request line)
// through this callback: they are the clients' business, not ours.
int quiet_log(const mg_connection*, const char*)
{
    return 1;
}

// A page with many devices takes a few hundred KiB for a moment, every 15 s or
// so; give it back between scrapes instead of keeping it for the next one.
void release_freed_memory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void send_text(mg_connection* connection, const std::string& text)
{
    mg_write(connection, text.data(), text.size());
}

void send_plain(mg_connection* connection, int status, const char* reason, const char* extra_headers)
{
    const std::string body = std::string(reason) + "\n";
    std::string text = "HTTP/1.1 ";
    text += std::to_string(status);
    text += ' ';
    text += reason;
    text += "\r\n";
    text += extra_headers;
    text += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    text += std::to_string(body.size());
    text += "\r\nConnection: close\r\n\r\n";
    text += body;
    send_text(connection, text);
}
#endif

} // namespace

Json MetricsSettings::default_json()
{
    const MetricsSettings defaults;
    return Json{{"enabled", defaults.enabled}, {"listen", defaults.listen}, {"port", defaults.port}};
}

MetricsSettings MetricsSettings::from_server_config(const Json& server_config)
{
    MetricsSettings settings;
    if (!server_config.is_object() || !server_config.contains("metrics"))
        return settings;
    const Json& metrics = server_config.at("metrics");
    if (!metrics.is_object())
        throw std::invalid_argument("metrics: not an object");
    if (const auto enabled = metrics.find("enabled"); enabled != metrics.end()) {
        if (!enabled->is_boolean())
            throw std::invalid_argument("metrics.enabled: not true or false");
        settings.enabled = enabled->get<bool>();
    }
    if (const auto listen = metrics.find("listen"); listen != metrics.end()) {
        // Only an address: the text goes into the server's list of ports, where
        // anything else (a comma, an "s" suffix) would open more than asked for.
        if (!listen->is_string() || !is_ipv4_address(listen->get<std::string>()))
            throw std::invalid_argument("metrics.listen: not an IPv4 address");
        settings.listen = listen->get<std::string>();
    }
    if (const auto port = metrics.find("port"); port != metrics.end()) {
        if (!port->is_number_integer() || port->get<long long>() < 0 || port->get<long long>() > 65535)
            throw std::invalid_argument("metrics.port: not a port number (0 to 65535)");
        settings.port = port->get<int>();
    }
    return settings;
}

MetricsSnapshot collect_metrics(const DeviceManager& device_manager, const DataMonitor& data_monitor)
{
    MetricsSnapshot snapshot;
    const Json devices = device_manager.get_devices();
    for (const auto& entry : devices) {
        if (!entry.is_object() || !entry.contains("device_id") || !entry["device_id"].is_string())
            continue;
        DeviceMetrics device;
        device.device_id = entry["device_id"].get<std::string>();
        if (const auto name = entry.find("name"); name != entry.end() && name->is_string())
            device.name = name->get<std::string>();
        device.online = device_manager.get_is_online(device.device_id);
        auto keys = device_manager.get_data_keys(device.device_id);
        std::sort(keys.begin(), keys.end());
        const std::vector<Json> wanted(keys.begin(), keys.end());
        const auto values = device_manager.get_data_multi(device.device_id, wanted);
        for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
            if (values[i] && (values[i]->is_number() || values[i]->is_boolean()))
                device.values.emplace_back(keys[i], *values[i]);
        }
        snapshot.devices.push_back(std::move(device));
    }
    for (const auto& alarm : data_monitor.get_all_alarms_sorted_by_time())
        snapshot.alarms.push_back({alarm.device_id, alarm.name, alarm.strNameKey, alarm.level});
    snapshot.countdown_seconds = data_monitor.get_remaining_seconds();
    snapshot.counters = metrics().counters();
    return snapshot;
}

MetricsEndpoint::MetricsEndpoint(DeviceManager& device_manager, DataMonitor& data_monitor, MetricsSettings settings)
    : MetricsEndpoint([&device_manager, &data_monitor] { return render_metrics(collect_metrics(device_manager, data_monitor)); },
                      std::move(settings), Limits{})
{
}

MetricsEndpoint::MetricsEndpoint(PageSource page, MetricsSettings settings, Limits limits)
    : page_(std::move(page)), settings_(std::move(settings)), limits_(limits)
{
}

MetricsEndpoint::~MetricsEndpoint()
{
    stop();
}

#if !TESSIVAR_HAVE_CIVETWEB
// A build made without the HTTP library (a Windows cross build) has no endpoint;
// the program says so and protects as ever.
void MetricsEndpoint::start()
{
    throw std::runtime_error("this build has no metrics endpoint (made without civetweb)");
}

void MetricsEndpoint::stop() {}

int MetricsEndpoint::handle_metrics(mg_connection*, void*)
{
    return 0;
}
#else
void MetricsEndpoint::start()
{
    if (context_)
        return;
    if (!is_ipv4_address(settings_.listen))
        throw std::runtime_error("metrics endpoint: not an IPv4 address: " + settings_.listen);
    init_library_once();
    builder_ = std::make_unique<ThreadPool>(1, "MetricsPage");

    const std::string ports = settings_.listen + ":" + std::to_string(settings_.port);
    const std::string workers = std::to_string(std::max<std::size_t>(limits_.workers, 1));
    const std::string queue = std::to_string(std::max<std::size_t>(limits_.queue, 1));
    const std::string timeout = std::to_string(limits_.request_timeout.count());
    const std::string request_bytes = std::to_string(limits_.max_request_bytes);
    const char* options[] = {
        "listening_ports", ports.c_str(),
        "num_threads", workers.c_str(),
        "connection_queue", queue.c_str(),
        "listen_backlog", queue.c_str(),
        "request_timeout_ms", timeout.c_str(),
        "max_request_size", request_bytes.c_str(),
        // One request per connection: a client cannot keep a worker between scrapes.
        "enable_keep_alive", "no",
        // Nothing but the handler below: no document root, so no file is ever served.
        "enable_directory_listing", "no",
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.log_message = quiet_log;
    char error_text[256] = {};
    unsigned error_code = 0;
    mg_error_data error{&error_code, error_text, sizeof error_text};
    mg_init_data init{&callbacks, this, options};
    context_ = mg_start2(&init, &error);
    if (!context_) {
        builder_.reset();
        throw std::runtime_error("metrics endpoint cannot listen on " + ports + ": "
                                 + (error_text[0] ? error_text : "unknown error"));
    }
    mg_set_request_handler(context_, "/metrics$", &MetricsEndpoint::handle_metrics, this);

    mg_server_port bound[1]{};
    if (mg_get_server_ports(context_, 1, bound) == 1)
        bound_port_ = bound[0].port;
}

void MetricsEndpoint::stop()
{
    if (!context_)
        return;
    mg_stop(context_); // waits for the workers, each bounded by the request time-out
    context_ = nullptr;
    builder_.reset();
    bound_port_ = 0;
}

int MetricsEndpoint::handle_metrics(mg_connection* connection, void* self)
{
    const auto& endpoint = *static_cast<MetricsEndpoint*>(self);
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string method = request && request->request_method ? request->request_method : "";
    if (method != "GET" && method != "HEAD") {
        send_plain(connection, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n");
        return 405;
    }
    // Built on the builder's thread; the worker sends it and frees it (its memory
    // goes back to the builder's arena).
    auto built = std::make_shared<std::promise<std::string>>();
    auto page_ready = built->get_future();
    endpoint.builder_->submit([built, source = endpoint.page_] {
        try {
            built->set_value(source());
        } catch (...) {
            built->set_exception(std::current_exception());
        }
    });
    if (page_ready.wait_for(endpoint.limits_.request_timeout) != std::future_status::ready) {
        report_once("metrics endpoint", "a page took longer than the request time limit");
        send_plain(connection, 503, "Service Unavailable", "");
        return 503;
    }
    std::string page;
    try {
        page = page_ready.get();
        recover("metrics endpoint");
    } catch (...) {
        report_once("metrics endpoint", current_exception_text());
        send_plain(connection, 500, "Internal Server Error", "");
        return 500;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
    head += METRICS_CONTENT_TYPE;
    head += "\r\nContent-Length: ";
    head += std::to_string(page.size());
    head += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    send_text(connection, head);
    if (method == "GET")
        mg_write(connection, page.data(), page.size());
    std::string().swap(page);
    endpoint.builder_->submit(release_freed_memory); // on the builder's thread, off the scrape's path
    return 200;
}

#endif

} // namespace tessivar
