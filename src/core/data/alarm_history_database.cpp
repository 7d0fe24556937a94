#include "data/alarm_history_database.h"

#include <atomic>
#include <memory>

#include <sqlite3.h>

#include "utils/kept_aside.h"
#include "utils/report_once.h"

namespace tessivar {
namespace {

// How long a read waits for another connection's lock before it gives up.
constexpr int BUSY_TIMEOUT_MS = 5000;
const char* const kReportPlace = "alarm history";

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void fail(sqlite3* db, const std::string& what)
{
    throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
                        db ? (sqlite3_extended_errcode(db) & 0xff) : SQLITE_NOMEM);
}

// A file that is not (or no longer) a usable alarm history.
bool is_damage(const DatabaseError& error)
{
    return error.code() == SQLITE_NOTADB || error.code() == SQLITE_CORRUPT || error.code() == SQLITE_SCHEMA;
}

// The table is gone: the file was deleted (and opened anew, empty) or emptied.
bool is_missing_table(const DatabaseError& error)
{
    return error.code() == SQLITE_ERROR && std::string_view(error.what()).find("no such table") != std::string_view::npos;
}

// One connection for one operation.
class Connection {
public:
    Connection(const std::string& name, int flags, int busy_timeout_ms = BUSY_TIMEOUT_MS)
    {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
        db_.reset(raw); // closed even when the open failed
        if (rc != SQLITE_OK)
            fail(raw, "cannot open " + name);
        sqlite3_busy_timeout(raw, busy_timeout_ms);
        // A connection lives for one operation, so its page cache is never
        // reused: keep it small, or many concurrent readers (service clients
        // paging through a long history) hold 2 MB each.
        sqlite3_exec(raw, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
    }

    sqlite3* get() const { return db_.get(); }

    StatementHandle prepare(const char* sql) const
    {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
            fail(db_.get(), "cannot prepare statement");
        return StatementHandle(raw);
    }

    void execute(const char* sql) const
    {
        auto statement = prepare(sql);
        step_to_end(statement.get());
    }

    // Runs a statement that returns no rows.
    void step_to_end(sqlite3_stmt* statement) const
    {
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            fail(db_.get(), "statement failed");
    }

    // Steps once; true when a row is ready.
    bool step_row(sqlite3_stmt* statement) const
    {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(db_.get(), "query failed");
        return false;
    }

    void bind_text(sqlite3_stmt* statement, int index, const std::string& text) const
    {
        if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
            != SQLITE_OK)
            fail(db_.get(), "cannot bind a parameter");
    }

    void bind_int(sqlite3_stmt* statement, int index, sqlite3_int64 value) const
    {
        if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK)
            fail(db_.get(), "cannot bind a parameter");
    }

private:
    ConnectionHandle db_;
};

