// Alarm history with 1,000,000 records: one insert, the count, and a page of 10
// at the first, middle and last offset (what the history page and the TCP
// service's get_history_alarm ask for: the count, then one page), for all
// devices and for one; the same page read by stepping the index (the way
// before the kept tallies) as the baseline; the upgrade of a file from before
// the tallies; and reading the whole history at once.
// Run: alarm_history_bench [records]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "data/alarm_history_database.h"

using namespace tessivar;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of several runs, so one slow disk flush does not decide the figure.
double median_ms(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(milliseconds(work));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Fills the table in one transaction (the program itself never bulk-loads).
// old_layout: first makes the table and indexes as a file from before the
// kept tallies has them.
void fill(const std::filesystem::path& path, long long records, WallTime first, bool old_layout = false)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, sqlite3_close);
    if (old_layout)
        check(sqlite3_exec(db,
                           "CREATE TABLE alarm_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "device_id TEXT NOT NULL, sts INTEGER NOT NULL, almLevel INTEGER NOT NULL, "
                           "strNameKey TEXT NOT NULL, time DATETIME DEFAULT CURRENT_TIMESTAMP);"
                           "CREATE INDEX idx_device_id ON alarm_history (device_id);"
                           "CREATE INDEX idx_time ON alarm_history (time);",
                           nullptr, nullptr, nullptr),
              db, "old layout");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* raw = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) "
                             "VALUES (?, ?, ?, ?, ?)",
                             -1, &raw, nullptr),
          db, "prepare");
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert(raw, sqlite3_finalize);
    for (long long i = 0; i < records; ++i) {
        const std::string device = std::to_string(i % 8);
        const std::string time = format_timestamp(first + std::chrono::milliseconds(1500 * i));
        sqlite3_bind_text(raw, 1, device.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(raw, 2, static_cast<int>(i % 2));
        sqlite3_bind_int(raw, 3, static_cast<int>(i % 5));
        sqlite3_bind_text(raw, 4, "strAlmMainsFailure", -1, SQLITE_STATIC);
        sqlite3_bind_text(raw, 5, time.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(raw), db, "insert");
        sqlite3_reset(raw);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// The page as read before the tallies: the index stepped from the newest record.
std::vector<std::int64_t> stepped_page(const std::filesystem::path& path, long long offset, long long limit)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, sqlite3_close);
    sqlite3_stmt* raw = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT id FROM alarm_history ORDER BY time DESC, id DESC LIMIT ? OFFSET ?", -1,
                             &raw, nullptr),
          db, "prepare");
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> query(raw, sqlite3_finalize);
    sqlite3_bind_int64(raw, 1, limit);
    sqlite3_bind_int64(raw, 2, offset);
    std::vector<std::int64_t> ids;
    while (sqlite3_step(raw) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(raw, 0));
    return ids;
}

} // namespace

