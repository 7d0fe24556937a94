// The alarm history: ordering, paging, device filters, purges, and access from
// several threads and processes at once.

#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/alarm_history_database.h"
#include "support/child_process.h"
#include "support/python_runner.h"
#include "support/test_env.h"

using namespace tessivar;
using testing::ElementsAre;

namespace {

// Turns a literal into a WallTime and throws invalid_argument carrying the text when
// parse_timestamp yields nothing, so a mistyped literal fails the test at once instead of
// dereferencing an empty optional.
WallTime at(const char* text)
{
    const auto time = parse_timestamp(text);
    if (!time)
        throw std::invalid_argument(text);
    return *time;
}

// Reduces records to their ids in the order returned, so one comparison checks both which records
// came back and their order.
std::vector<std::int64_t> ids_of(const std::vector<AlarmRecord>& records)
{
    std::vector<std::int64_t> ids;
    for (const auto& record : records)
        ids.push_back(record.id);
    return ids;
}

// What SQLite really holds, read by an independent client.
std::string stored_rows(const std::filesystem::path& db)
{
    // The script takes the database path from the contents of the file named by its first argument
    // and prints one '|'-joined row per line in id order, so the expected text pins down the exact
    // stored form of each time.
    return test::run_python("import sqlite3, sys\n"
                            "c = sqlite3.connect(open(sys.argv[1]).read())\n"
                            "for row in c.execute('SELECT id, device_id, sts, almLevel, strNameKey, time "
                            "FROM alarm_history ORDER BY id'):\n"
                            "    print('|'.join(str(v) for v in row))\n",
                            db.string());
}

// Every test gets its own temporary directory; the database sits two folders down with the data
// folder not yet made.
class AlarmHistoryTest : public testing::Test {
protected:
    test::TempDir dir{"history"};
    std::filesystem::path path = dir / "data" / "alarm_history.db";
};

} // namespace

TEST_F(AlarmHistoryTest, FreshFileHasNoRecordsAndItsFolderIsCreated)
{
    AlarmHistoryDatabase db(path);
    // The constructor alone creates the missing data folder and the file.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(db.get_alarm_count(), 0);
    EXPECT_TRUE(db.get_alarm_history().empty());
    // Removing from an empty history reports 0 rows rather than failing.
    EXPECT_EQ(db.remove_alarm_history(), 0);
}

TEST_F(AlarmHistoryTest, RecordsReadBackNewestFirstWithTheirTimesAndStates)
{
    AlarmHistoryDatabase db(path);
    // Added out of time order: the order comes from the time, not the id.
    db.add_alarm_record("0", 1, 4, "strAlmMainsFailure", at("2024-01-01 10:00:02"));
    db.add_alarm_record("0", 1, 2, "strAlmOnBypass", at("2024-01-01 10:00:00.500000"));
    db.add_alarm_record("1", 0, 3, "strAlmFanFault", at("2024-01-01 10:00:01"));

    // Ids 1, 2, 3 carry times 10:00:02, 10:00:00.5 and 10:00:01, so newest first is id 1, then 3,
    // then 2.
    const auto records = db.get_alarm_history();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].strNameKey, "strAlmMainsFailure");
    EXPECT_EQ(records[1].strNameKey, "strAlmFanFault");
    EXPECT_EQ(records[2].strNameKey, "strAlmOnBypass");
    EXPECT_EQ(records[0].time, at("2024-01-01 10:00:02"));
    EXPECT_EQ(records[1].time, at("2024-01-01 10:00:01"));
    EXPECT_EQ(records[2].time, at("2024-01-01 10:00:00.500000"));
    EXPECT_EQ(records[0].sts, 1);
    EXPECT_EQ(records[1].sts, 0);
    EXPECT_EQ(records[1].device_id, "1");
    EXPECT_EQ(records[1].almLevel, 3);

    // The fraction is stored only when there is one.
    EXPECT_EQ(stored_rows(path), "1|0|1|4|strAlmMainsFailure|2024-01-01 10:00:02\n"
                                 "2|0|1|2|strAlmOnBypass|2024-01-01 10:00:00.500000\n"
                                 "3|1|0|3|strAlmFanFault|2024-01-01 10:00:01\n");
}

