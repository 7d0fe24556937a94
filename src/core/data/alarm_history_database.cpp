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

// Creates the table and its indexes when missing and checks that an existing table
// has the columns this program reads and writes.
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
    transaction.commit();

    auto columns = connection.prepare("SELECT name FROM pragma_table_info('alarm_history')");
    int found = 0;
    while (connection.step_row(columns.get())) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
        for (const char* wanted : {"id", "device_id", "sts", "almLevel", "strNameKey", "time"})
            found += name && std::string_view(name) == wanted ? 1 : 0;
    }
    if (found != 6)
        throw DatabaseError("the table alarm_history has a foreign layout", SQLITE_SCHEMA);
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

std::vector<AlarmRecord> AlarmHistoryDatabase::get_alarm_history(const std::optional<std::string>& device_id,
                                                                 long long offset, long long limit) const
{
    const Target where = target();
    const Connection connection(where.name, where.flags);
    const bool by_device = filters_device(device_id);
    auto query = connection.prepare(
        by_device ? "SELECT id, device_id, sts, almLevel, strNameKey, time FROM alarm_history "
                    "WHERE device_id = ? ORDER BY time DESC LIMIT ? OFFSET ?"
                  : "SELECT id, device_id, sts, almLevel, strNameKey, time FROM alarm_history "
                    "ORDER BY time DESC LIMIT ? OFFSET ?");
    int index = 1;
    if (by_device)
        connection.bind_text(query.get(), index++, *device_id);
    connection.bind_int(query.get(), index++, limit);
    connection.bind_int(query.get(), index++, offset);

    std::vector<AlarmRecord> records;
    while (connection.step_row(query.get())) {
        AlarmRecord record;
        record.id = sqlite3_column_int64(query.get(), 0);
        record.device_id = column_text(query.get(), 1);
        record.sts = sqlite3_column_int(query.get(), 2);
        record.almLevel = sqlite3_column_int(query.get(), 3);
        record.strNameKey = column_text(query.get(), 4);
        const std::string time_text = column_text(query.get(), 5);
        const auto time = parse_timestamp(time_text);
        if (!time)
            throw DatabaseError("record " + std::to_string(record.id) + " has an unreadable time: " + time_text);
        record.time = *time;
        records.push_back(std::move(record));
    }
    return records;
}

std::int64_t AlarmHistoryDatabase::get_alarm_count(const std::optional<std::string>& device_id) const
{
    const Target where = target();
    const Connection connection(where.name, where.flags);
    const bool by_device = filters_device(device_id);
    auto query = connection.prepare(by_device ? "SELECT COUNT(*) FROM alarm_history WHERE device_id = ?"
                                              : "SELECT COUNT(*) FROM alarm_history");
    if (by_device)
        connection.bind_text(query.get(), 1, *device_id);
    if (!connection.step_row(query.get()))
        fail(connection.get(), "count returned no row");
    return sqlite3_column_int64(query.get(), 0);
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
        connection.execute("DELETE FROM alarm_history");
        removed = sqlite3_changes64(connection.get());
        // Numbering starts again at 1 after a purge of everything.
        auto reset = connection.prepare("DELETE FROM sqlite_sequence WHERE name = ?");
        connection.bind_text(reset.get(), 1, TABLE_NAME);
        connection.step_to_end(reset.get());
    }
    transaction.commit();
    return removed;
}

} // namespace tessivar