// A write that is committed as a whole or not at all. BEGIN IMMEDIATE takes the
// write lock at once, so a busy file is waited for here (busy timeout) rather
// than failing half-way through.
class WriteTransaction {
public:
    explicit WriteTransaction(const Connection& connection) : connection_(connection)
    {
        connection_.execute("BEGIN IMMEDIATE");
    }
    ~WriteTransaction()
    {
        if (!committed_)
            sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    void commit()
    {
        connection_.execute("COMMIT");
        committed_ = true;
    }

private:
    const Connection& connection_;
    bool committed_ = false;
};

std::string column_text(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (!text)
        return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

bool filters_device(const std::optional<std::string>& device_id)
{
    return device_id && !device_id->empty();
}

} // namespace

namespace {

const int kFileFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Kept tallies that let a count and a page at any offset be answered without
// walking the whole history: the records per device, per hour ("YYYY-MM-DD HH",
// the first 13 characters of the time text) and per device and hour. Triggers
// keep them, so every writer of the file (also an older build of this program)
// keeps them right; they are plain tables a stock SQLite reads.
const char* const kTallySchema[] = {
    "CREATE TABLE alarm_history_counts (device_id TEXT PRIMARY KEY NOT NULL, n INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE alarm_history_hours (hour TEXT PRIMARY KEY NOT NULL, n INTEGER NOT NULL) WITHOUT ROWID",
    ("CREATE TABLE alarm_history_device_hours (device_id TEXT NOT NULL, hour TEXT NOT NULL, n INTEGER NOT NULL, "
     "PRIMARY KEY (device_id, hour)) WITHOUT ROWID"),
};
const char* const kTallyTriggers[] = {
    "CREATE TRIGGER alarm_history_tally_insert AFTER INSERT ON alarm_history BEGIN "
    "INSERT INTO alarm_history_counts (device_id, n) VALUES (NEW.device_id, 1) "
    "ON CONFLICT (device_id) DO UPDATE SET n = n + 1; "
    "INSERT INTO alarm_history_hours (hour, n) VALUES (coalesce(substr(NEW.time, 1, 13), ''), 1) "
    "ON CONFLICT (hour) DO UPDATE SET n = n + 1; "
    "INSERT INTO alarm_history_device_hours (device_id, hour, n) "
    "VALUES (NEW.device_id, coalesce(substr(NEW.time, 1, 13), ''), 1) "
    "ON CONFLICT (device_id, hour) DO UPDATE SET n = n + 1; "
    "END",
    "CREATE TRIGGER alarm_history_tally_delete AFTER DELETE ON alarm_history BEGIN "
    "UPDATE alarm_history_counts SET n = n - 1 WHERE device_id = OLD.device_id; "
    "UPDATE alarm_history_hours SET n = n - 1 WHERE hour = coalesce(substr(OLD.time, 1, 13), ''); "
    "UPDATE alarm_history_device_hours SET n = n - 1 "
    "WHERE device_id = OLD.device_id AND hour = coalesce(substr(OLD.time, 1, 13), ''); "
    "END",
    // Records are never updated by this program; one changed by hand moves with its tallies.
    "CREATE TRIGGER alarm_history_tally_update AFTER UPDATE OF device_id, time ON alarm_history BEGIN "
    "UPDATE alarm_history_counts SET n = n - 1 WHERE device_id = OLD.device_id; "
    "UPDATE alarm_history_hours SET n = n - 1 WHERE hour = coalesce(substr(OLD.time, 1, 13), ''); "
    "UPDATE alarm_history_device_hours SET n = n - 1 "
    "WHERE device_id = OLD.device_id AND hour = coalesce(substr(OLD.time, 1, 13), ''); "
    "INSERT INTO alarm_history_counts (device_id, n) VALUES (NEW.device_id, 1) "
    "ON CONFLICT (device_id) DO UPDATE SET n = n + 1; "
    "INSERT INTO alarm_history_hours (hour, n) VALUES (coalesce(substr(NEW.time, 1, 13), ''), 1) "
    "ON CONFLICT (hour) DO UPDATE SET n = n + 1; "
    "INSERT INTO alarm_history_device_hours (device_id, hour, n) "
    "VALUES (NEW.device_id, coalesce(substr(NEW.time, 1, 13), ''), 1) "
    "ON CONFLICT (device_id, hour) DO UPDATE SET n = n + 1; "
    "END",
};
const char* const kTallyNames[] = {"alarm_history_counts", "alarm_history_hours", "alarm_history_device_hours",
                                   "alarm_history_tally_insert", "alarm_history_tally_delete",
                                   "alarm_history_tally_update"};

// Drops and makes the tallies anew from the records (inside the caller's transaction).
void rebuild_tallies(const Connection& connection)
{
    for (const char* name : {"alarm_history_tally_insert", "alarm_history_tally_delete", "alarm_history_tally_update"})
        connection.execute(("DROP TRIGGER IF EXISTS " + std::string(name)).c_str());
    for (const char* name : {"alarm_history_counts", "alarm_history_hours", "alarm_history_device_hours"})
        connection.execute(("DROP TABLE IF EXISTS " + std::string(name)).c_str());
    for (const char* sql : kTallySchema)
        connection.execute(sql);
    connection.execute("INSERT INTO alarm_history_counts (device_id, n) "
                       "SELECT device_id, COUNT(*) FROM alarm_history GROUP BY device_id");
    connection.execute("INSERT INTO alarm_history_hours (hour, n) "
                       "SELECT coalesce(substr(time, 1, 13), ''), COUNT(*) FROM alarm_history GROUP BY 1");
    connection.execute("INSERT INTO alarm_history_device_hours (device_id, hour, n) "
                       "SELECT device_id, coalesce(substr(time, 1, 13), ''), COUNT(*) FROM alarm_history "
                       "GROUP BY 1, 2");
    for (const char* sql : kTallyTriggers)
        connection.execute(sql);
}

// True when every tally table and trigger is in the file.
bool has_tallies(const Connection& connection)
{
    auto query = connection.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN (?, ?, ?, ?, ?, ?)");
    int index = 1;
    for (const char* name : kTallyNames)
        connection.bind_text(query.get(), index++, name);
    return connection.step_row(query.get()) && sqlite3_column_int(query.get(), 0) == static_cast<int>(std::size(kTallyNames));
}

// Creates the table and its indexes when missing and checks that an existing table
// has the columns this program reads and writes. A file from before the tallies
// gets them here, in place, in one transaction: no record is touched.
void create_schema(const Connection& connection)
{
    WriteTransaction transaction(connection);
    connection.execute("CREATE TABLE IF NOT EXISTS alarm_history ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "device_id TEXT NOT NULL, "
                       "sts INTEGER NOT NULL, "
                       "almLevel INTEGER NOT NULL, "
                       "strNameKey TEXT NOT NULL, "
                       "time DATETIME DEFAULT CURRENT_TIMESTAMP)");
    connection.execute("CREATE INDEX IF NOT EXISTS idx_device_id ON alarm_history (device_id)");
    connection.execute("CREATE INDEX IF NOT EXISTS idx_time ON alarm_history (time)");
    // One device's page is read in time order without sorting that device's records.
    connection.execute("CREATE INDEX IF NOT EXISTS idx_device_time ON alarm_history (device_id, time)");

    auto columns = connection.prepare("SELECT name FROM pragma_table_info('alarm_history')");
    int found = 0;
    while (connection.step_row(columns.get())) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
        for (const char* wanted : {"id", "device_id", "sts", "almLevel", "strNameKey", "time"})
            found += name && std::string_view(name) == wanted ? 1 : 0;
    }
    columns.reset();
    if (found != 6)
        throw DatabaseError("the table alarm_history has a foreign layout", SQLITE_SCHEMA);
    if (!has_tallies(connection))
        rebuild_tallies(connection);
    transaction.commit();
}

std::string memory_database_name()
{
    static std::atomic<int> counter{0};
    return "file:tessivar-alarm-history-" + std::to_string(++counter) + "?mode=memory&cache=shared";
}

} // namespace

