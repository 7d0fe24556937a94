// Memory of the TCP command service under hostile clients: the real program
// (tessivar --no-gui, a throw-away HOME, one Modbus unit of the UPS simulator)
// with a large alarm history, in a private network namespace.
//
// Loads, one after the other, each held for a while:
//   history  - 30 connections ask for the whole history and never read;
//   idle     - 48 connections (all that untrusted hosts may hold) open and say
//              nothing, half of them after a partial request;
//   writes   - 20,000 set_data requests with a 3,900-digit value.
// Printed per load: the program's peak RSS while it lasted, its ratio to the
// RSS before any load (measured in the same run), and whether a well-behaved
// client was still served. Goal: under 64 MB with 1,000,000 records.
//
// usage: tcp_memory_bench [--records N] [--hold SECONDS]     (defaults 1000000 and 35)

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "support/bench_support.h"
#include "support/tcp_client.h"
#include "utils/json_util.h"

using namespace tessivar;
using namespace tessivar::bench;

namespace {

void fill_history(const std::filesystem::path& path, long records)
{
    std::filesystem::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path.string());
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS alarm_history (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, "
        "sts INTEGER NOT NULL, almLevel INTEGER NOT NULL, strNameKey TEXT NOT NULL, "
        "time DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "CREATE INDEX IF NOT EXISTS idx_device_id ON alarm_history (device_id);"
        "CREATE INDEX IF NOT EXISTS idx_time ON alarm_history (time);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        + std::to_string(records)
        + ") INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) "
          "SELECT '0', i % 2, 4, 'strAlmMainsFailure', datetime('2025-01-01', '+' || i || ' seconds') FROM n;";
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(std::string("history: ") + (error ? error : "?"));
}

bool served(int port)
{
    try {
        test::TcpClient client("127.0.0.1", port);
        client.send_raw("{\"command\": \"get_current_alarm\"}");
        const auto line = client.read_line(std::chrono::seconds(5));
        return line && line->find("\"success\"") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

struct LoadResult {
    long peak_kib = 0;
    bool served_throughout = true;
};

// Samples the program every 200 ms for hold seconds while the load lasts.
template <typename Load>
LoadResult hold(pid_t pid, int port, double seconds, Load&& during)
{
    LoadResult result;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int checks = 0;
    while (std::chrono::steady_clock::now() < end) {
        during();
        result.peak_kib = std::max(result.peak_kib, sample_process(pid).rss_kib);
        if (++checks % 10 == 0)
            result.served_throughout = served(port) && result.served_throughout;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return result;
}

void print_load(const char* name, const LoadResult& result, long baseline_kib)
{
    std::printf("%-40s peak RSS %7.1f MB   x%.2f of baseline   well-behaved client served: %s\n", name,
                result.peak_kib / 1024.0, static_cast<double>(result.peak_kib) / baseline_kib,
                result.served_throughout ? "yes" : "NO");
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    long records = 1000000;
    double hold_seconds = 35;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--records" && i + 1 < argc) {
            records = std::stol(argv[++i]);
        } else if (arg == "--hold" && i + 1 < argc) {
            hold_seconds = std::stod(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: tcp_memory_bench [--records N] [--hold SECONDS]\n");
            return 2;
        }
    }
    try {
        enter_private_network();
        const auto home = isolate_home("tcp-memory-bench");
        Simulator simulator({"--tcp", "127.0.0.1:0", "--unit", std::string("1=") + kSingleUps});
        const auto user_data = home->path() / ".local" / "share" / "Tessivar";
        std::filesystem::create_directories(user_data / "config");
        write_json_file(user_data / "config" / "devices_list.json",
                        Json::array({modbus_tcp_device("0", "UPS", simulator.ports()[0], 1)}));
        write_json_file(user_data / "config" / "shutdown_config.json", unreachable_shutdown_settings());
        std::printf("writing %ld history records...\n", records);
        fill_history(user_data / "data" / "alarm_history.db", records);

        const int port = test::free_tcp_port();
        ChildProcess program({program_path().string(), "--no-gui", "-p", std::to_string(port)});
        if (!program.wait_for_line("no-GUI mode", std::chrono::seconds(60)))
            throw std::runtime_error("the program did not start: " + program.output());
        std::this_thread::sleep_for(std::chrono::seconds(5)); // a few polls
        const long baseline = sample_process(program.pid()).rss_kib;
        std::printf("baseline RSS %.1f MB, %ld history records\n", baseline / 1024.0, records);

        {
            std::vector<std::unique_ptr<test::TcpClient>> readers_that_never_read;
            for (int i = 0; i < 30; ++i) {
                readers_that_never_read.push_back(std::make_unique<test::TcpClient>("127.0.0.1", port));
                readers_that_never_read.back()->send_raw("{\"command\": \"get_history_alarm\", \"num\": -1}");
            }
            print_load("30 x whole history, never read", hold(program.pid(), port, hold_seconds, [] {}), baseline);
        }
        {
            std::vector<std::unique_ptr<test::TcpClient>> idle;
            for (int i = 0; i < 48; ++i) {
                idle.push_back(std::make_unique<test::TcpClient>("127.0.0.1", port));
                if (i % 2)
                    idle.back()->send_raw("{\"command\": ");
            }
            print_load("48 idle connections", hold(program.pid(), port, 5, [] {}), baseline);
        }
        {
            const std::string big(3900, '7');
            // As text: a JSON number of 3,900 digits does not even parse (and
            // closes the connection); the text reaches the value check.
            const std::string request = "{\"command\": \"set_data\", \"device_id\": \"0\", \"param\": "
                                        "\"input.voltage\", \"value\": \"" + big + "\"}";
            test::TcpClient writer("127.0.0.1", port);
            int sent = 0;
            print_load("20,000 set_data of a 3,900-digit value", hold(program.pid(), port, 10, [&] {
                           for (int i = 0; i < 2000 && sent < 20000; ++i, ++sent) {
                               writer.send_raw(request);
                               writer.read_line(std::chrono::seconds(5));
                           }
                       }),
                       baseline);
        }
        std::printf("peak RSS of the whole run (VmHWM) is the largest figure above; goal: under 64 MB\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tcp_memory_bench: %s\n", e.what());
        return 1;
    }
}