int main(int argc, char** argv)
{
    const long long records = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
    char pattern[] = "/tmp/alarm-history-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::filesystem::path folder = pattern;
    const auto path = folder / "alarm_history.db";
    const WallTime first = *parse_timestamp("2020-01-01 00:00:00");

    AlarmHistoryDatabase db(path);
    const double fill_ms = milliseconds([&] { fill(path, records, first); });
    std::printf("records: %lld (bulk fill %.0f ms)\n", records, fill_ms);

    WallTime next = first + std::chrono::milliseconds(1500 * records);
    const double insert_ms = median_ms(21, [&] {
        db.add_alarm_record("3", 1, 4, "strAlmMainsFailure", next);
        next += std::chrono::seconds(1);
    });

    // Baseline: the same insert on one connection kept open, one transaction each.
    sqlite3* kept = nullptr;
    sqlite3_open(path.c_str(), &kept);
    sqlite3_busy_timeout(kept, 5000);
    const double kept_ms = median_ms(21, [&] {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(kept,
                           "INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) "
                           "VALUES ('3', 0, 4, 'strAlmMainsFailure', ?)",
                           -1, &statement, nullptr);
        const std::string time = format_timestamp(next);
        sqlite3_bind_text(statement, 1, time.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(statement);
        sqlite3_finalize(statement);
        next += std::chrono::seconds(1);
    });
    sqlite3_close(kept);

    std::printf("insert one record (own connection, committed): %8.2f ms\n", insert_ms);
    std::printf("  same insert on a connection kept open:        %8.2f ms  (ratio %.2f)\n", kept_ms,
                insert_ms / kept_ms);
    std::int64_t count = 0;
    const double count_ms = median_ms(11, [&] { count = db.get_alarm_count(); });
    const double count_device_ms = median_ms(11, [&] { db.get_alarm_count(std::string("3")); });
    struct Offset {
        const char* what;
        long long offset;
    };
    const Offset offsets[] = {{"first", 0}, {"middle", count / 2}, {"last", count - 10}};
    std::printf("get_alarm_count (all %lld):                 %8.2f ms\n", static_cast<long long>(count), count_ms);
    std::printf("get_alarm_count (one device of 8):              %8.2f ms\n", count_device_ms);
    double worst_all = 0;
    for (const auto& [what, offset] : offsets) {
        std::size_t got = 0;
        const double page_ms = median_ms(11, [&] { got = db.get_alarm_history(std::nullopt, offset, 10).size(); });
        // Count plus page: one tick of the history page, one get_history_alarm.
        std::vector<double> ticks;
        for (int i = 0; i < 51; ++i)
            ticks.push_back(milliseconds([&] {
                db.get_alarm_count();
                db.get_alarm_history(std::nullopt, offset, 10);
            }));
        std::sort(ticks.begin(), ticks.end());
        const double worst_tick = ticks.back();
        worst_all = std::max(worst_all, worst_tick);
        const double baseline_ms = median_ms(3, [&] { stepped_page(path, offset, 10); });
        std::printf("page of 10, %-6s (offset %7lld, %zu rows): %8.2f ms  count+page median %6.2f worst %6.2f ms  "
                    "stepped index %8.2f ms (ratio %.3f)\n",
                    what, offset, got, page_ms, ticks[ticks.size() / 2], worst_tick, baseline_ms,
                    page_ms / baseline_ms);
    }
    const long long device_records = db.get_alarm_count(std::string("3"));
    for (const long long offset : {0LL, device_records / 2, device_records - 10}) {
        const double page_ms = median_ms(11, [&] { db.get_alarm_history(std::string("3"), offset, 10); });
        std::printf("page of 10 of one device at offset %7lld:  %8.2f ms\n", offset, page_ms);
    }
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("worst count+page over first/middle/last (goal < 20 ms): %.2f ms (load average %.1f)\n", worst_all,
                load[0]);

    // Same answers as stepping the index: the pages agree record by record.
    for (const auto& [what, offset] : offsets) {
        const auto ours = db.get_alarm_history(std::nullopt, offset, 10);
        const auto stepped = stepped_page(path, offset, 10);
        bool same = ours.size() == stepped.size();
        for (std::size_t i = 0; same && i < ours.size(); ++i)
            same = ours[i].id == stepped[i];
        if (!same) {
            std::fprintf(stderr, "page at offset %lld differs from the stepped index\n", offset);
            return 1;
        }
    }

    const double everything_ms = milliseconds([&] { db.get_alarm_history(std::nullopt, 0, count); });
    std::printf("whole history in one read (limit = count):      %8.2f ms\n", everything_ms);

    // A file from before the tallies: the first open adds them in place.
    const auto old_path = folder / "old_alarm_history.db";
    fill(old_path, records, first, true);
    std::int64_t upgraded_count = 0;
    const double upgrade_ms = milliseconds([&] { upgraded_count = AlarmHistoryDatabase(old_path).get_alarm_count(); });
    std::printf("upgrade of a %lld-record file from before the tallies: %.0f ms (count after: %lld)\n", records,
                upgrade_ms, static_cast<long long>(upgraded_count));

    const double purge_ms = milliseconds([&] { db.remove_alarm_history(); });
    std::printf("purge of every record:                          %8.2f ms\n", purge_ms);

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
