// Alarm history with 1,000,000 records: one insert, the count, and a page of 10
// at offset 0 and at offset 500,000 (what the history page and the TCP service
// ask for), plus reading the whole history at once. Run: alarm_history_bench [records]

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
void fill(const std::filesystem::path& path, long long records, WallTime first)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, sqlite3_close);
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

    std::int64_t count = 0;
    const double count_ms = median_ms(11, [&] { count = db.get_alarm_count(); });
    const double count_device_ms = median_ms(11, [&] { db.get_alarm_count(std::string("3")); });
    const double page_first_ms = median_ms(11, [&] { db.get_alarm_history(std::nullopt, 0, 10); });
    const double page_middle_ms = median_ms(5, [&] { db.get_alarm_history(std::nullopt, records / 2, 10); });
    const double page_device_ms = median_ms(5, [&] { db.get_alarm_history(std::string("3"), records / 16, 10); });
    const double everything_ms = milliseconds([&] { db.get_alarm_history(std::nullopt, 0, count); });

    std::printf("insert one record (own connection, committed): %8.2f ms\n", insert_ms);
    std::printf("  same insert on a connection kept open:        %8.2f ms  (ratio %.2f)\n", kept_ms,
                insert_ms / kept_ms);
    std::printf("get_alarm_count (all %lld):                 %8.2f ms\n", static_cast<long long>(count), count_ms);
    std::printf("get_alarm_count (one device of 8):              %8.2f ms\n", count_device_ms);
    std::printf("page of 10 at offset 0:                         %8.2f ms\n", page_first_ms);
    std::printf("page of 10 at offset %lld:                  %8.2f ms  (ratio to offset 0: %.0f)\n", records / 2,
                page_middle_ms, page_middle_ms / page_first_ms);
    std::printf("page of 10 of one device at offset %lld:     %8.2f ms\n", records / 16, page_device_ms);
    std::printf("whole history in one read (limit = count):      %8.2f ms\n", everything_ms);

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