TEST_F(AlarmHistoryTest, PagingFollowsSqliteLimitAndOffset)
{
    AlarmHistoryDatabase db(path);
    const char* times[] = {"2024-01-01 10:00:01", "2024-01-01 10:00:02", "2024-01-01 10:00:03",
                           "2024-01-01 10:00:04", "2024-01-01 10:00:05"};
    for (const char* time : times)
        db.add_alarm_record("0", 1, 1, "strAlmFanFault", at(time));

    struct Case {
        long long offset, limit;
        std::vector<std::int64_t> ids;
    };
    // The five records get ids 1 to 5 with rising times, so newest first is 5 4 3 2 1; offset 2
    // skips 5 and 4, offset 4 leaves only 1, offset 5 is past the end.
    const Case cases[] = {
        {2, 2, {3, 2}},          // the third and second oldest
        {0, 100, {5, 4, 3, 2, 1}},
        {0, -1, {5, 4, 3, 2, 1}}, // a negative limit means no limit
        {-3, 2, {5, 4}},          // a negative offset counts as 0
        {4, 10, {1}},
        {5, 10, {}},
        {0, 0, {}},
    };
    // The stream message names the case that failed.
    for (const auto& c : cases)
        EXPECT_EQ(ids_of(db.get_alarm_history(std::nullopt, c.offset, c.limit)), c.ids)
            << "offset " << c.offset << " limit " << c.limit;
}

TEST_F(AlarmHistoryTest, DeviceFilterAndTheEmptyIdentifier)
{
    AlarmHistoryDatabase db(path);
    db.add_alarm_record("0", 1, 1, "strAlmFanFault", at("2024-01-01 10:00:01"));
    db.add_alarm_record("1", 1, 1, "strAlmFanFault", at("2024-01-01 10:00:02"));
    db.add_alarm_record("1", 0, 1, "strAlmFanFault", at("2024-01-01 10:00:03"));

    EXPECT_EQ(db.get_alarm_count(std::string("1")), 2);
    // Device "1" owns ids 2 and 3; newest first gives 3, then 2.
    EXPECT_EQ(ids_of(db.get_alarm_history(std::string("1"))), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(db.get_alarm_count(std::string("7")), 0);

    // An empty identifier reads and counts everything but deletes nothing.
    EXPECT_EQ(db.get_alarm_count(std::string()), 3);
    EXPECT_EQ(db.get_alarm_history(std::string()).size(), 3u);
    // Unlike remove_alarm_history() with no argument, which deletes everything, an empty
    // identifier deletes nothing.
    EXPECT_EQ(db.remove_alarm_history(std::string()), 0);
    EXPECT_EQ(db.get_alarm_count(), 3);
}

TEST_F(AlarmHistoryTest, PurgingOneDeviceKeepsTheNumberingPurgingAllRestartsIt)
{
    AlarmHistoryDatabase db(path);
    db.add_alarm_record("0", 1, 1, "strAlmFanFault", at("2024-01-01 10:00:01"));
    db.add_alarm_record("1", 1, 1, "strAlmFanFault", at("2024-01-01 10:00:02"));
    db.add_alarm_record("1", 0, 1, "strAlmFanFault", at("2024-01-01 10:00:03"));

    // Deletes ids 2 and 3; the next insert still gets id 4, so ids freed by a partial purge are
    // not handed out again.
    EXPECT_EQ(db.remove_alarm_history(std::string("1")), 2);
    EXPECT_EQ(db.get_alarm_count(), 1);
    EXPECT_EQ(db.add_alarm_record("1", 1, 1, "strAlmFanFault", at("2024-01-01 10:00:04")), 4);

    // Ids 1 and 4 are left; after this full purge the numbering starts again at 1.
    EXPECT_EQ(db.remove_alarm_history(), 2);
    EXPECT_EQ(db.get_alarm_count(), 0);
    EXPECT_EQ(db.add_alarm_record("0", 1, 1, "strAlmFanFault", at("2024-01-01 10:00:05")), 1);
}

TEST_F(AlarmHistoryTest, CallerTextIsStoredAsDataNeverAsSql)
{
    AlarmHistoryDatabase db(path);
    // The text carries a quote, a statement end and a comment marker; spliced into SQL it would
    // drop the table.
    const std::string hostile = "x'); DROP TABLE alarm_history; --";
    db.add_alarm_record(hostile, 1, 1, hostile, at("2024-01-01 10:00:01"));
    db.add_alarm_record("0", 1, 1, "strAlmFanFault", at("2024-01-01 10:00:02"));

    const auto mine = db.get_alarm_history(hostile);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].strNameKey, hostile);
    // A filter shaped like an always-true condition matches no device, so counting and deleting
    // both find 0 rows and both records remain.
    EXPECT_EQ(db.get_alarm_count(std::string("0' OR '1'='1")), 0);
    EXPECT_EQ(db.remove_alarm_history(std::string("0' OR '1'='1")), 0);
    EXPECT_EQ(db.get_alarm_count(), 2);
}

