// The UPS network protocol service against NUT's upsd, side by side in one run,
// on loopback inside a private network namespace.
//
// Ours: the protocol server in this process over a device manager polling one
// unit of the UPS simulator (Modbus TCP). NUT: upsd with the dummy-ups driver,
// in a private folder with their own configuration, serving the same variables
// with the values ours served at the start. Two reads: "LIST VAR" of the UPS,
// and 10 "GET VAR" lines written at once (both servers answer them in order).
// Each runs for a fixed time over 1 and over N connections; printed: reads per
// second of each, and the ratio ours : NUT.
//
// usage: ups_protocol_bench [--seconds N] [--connections N]     (defaults 3 and 32)

#include <atomic>
#include <csignal>
#include <fstream>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "device_manager.h"
#include "server/ups_protocol_server.h"
#include "support/bench_support.h"
#include "support/nut_peer.h"

using namespace tessivar;
using namespace tessivar::bench;

namespace {

const std::vector<std::string> kVariables = {"input.voltage",   "input.frequency", "output.voltage",
                                             "output.frequency", "output.current",  "ups.load",
                                             "battery.voltage", "battery.charge",  "battery.runtime",
                                             "battery.temperature"};

using Connection = LineConnection;

void list_var(Connection& c, const std::string& ups)
{
    c.send("LIST VAR " + ups + "\n");
    if (!c.read_line().starts_with("BEGIN LIST VAR"))
        throw std::runtime_error("unexpected LIST VAR reply");
    while (!c.read_line().starts_with("END LIST VAR")) {
    }
}

void get_ten(Connection& c, const std::string& ups)
{
    std::string request;
    for (const auto& name : kVariables)
        request += "GET VAR " + ups + " " + name + "\n";
    c.send(request);
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
        if (!c.read_line().starts_with("VAR "))
            throw std::runtime_error("unexpected GET VAR reply");
    }
}

// Reads per second over connections connections for seconds.
double measure(int port, const std::string& ups, void (*read)(Connection&, const std::string&), int connections,
               double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            Connection c(port);
            long n = 0;
            while (!stop) {
                read(c, ups);
                ++n;
            }
            reads += n;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(reads) / elapsed;
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    double seconds = 3;
    int connections = 32;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else if (arg == "--connections" && i + 1 < argc) {
            connections = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: ups_protocol_bench [--seconds N] [--connections N]\n");
            return 2;
        }
    }
    try {
        enter_private_network();
        const auto home = isolate_home("ups-protocol-bench");
        if (!std::filesystem::exists("/lib/nut/upsd"))
            throw std::runtime_error("NUT is not installed (Debian package nut-server)");

        Simulator simulator({"--tcp", "127.0.0.1:0", "--unit", std::string("1=") + kSingleUps});
        const auto dir = home->path();
        write_json_file(dir / "devices_list.json", Json::array({modbus_tcp_device("0", "bench", simulator.ports()[0], 1)}));
        write_json_file(dir / "server_config.json", Json{{"trusted_hosts", Json::array()}});
        DeviceManager manager(dir / "devices_list.json", DeviceManager::Options{{}, config_dir()});
        manager.start();
        if (!wait_until([&] { return manager.get_is_online("0"); }, 20))
            throw std::runtime_error("the simulated unit did not come online");

        UpsProtocolServer::Options options;
        options.server_config_path = dir / "server_config.json";
        options.variable_map_path = config_dir() / "ups_protocol_variables.json";
        UpsProtocolSettings settings;
        settings.port = 0;
        options.settings = settings;
        options.limits.total = 1024;
        options.limits.reserved = 0;
        UpsProtocolServer ours(manager, options);
        ours.start();
        const int our_port = ours.ports().at(0);

        // NUT serves what ours served at the start, variable for variable.
        std::string values;
        {
            Connection c(our_port);
            c.send("LIST VAR bench\n");
            c.read_line();
            for (std::string line = c.read_line(); !line.starts_with("END"); line = c.read_line()) {
                // VAR bench name "value"
                const auto name_start = std::string("VAR bench ").size();
                const auto name_end = line.find(' ', name_start);
                const auto value = line.substr(name_end + 2, line.size() - name_end - 3);
                values += line.substr(name_start, name_end - name_start) + ": " + value + "\n";
            }
        }
        NutServer nut(dir / "nut", values);

        std::printf("%-22s %6s %14s %14s %8s\n", "read", "conns", "ours reads/s", "upsd reads/s", "ratio");
        for (const auto& [label, read] : {std::pair{"LIST VAR", &list_var}, std::pair{"GET VAR x10", &get_ten}}) {
            for (const int n : {1, connections}) {
                const double a = measure(our_port, "bench", read, n, seconds);
                const double b = measure(nut.port(), "bench", read, n, seconds);
                std::printf("%-22s %6d %14.0f %14.0f %7.2fx\n", label, n, a, b, b > 0 ? a / b : 0.0);
            }
        }
        std::ifstream load("/proc/loadavg");
        std::string load_average;
        std::getline(load, load_average);
        std::printf("load average: %s (the figures move with the machine's load)\n", load_average.c_str());
        ours.stop();
        manager.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ups_protocol_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