AlarmHistoryDatabase::AlarmHistoryDatabase(std::filesystem::path path, std::chrono::milliseconds write_wait)
    : path_(std::move(path)), write_wait_(write_wait)
{
    std::lock_guard lock(mutex_);
    open_store_locked();
}

bool AlarmHistoryDatabase::in_memory() const
{
    std::lock_guard lock(mutex_);
    return !memory_name_.empty();
}

std::string AlarmHistoryDatabase::notice() const
{
    std::lock_guard lock(mutex_);
    return notice_;
}

AlarmHistoryDatabase::Target AlarmHistoryDatabase::target() const
{
    std::lock_guard lock(mutex_);
    if (!memory_name_.empty())
        return {memory_name_, kFileFlags | SQLITE_OPEN_URI};
    const std::u8string name = path_.u8string(); // SQLite takes UTF-8 file names on every system
    return {std::string(reinterpret_cast<const char*>(name.data()), name.size()), kFileFlags};
}

void AlarmHistoryDatabase::use_memory_locked(const std::string& why)
{
    memory_name_ = memory_database_name();
    sqlite3* raw = nullptr;
    sqlite3_open_v2(memory_name_.c_str(), &raw, kFileFlags | SQLITE_OPEN_URI, nullptr);
    memory_keeper_ = std::shared_ptr<sqlite3>(raw, [](sqlite3* db) { sqlite3_close_v2(db); });
    create_schema(Connection(memory_name_, kFileFlags | SQLITE_OPEN_URI));
    notice_ = path_.string() + " cannot be used (" + why
        + "); alarm history is kept in memory until the program ends";
    report_once(kReportPlace, notice_);
}