TEST_F(AlarmHistoryTest, OpensAFileWrittenByAnotherClient)
{
    // The folder is made here because the other client writes the file before any
    // AlarmHistoryDatabase exists; the table it creates has no indexes.
    std::filesystem::create_directories(path.parent_path());
    test::run_python(
        "import sqlite3, sys\n"
        "c = sqlite3.connect(open(sys.argv[1]).read())\n"
        "c.execute('CREATE TABLE alarm_history (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, "
        "sts INTEGER NOT NULL, almLevel INTEGER NOT NULL, strNameKey TEXT NOT NULL, "
        "time DATETIME DEFAULT CURRENT_TIMESTAMP)')\n"
        "c.execute(\"INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) VALUES "
        "('2', 1, 4, 'strAlmMainsFailure', '2023-12-31 23:59:59.000001')\")\n"
        "c.commit()\n",
        path.string());

    AlarmHistoryDatabase db(path); // adds the missing indexes, keeps the record
    const auto records = db.get_alarm_history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].device_id, "2");
    // A one-microsecond fraction written by the other client survives the read.
    EXPECT_EQ(records[0].time, at("2023-12-31 23:59:59.000001"));
    // Index names are sorted before printing so the comparison does not depend on the order SQLite
    // lists them.
    EXPECT_EQ(test::run_python("import sqlite3, sys\n"
                               "c = sqlite3.connect(open(sys.argv[1]).read())\n"
                               "print(sorted(r[0] for r in c.execute(\"SELECT name FROM sqlite_master "
                               "WHERE type = 'index' AND tbl_name = 'alarm_history'\")))\n",
                               path.string()),
              "['idx_device_id', 'idx_device_time', 'idx_time']\n");
}

