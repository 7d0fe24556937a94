// What the dashboard pages cost the GUI thread per tick, offscreen:
//  - one tick of the history page over a history of N records (default
//    1,000,000): the count and the page shown, on the first, a middle and the
//    last page, against the whole-history read it replaces (measured once);
//  - one refresh of the device page (about forty values and their names) of the
//    simulator's three-phase unit, polled over Modbus TCP;
//  - one tick of the overview cards;
//  - the TCP service's get_history_alarm (count and one page) over loopback.
// Goal: each under 5 ms. Prints median and worst of 200 ticks each.
// Run: page_refresh_bench [records]

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sqlite3.h>

#include "support/bench_support.h"
#include "device_manager.h"
#include "gui/comps/alarm_window.h"
#include "gui/pages/device_list_page.h"
#include "gui/pages/history_record_page.h"
#include "gui/pages/overview_page.h"
#include "gui/widgets/device_card.h"
#include "server/tcp_socket_server.h"
#include "support/tcp_client.h"

using namespace tessivar;

namespace {

struct Figures {
    double median_ms;
    double p95_ms;
    double worst_ms;
};

Figures measure(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        QCoreApplication::processEvents();
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 95 / 100], times.back()};
}

void print(const char* what, Figures figures)
{
    std::printf("%-50s median %7.3f ms  p95 %7.3f ms  worst %7.3f ms\n", what, figures.median_ms, figures.p95_ms,
                figures.worst_ms);
}

void fill_history(const std::filesystem::path& path, long long records)
{
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    const std::string sql = "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        + std::to_string(records)
        + ") INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) "
          "SELECT i % 8, i % 2, 4, 'strAlmMainsFailure', "
          "strftime('%Y-%m-%d %H:%M:%S', '2020-01-01 00:00:00', '+' || (i * 3 / 2) || ' seconds') "
          "|| CASE WHEN i % 2 = 1 THEN '.500000' ELSE '' END FROM n; COMMIT;";
    char* error = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "fill: %s\n", error ? error : "?");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bench::enter_private_network();
    const auto home = bench::isolate_home("page-bench");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const long long records = argc > 1 ? std::atoll(argv[1]) : 1'000'000;

    bench::Simulator sim({"--tcp", "127.0.0.1:0"}); // unit 1 single-phase, unit 2 three-phase
    const auto dir = home->path();
    write_json_file(dir / "devices.json",
                    Json::array({bench::modbus_tcp_device("0", "Server room", sim.port(), 2, "Reference UPS 3-3 20kVA")}));
    DeviceManager::Options device_options;
    device_options.protocol_dir = bench::config_dir();
    DeviceManager devices(dir / "devices.json", device_options);
    bench::MonitorRecorders recorders;
    const DataMonitor::Options options = bench::safe_monitor_options(dir, recorders);
    AlarmHistoryDatabase(options.history_path); // the file with its tables
    QElapsedTimer fill_timer;
    fill_timer.start();
    fill_history(options.history_path, records);
    DataMonitor monitor(devices, options);
    std::printf("history: %lld records (filled in %.1f s)\n", records, fill_timer.elapsed() / 1000.0);
    gui::HistoryRecordPage history(monitor);
    history.resize(900, 500);
    history.show();
    gui::AlarmWindow& window = *history.alarm_window();
    const int last = window.get_total_pages();
    std::printf("history page: %lld records in %d pages\n",
                static_cast<long long>(monitor.get_alarm_history_count()), last);
    if (monitor.get_alarm_history_count() != records) {
        std::fprintf(stderr, "the history page does not see the filled history\n");
        return 1;
    }
    for (const auto& [what, page] : {std::pair{"history tick, first page", 1}, {"history tick, middle page", last / 2},
                                     {"history tick, last page", last}}) {
        window.go_to_page(page);
        print(what, measure(200, [&] { history.refreshAlarms(); }));
    }
    print("history page turn (next page at the middle)", measure(200, [&] {
              window.go_to_page(last / 2);
              window.next_page();
          }));
    QElapsedTimer whole;
    whole.start();
    const auto everything = monitor.get_alarm_history(std::nullopt, 0, monitor.get_alarm_history_count());
    std::printf("baseline: the whole-history read each tick did before: %.1f ms (%zu records)\n",
                static_cast<double>(whole.nsecsElapsed()) / 1e6, everything.size());
    history.hide();

    // The TCP service's get_history_alarm: the count and one page, over loopback.
    TCPSocketServer::Options server_options;
    server_options.server_config_path = dir / "server_config.json";
    TCPSocketServer server(devices, monitor, "127.0.0.1", 0, server_options);
    server.start();
    {
        test::TcpClient client("127.0.0.1", server.port());
        const long long total = monitor.get_alarm_history_count();
        for (const auto& [what, offset] : {std::pair{"get_history_alarm over TCP, offset 0", 0LL},
                                           {"get_history_alarm over TCP, middle offset", total / 2},
                                           {"get_history_alarm over TCP, last offset", total - 10}}) {
            const std::string request =
                R"({"command": "get_history_alarm", "offset": )" + std::to_string(offset) + R"(, "num": 10})";
            print(what, measure(200, [&] { client.request(request); }));
        }
    }
    server.stop();

    // The device page and the overview on the polled three-phase unit.
    devices.start();
    for (int i = 0; i < 100 && !devices.get_is_online("0"); ++i)
        QThread::msleep(100);
    if (!devices.get_is_online("0")) {
        std::fprintf(stderr, "the simulator unit never came online\n");
        return 1;
    }
    gui::DeviceListPage device_page(devices, monitor);
    device_page.resize(1200, 800);
    device_page.show();
    print("device page refresh (three-phase, ~40 values)", measure(200, [&] {
              device_page.refresh_device_data();
              device_page.refresh_device_status();
          }));
    device_page.hide();
    gui::OverviewPage overview(devices);
    overview.show();
    print("overview card tick", measure(200, [&] { overview.cards().at(0)->updateStatus(); }));
    devices.stop();
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("load average during the run: %.1f (worst figures include the machine's other work)\n", load[0]);
    return 0;
}