void AlarmHistoryDatabase::open_store_locked()
{
    memory_name_.clear();
    memory_keeper_.reset();
    notice_.clear();
    if (path_.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec)
            return use_memory_locked("cannot create " + path_.parent_path().string() + ": " + ec.message());
    }
    const std::u8string u8name = path_.u8string();
    const std::string name(reinterpret_cast<const char*>(u8name.data()), u8name.size());
    const auto initialise = [&] {
        const Connection connection(name, kFileFlags);
        // Write-ahead logging: readers (the desktop's history page, the TCP service)
        // never wait for the monitoring thread's inserts, nor it for them. The mode
        // is kept in the file.
        connection.execute("PRAGMA journal_mode=WAL");
        create_schema(connection);
    };
    try {
        initialise();
        return;
    } catch (const DatabaseError& error) {
        if (error.code() == SQLITE_BUSY || error.code() == SQLITE_LOCKED) {
            // Another program holds the file for now: keep to it; the table is
            // created by the first write that gets through.
            report_once(kReportPlace, path_.string() + " is locked by another program: " + error.what());
            return;
        }
        if (!is_damage(error))
            return use_memory_locked(error.what());
        const auto kept = keep_aside(path_);
        if (!kept)
            return use_memory_locked(std::string(error.what()) + ", and it cannot be moved aside");
        for (const char* companion : {"-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::path from = path_;
            from += companion;
            std::filesystem::path to = *kept;
            to += companion;
            if (std::filesystem::exists(from, ec))
                std::filesystem::rename(from, to, ec);
        }
        report_once(kReportPlace, path_.string() + " is damaged (" + error.what() + "); it is kept as "
                                      + kept->string() + " and a new alarm history is begun");
    }
    try {
        initialise();
    } catch (const DatabaseError& error) {
        use_memory_locked(error.what());
    }
}

template <typename Op>
auto AlarmHistoryDatabase::with_repair(Op op)
{
    try {
        return op(target());
    } catch (const DatabaseError& error) {
        if (!is_damage(error) && !is_missing_table(error))
            throw;
        {
            std::lock_guard lock(mutex_);
            open_store_locked();
        }
        return op(target());
    }
}

template <typename Read>
auto AlarmHistoryDatabase::with_tables(Read read) const
{
    try {
        return read(target());
    } catch (const DatabaseError& error) {
        if (!is_missing_table(error))
            throw;
        const Target where = target();
        create_schema(Connection(where.name, where.flags));
        return read(where);
    }
}

std::int64_t AlarmHistoryDatabase::add_alarm_record(const std::string& device_id, int sts, int almLevel,
                                                    const std::string& strNameKey, WallTime time)
{
    return with_repair([&](const Target& where) {
        const Connection connection(where.name, where.flags, static_cast<int>(write_wait_.count()));
        WriteTransaction transaction(connection);
        auto insert = connection.prepare(
            "INSERT INTO alarm_history (device_id, sts, almLevel, strNameKey, time) VALUES (?, ?, ?, ?, ?)");
        connection.bind_text(insert.get(), 1, device_id);
        connection.bind_int(insert.get(), 2, sts);
        connection.bind_int(insert.get(), 3, almLevel);
        connection.bind_text(insert.get(), 4, strNameKey);
        connection.bind_text(insert.get(), 5, format_timestamp(time));
        connection.step_to_end(insert.get());
        const std::int64_t id = sqlite3_last_insert_rowid(connection.get());
        transaction.commit();
        return id;
    });
}