// Two reader threads poll the count and a 10-record page while the main thread writes 100 records;
// a DatabaseError on either side is both reported and counted.
TEST_F(AlarmHistoryTest, ReadersAndAWriterRunTogetherWithoutErrors)
{
    AlarmHistoryDatabase db(path);
    constexpr int kRecords = 100;
    std::atomic<bool> writing{true};
    std::atomic<int> reader_failures{0};
    std::atomic<int> reads{0};

    const auto reader = [&] {
        while (writing) {
            try {
                const auto count = db.get_alarm_count();
                const auto page = db.get_alarm_history(std::nullopt, 0, 10);
                // A page asked for with limit 10 must never be longer, and a count never negative.
                if (count < 0 || page.size() > 10)
                    ++reader_failures;
                ++reads;
            } catch (const DatabaseError& e) {
                ADD_FAILURE() << "reader: " << e.what();
                ++reader_failures;
            }
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    int writer_failures = 0;
    for (int i = 0; i < kRecords; ++i) {
        try {
            // Device ids cycle through "0", "1", "2", sts alternates, and each record is 1 ms
            // later than the one before.
            db.add_alarm_record(std::to_string(i % 3), i % 2, 2, "strAlmFanFault",
                                at("2024-01-01 10:00:00") + std::chrono::milliseconds(i));
        } catch (const DatabaseError& e) {
            ADD_FAILURE() << "writer: " << e.what();
            ++writer_failures;
        }
    }
    // Set only after every write, and both threads are joined before the checks so the counters
    // are final.
    writing = false;
    first.join();
    second.join();

    EXPECT_EQ(writer_failures, 0);
    EXPECT_EQ(reader_failures, 0);
    // Readers test the flag before each read, so a positive count shows at least one read
    // overlapped the writes.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(db.get_alarm_count(), kRecords);
}

TEST_F(AlarmHistoryTest, AnInsertWaitsForAnotherProcessHoldingTheLock)
{
    AlarmHistoryDatabase db(path);
    test::TempDir scripts("locker");
    // The script takes an exclusive lock, prints LOCKED, holds the lock for one second, commits,
    // then prints RELEASED.
    test::write_text(scripts / "hold_lock.py",
                     "import sqlite3, sys, time\n"
                     "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                     "c.execute('BEGIN EXCLUSIVE')\n"
                     "print('LOCKED', flush=True)\n"
                     "time.sleep(1.0)\n"
                     "c.execute('COMMIT')\n"
                     "print('RELEASED', flush=True)\n");
    test::ChildProcess locker({test::kSystemPython, (scripts / "hold_lock.py").string(), path.string()});
    // Inserting only after LOCKED is seen makes sure the insert meets the held lock.
    ASSERT_TRUE(locker.wait_for_line("LOCKED")) << locker.output();

    // Returns id 1 instead of throwing: the insert waits out the other process's lock.
    EXPECT_EQ(db.add_alarm_record("0", 1, 4, "strAlmMainsFailure", at("2024-01-01 10:00:00")), 1);
    // The insert could only finish once the other process let go.
    EXPECT_TRUE(locker.wait_for_line("RELEASED", std::chrono::seconds(1))) << locker.output();
    EXPECT_EQ(db.get_alarm_count(), 1);
}

// A damaged file never stops the history: it is kept aside, byte for byte, and a
// new history begins in its place.
TEST_F(AlarmHistoryTest, ADamagedFileIsKeptAsideAndANewHistoryBegun)
{
    const std::string garbage = "this is not a database, just some text that fills the header";
    test::write_text(path, garbage);
    AlarmHistoryDatabase db(path);
    // The new history is a file at the same path, not an in-memory fallback.
    EXPECT_FALSE(db.in_memory());
    EXPECT_EQ(db.get_alarm_count(), 0);
    db.add_alarm_record("0", 1, 4, "strAlmMainsFailure", *parse_timestamp("2026-03-01 10:00:00"));
    EXPECT_EQ(db.get_alarm_count(), 1);
    int kept = 0;
    // Counts files in the data folder named after the database plus ".damaged-"; exactly one must
    // exist and hold the original bytes.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        if (entry.path().filename().string().starts_with(path.filename().string() + ".damaged-")) {
            ++kept;
            EXPECT_EQ(test::read_text(entry.path()), garbage);
        }
    }
    EXPECT_EQ(kept, 1);
}

// Pages at deep offsets are found through the kept hour tallies: every page, of
// all devices or of one, must be exactly what stepping the time index gives, also
// with records written out of time order, several in one second, records added
// and deleted by another client, and after a file from before the tallies was
// upgraded in place.
TEST_F(AlarmHistoryTest, DeepPagesMatchTheTimeOrderAfterUpgradeInsertsAndDeletes)
{
    // The folder is made here because the other client writes the file before any
    // AlarmHistoryDatabase opens it.
    std::filesystem::create_directories(path.parent_path());
    // A file as an older build wrote it: the table and its two indexes, no tallies.
    // 6,000 records over about 50 hours, of three devices, one time in every
    // seven shared with the record before it, and every 13th written an hour late.
    const char* const fill =
        "import sqlite3, sys\n"
        "c = sqlite3.connect(open(sys.argv[1]).read())\n"
        "c.execute('CREATE TABLE IF NOT EXISTS alarm_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "device_id TEXT NOT NULL, sts INTEGER NOT NULL, almLevel INTEGER NOT NULL, strNameKey TEXT NOT NULL, "
        "time DATETIME DEFAULT CURRENT_TIMESTAMP)')\n"
        "c.execute('CREATE INDEX IF NOT EXISTS idx_device_id ON alarm_history (device_id)')\n"
        "c.execute('CREATE INDEX IF NOT EXISTS idx_time ON alarm_history (time)')\n"
        "import datetime\n"
        "base = datetime.datetime(2024, 2, 28, 22, 0, 0)\n"
        "rows = []\n"
        "for i in range(6000):\n"
        "    s = i * 30 - (30 if i % 7 == 0 and i else 0) + (3600 if i % 13 == 0 else 0)\n"
        "    t = base + datetime.timedelta(seconds=s, microseconds=(i % 3) * 250000)\n"
        "    rows.append((str(i % 3), i % 2, 4, 'k', t.isoformat(' ')))\n"
        "c.executemany('INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) "
        "VALUES (?, ?, ?, ?, ?)', rows)\n"
        "c.commit()\n";
    // Trace of the times: i = 6 lands at 180 s; i = 7 is pulled back 30 s to 180 s too, the same
    // second; i = 13 lands at 390 + 3600 s, an hour late. Devices are i % 3, 2,000 each, and the
    // times run from 2024-02-28 22:00 across 29 February.
    test::run_python(fill, path.string());

    // What stepping the time index gives: ids newest first, ties by id.
    const auto reference = [&](const std::optional<std::string>& device) {
        const std::string filter = device ? " WHERE device_id = '" + *device + "'" : "";
        const std::string out = test::run_python(
            "import sqlite3, sys\n"
            "c = sqlite3.connect(open(sys.argv[1]).read())\n"
            "print(' '.join(str(r[0]) for r in c.execute(\"SELECT id FROM alarm_history" + filter
                + " ORDER BY time DESC, id DESC\")))\n",
            path.string());
        std::vector<std::int64_t> ids;
        std::istringstream words(out);
        for (std::int64_t id; words >> id;)
            ids.push_back(id);
        return ids;
    };
    // For all devices and for device "1": the count must match the reference, and each 25-record
    // page must equal the reference slice clamped to [max(0, offset), min(n, offset + 25)), so the
    // offsets n and n + 10 expect empty pages.
    const auto check_pages = [&](AlarmHistoryDatabase& db, const char* stage) {
        for (const std::optional<std::string>& device : {std::optional<std::string>(), std::optional<std::string>("1")}) {
            const auto all = reference(device);
            ASSERT_EQ(db.get_alarm_count(device), static_cast<std::int64_t>(all.size())) << stage;
            const long long n = static_cast<long long>(all.size());
            for (const long long offset : {0LL, 1999LL, 2000LL, 2500LL, n / 2, n - 25, n - 1, n, n + 10}) {
                const auto page = db.get_alarm_history(device, offset, 25);
                std::vector<std::int64_t> expected;
                for (long long i = std::max(0LL, offset); i < std::min(n, offset + 25); ++i)
                    expected.push_back(all[static_cast<std::size_t>(i)]);
                EXPECT_EQ(ids_of(page), expected)
                    << stage << ", device " << device.value_or("all") << ", offset " << offset;
            }
            // Offset n - 40 with no limit gives the last 40 records; with fewer than 40 the offset
            // is negative, counts as 0, and every record comes back.
            const auto rest = db.get_alarm_history(device, n - 40, -1); // no limit
            EXPECT_EQ(rest.size(), std::min<std::size_t>(40, all.size())) << stage;
        }
    };

    {
        // Scoped so this handle is closed before the other client writes again.
        AlarmHistoryDatabase db(path); // upgrades the file in place
        check_pages(db, "upgraded");
    }
    // The CREATE statements are no-ops now; 6,000 more rows repeat the same times, giving 12,000
    // rows with every time shared by pairs told apart only by id.
    test::run_python(fill, path.string()); // another client (an older build) adds 6,000 more
    AlarmHistoryDatabase db(path);
    check_pages(db, "after a foreign insert");
    // Device "0" holds 2,000 rows from each of the two runs.
    EXPECT_EQ(db.remove_alarm_history(std::string("0")), 4000);
    check_pages(db, "after deleting a device");
    db.add_alarm_record("1", 1, 4, "k", at("2024-02-29 12:00:00.500000"));
    check_pages(db, "after an insert in the middle");
    // 12,000 rows, less 4,000 removed, plus one insert, gives 8,001.
    EXPECT_EQ(db.remove_alarm_history(), 8001);
    EXPECT_EQ(db.get_alarm_count(), 0);
    // After the full purge a deep offset finds nothing, and the next insert gets id 1 again.
    EXPECT_TRUE(db.get_alarm_history(std::nullopt, 2500, 10).empty());
    EXPECT_EQ(db.add_alarm_record("2", 1, 4, "k", at("2024-03-01 00:00:00")), 1);
    EXPECT_EQ(db.get_alarm_count(std::string("2")), 1);
}