namespace {

// A read that sees one state of the file from its first statement to its last
// (the tallies and the records agree even while the monitoring thread inserts).
class ReadTransaction {
public:
    explicit ReadTransaction(const Connection& connection) : connection_(connection)
    {
        connection_.execute("BEGIN");
    }
    ~ReadTransaction() { sqlite3_exec(connection_.get(), "COMMIT", nullptr, nullptr, nullptr); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    const Connection& connection_;
};

// Up to this offset the index is simply stepped through; that costs less than
// summing the hour tallies.
constexpr long long kDirectOffset = 2000;

// Where a page at a given offset begins: the records at or before the end of the
// hour that holds the record at that offset, and how many of them to skip.
struct PageStart {
    std::optional<std::string> before; // records whose time sorts below this; none: from the newest
    long long skip = 0;
};

PageStart find_page_start(const Connection& connection, const std::optional<std::string>& device_id,
                          long long offset)
{
    if (offset < kDirectOffset)
        return {std::nullopt, offset};
    auto hours = connection.prepare(device_id ? "SELECT hour, n FROM alarm_history_device_hours "
                                                "WHERE device_id = ? AND n > 0 ORDER BY hour DESC"
                                              : "SELECT hour, n FROM alarm_history_hours WHERE n > 0 "
                                                "ORDER BY hour DESC");
    if (device_id)
        connection.bind_text(hours.get(), 1, *device_id);
    long long newer = 0; // records in the hours already passed
    while (connection.step_row(hours.get())) {
        const long long n = sqlite3_column_int64(hours.get(), 1);
        if (newer + n > offset) {
            // Every record of this hour and older has a time text below the hour
            // followed by a byte that no time text carries.
            return {column_text(hours.get(), 0) + "\xF4\x8F\xBF\xBF", offset - newer};
        }
        newer += n;
    }
    return {std::string(), 0}; // past the end: an empty page
}

AlarmRecord read_record(sqlite3_stmt* query)
{
    AlarmRecord record;
    record.id = sqlite3_column_int64(query, 0);
    record.device_id = column_text(query, 1);
    record.sts = sqlite3_column_int(query, 2);
    record.almLevel = sqlite3_column_int(query, 3);
    record.strNameKey = column_text(query, 4);
    const std::string time_text = column_text(query, 5);
    const auto time = parse_timestamp(time_text);
    if (!time)
        throw DatabaseError("record " + std::to_string(record.id) + " has an unreadable time: " + time_text);
    record.time = *time;
    return record;
}

} // namespace

// A page at a deep offset no longer steps through every newer record: the hour
// tallies say in which hour the page begins, and the index is entered there.
std::vector<AlarmRecord> AlarmHistoryDatabase::get_alarm_history(const std::optional<std::string>& device_id,
                                                                 long long offset, long long limit) const
{
    return with_tables([&](const Target& where) {
        const Connection connection(where.name, where.flags);
        const ReadTransaction snapshot(connection);
        const std::optional<std::string> device = filters_device(device_id) ? device_id : std::nullopt;
        const PageStart start = find_page_start(connection, device, std::max(0LL, offset));

        std::string sql = "SELECT id, device_id, sts, almLevel, strNameKey, time FROM alarm_history";
        std::vector<std::string> conditions;
        if (device)
            conditions.push_back("device_id = ?");
        if (start.before)
            conditions.push_back("time < ?");
        for (std::size_t i = 0; i < conditions.size(); ++i)
            sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
        // Records of the same time come newest first, as the time index gives them.
        sql += " ORDER BY time DESC, id DESC LIMIT ? OFFSET ?";
        auto query = connection.prepare(sql.c_str());
        int index = 1;
        if (device)
            connection.bind_text(query.get(), index++, *device);
        if (start.before)
            connection.bind_text(query.get(), index++, *start.before);
        connection.bind_int(query.get(), index++, limit);
        connection.bind_int(query.get(), index++, start.skip);

        std::vector<AlarmRecord> records;
        while (connection.step_row(query.get()))
            records.push_back(read_record(query.get()));
        return records;
    });
}

// The count is the sum of the kept per-device tallies: a few rows, whatever the
// length of the history.
std::int64_t AlarmHistoryDatabase::get_alarm_count(const std::optional<std::string>& device_id) const
{
    return with_tables([&](const Target& where) {
        const Connection connection(where.name, where.flags);
        const bool by_device = filters_device(device_id);
        auto query = connection.prepare(by_device
                                            ? "SELECT coalesce(SUM(n), 0) FROM alarm_history_counts WHERE device_id = ?"
                                            : "SELECT coalesce(SUM(n), 0) FROM alarm_history_counts");
        if (by_device)
            connection.bind_text(query.get(), 1, *device_id);
        if (!connection.step_row(query.get()))
            fail(connection.get(), "count returned no row");
        return sqlite3_column_int64(query.get(), 0);
    });
}

std::int64_t AlarmHistoryDatabase::remove_alarm_history(const std::optional<std::string>& device_id)
{
    const Target where = target();
    const Connection connection(where.name, where.flags);
    WriteTransaction transaction(connection);
    std::int64_t removed = 0;
    if (device_id) {
        auto remove = connection.prepare("DELETE FROM alarm_history WHERE device_id = ?");
        connection.bind_text(remove.get(), 1, *device_id);
        connection.step_to_end(remove.get());
        removed = sqlite3_changes64(connection.get());
    } else {
        {
            auto count = connection.prepare("SELECT COUNT(*) FROM alarm_history");
            if (connection.step_row(count.get()))
                removed = sqlite3_column_int64(count.get(), 0);
        }
        // Without its triggers the table is emptied at once instead of row by
        // row; the tallies are made anew (empty) in the same transaction.
        for (const char* name : {"alarm_history_tally_insert", "alarm_history_tally_delete",
                                 "alarm_history_tally_update"})
            connection.execute(("DROP TRIGGER IF EXISTS " + std::string(name)).c_str());
        connection.execute("DELETE FROM alarm_history");
        rebuild_tallies(connection);
        // Numbering starts again at 1 after a purge of everything.
        auto reset = connection.prepare("DELETE FROM sqlite_sequence WHERE name = ?");
        connection.bind_text(reset.get(), 1, TABLE_NAME);
        connection.step_to_end(reset.get());
    }
    transaction.commit();
    return removed;
}

} // namespace tessivar