// The file swapped for a copy from an older build (no tallies) while the program
// runs: the next read makes the tallies again from the records.
TEST_F(AlarmHistoryTest, TalliesMissingWhileRunningAreMadeAgainByTheNextRead)
{
    AlarmHistoryDatabase db(path);
    db.add_alarm_record("1", 1, 4, "k", at("2024-01-01 10:00:00"));
    // Drops all three tally triggers and all three tally tables, then adds 2,500 records of device
    // "2" at hours h % 24 of one day: hours 00 to 03 get 105 records each, the rest 104.
    test::run_python("import sqlite3, sys\n"
                     "c = sqlite3.connect(open(sys.argv[1]).read())\n"
                     "for t in ('alarm_history_tally_insert', 'alarm_history_tally_delete', "
                     "'alarm_history_tally_update'):\n"
                     "    c.execute('DROP TRIGGER ' + t)\n"
                     "for t in ('alarm_history_counts', 'alarm_history_hours', 'alarm_history_device_hours'):\n"
                     "    c.execute('DROP TABLE ' + t)\n"
                     "c.executemany(\"INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) "
                     "VALUES ('2', 0, 3, 'k', ?)\", [('2024-01-01 %02d:00:00' % (h % 24),) for h in range(2500)])\n"
                     "c.commit()\n",
                     path.string());
    // One record from before the swap plus the 2,500 added by the script.
    EXPECT_EQ(db.get_alarm_count(), 2501);
    EXPECT_EQ(db.get_alarm_count(std::string("2")), 2500);
    // Of 2,501 records newest first, offset 2500 leaves only the last one: time 00:00:00, and of
    // the 105 records sharing it the one with the lowest id.
    const auto oldest = db.get_alarm_history(std::nullopt, 2500, 10);
    ASSERT_EQ(oldest.size(), 1u);
    EXPECT_EQ(oldest[0].time, at("2024-01-01 00:00:00"));
    EXPECT_EQ(oldest[0].device_id, "2") << "the earliest of the same time come last (lowest id)";
    db.add_alarm_record("1", 0, 4, "k", at("2024-01-02 00:00:00"));
    // Device "1" now has two records, so the new insert reached the device tally.
    EXPECT_EQ(db.get_alarm_count(std::string("1")), 2) << "the triggers are back too";
}
