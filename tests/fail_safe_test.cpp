// Fault injection around the protective path. Each row of the table is one real
// data monitor on the UPS simulator (over Modbus TCP on loopback) with a recording
// command runner and one fault outside the UPS data. All rows run side by side and
// see the same mains failure: in every row the countdown must start within the
// usual time and the shutdown command must be recorded at its end, and each row
// checks what its fault must still record or report.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "build_paths.h"
#include "data_monitor.h"
#include "device_manager.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/ups_simulator_process.h"
#include "utils/credential_store.h"
#include "utils/posix_handles.h"

using namespace tessivar;
using namespace tessivar::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kMainsFailureKey = "strAlmMainsFailure";
constexpr double kMainsWaitMinutes = 0.03; // 1.8 s: long enough to see the countdown run
constexpr auto kPassPause = 300ms;

// Remembers when each command reached it; runs only what a row allowed.
class TimedRunner final : public CommandRunner {
public:
    // The recorder runs first and decides what is really executed. The time is taken only after it
    // returns, so a command that runs for a while is stamped at its end. The lock is held only for
    // the append, so a long command never blocks first_shutdown or commands on the test thread.
    ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override
    {
        const ProcessResult result = recorder.run(argv, options);
        std::lock_guard lock(mutex_);
        calls_.emplace_back(argv, Clock::now());
        return result;
    }
    // Started commands go straight to the recorder and are not added to calls_, so they never show
    // up in first_shutdown or commands.
    bool start(const std::vector<std::string>& argv) override { return recorder.start(argv); }

    // Returns the time of the earliest call whose argument list is exactly shutdown, -h, now; the
    // same command with any extra or reordered argument does not count. Returns nullopt until such
    // a call has arrived. run_table polls this while the countdown runs.
    std::optional<Clock::time_point> first_shutdown() const
    {
        std::lock_guard lock(mutex_);
        for (const auto& [argv, when] : calls_) {
            if (argv == std::vector<std::string>{"shutdown", "-h", "now"})
                return when;
        }
        return std::nullopt;
    }
    // Copies the argument lists in call order, without their times; the preset-program row checks
    // that its program comes at index 0, ahead of the shutdown.
    std::vector<std::vector<std::string>> commands() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<std::string>> all;
        for (const auto& call : calls_)
            all.push_back(call.first);
        return all;
    }

    // Public so that a row's before_start can call allow on it, as the preset-program rows do,
    // before the monitor exists.
    RecordingRunner recorder;

private:
    // Monitor threads call run while the test thread reads through first_shutdown and commands, so
    // every access to calls_ goes through this mutex.
    mutable std::mutex mutex_;
    // One entry per run call, appended in the order the calls returned.
    std::vector<std::pair<std::vector<std::string>, Clock::time_point>> calls_;
};

// A mail server that takes the connection and never answers, at the seam where the
// notifier hands a mail to SMTP: each send blocks until the row releases it.
struct StuckMailServer {
    // Guards released for the condition variable; blocked senders wait on it.
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    // Counts the sends that were entered, including ones still blocked; the row only needs at
    // least one to prove the mail reached the server seam.
    std::atomic<int> attempts{0};

    // The flag is set under the mutex and the waiters are woken after unlocking. Each waiter's
    // predicate rechecks released, so a send that starts after release returns at once instead of
    // blocking. Calling it twice is harmless, which matters because the row's check and run_table
    // both call it.
    void release()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
    }
};

// Builds one device-list entry for a Modbus TCP unit on loopback. The protocol is matched by name
// against the proto_list of the protocol files, and unit goes to devId. That lets two entries
// share one simulator port as units 1 and 2.
Json device_entry(const std::string& id, const std::string& name, const std::string& protocol, int port, int unit)
{
    return Json{{"device_id", id},
                {"driver_type", "modbus"},
                {"protocol", protocol},
                {"name", name},
                {"config", {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}, {"devId", unit}}}};
}

// A port that accepts connections and never answers: a silent unit.
class SilentListener {
public:
    // Binding port 0 on loopback lets the kernel pick a free port, and getsockname reads the
    // chosen one back. With a listen backlog of 16, the kernel completes incoming connections even
    // though nothing ever accepts or reads them, which is what makes the device silent rather than
    // refused.
    SilentListener()
    {
        socket_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket_.get(), 16);
        socklen_t length = sizeof address;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

private:
    // Keeps the listening socket open for the life of the fixture; the port only stays silent
    // while this descriptor lives.
    FileDescriptor socket_;
    int port_ = 0;
};

// Holds the history's write lock from another connection, as another program would.
class WriteLock {
public:
    // BEGIN IMMEDIATE takes SQLite's write lock at once on a second connection, so the monitor's
    // own inserts meet a busy database until release. The transaction is never committed.
    explicit WriteLock(const std::filesystem::path& path)
    {
        sqlite3* raw = nullptr;
        sqlite3_open(path.string().c_str(), &raw);
        db_.reset(raw);
        sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    // Resetting db_ runs Closer, which rolls the open transaction back and closes the connection,
    // dropping the lock. The same happens when the Row and its WriteLock are destroyed.
    void release() { db_.reset(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const
        {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    };
    std::unique_ptr<sqlite3, Closer> db_;
};

// Opens a connection of its own for one statement; the unique_ptr closes it on every return. An
// ASSERT inside a void helper leaves only this helper, so the calling check carries on after a
// failed statement.
void sql(const std::filesystem::path& path, const char* statement)
{
    sqlite3* raw = nullptr;
    sqlite3_open(path.string().c_str(), &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
}

// Finds the copies set aside next to a file, named after it with ".damaged-" and a suffix. For
// example, alarm_history.db.damaged-X counts, while its -wal and -shm companions are skipped so
// that one set-aside database counts once.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& file)
{
    std::vector<std::filesystem::path> found;
    const std::string prefix = file.filename().string() + ".damaged-";
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm"))
            found.push_back(entry.path());
    }
    return found;
}

// One row of the table: its own folder, settings, history, seams and monitor.
struct Row {
    // Label for the row; run_table wraps the row's checks in a SCOPED_TRACE with it.
    std::string fault{};
    // Selects which of the two device managers started by run_table the monitor reads.
    bool with_faulty_neighbours = false; // the device manager with the other faulty devices
    // Runs after run_table has filled in the default settings, mail settings and seams, and before
    // the files are written and the monitor starts. It may therefore change one member, replace
    // everything or put files in the way.
    std::function<void(Row&)> before_start{};  // files and seams
    std::function<void(Row&)> while_running{}; // after the first passes, before the mains fails
    std::function<void(Row&)> check{};         // after the shutdown command
    // Above 60 s the shutdown is not awaited; only the countdown's first remaining value is
    // checked against this wait.
    std::optional<double> expected_wait_s{};   // the countdown's wait when not the row's setting
    // Added to the late bound on the shutdown, for example 1.2 s for the program that is killed
    // after its maximum run time.
    double sequence_extra_s = 0;             // a step of the sequence that takes time by design
    // When set, the row's shutdown may come at most 1 s after the baseline row's shutdown.
    bool no_later_than_baseline = false;

    // Filled in by the table.
    std::unique_ptr<TempDir> dir{};
    // The three paths are set by run_table inside the row's own temporary folder.
    std::filesystem::path config{};
    std::filesystem::path history{};
    std::filesystem::path mail{};
    // Null until run_table fills in the defaults; it is written to the config file only when it is
    // an object.
    Json settings{};
    // A before_start that sets this to null makes run_table write a truncated JSON text instead of
    // a settings file.
    Json mail_settings{};
    DataMonitor::Options options{};
    // Each row gets its own runner when the Row is built, so shutdown times and command lists
    // never mix between rows.
    std::shared_ptr<TimedRunner> runner = std::make_shared<TimedRunner>();
    std::unique_ptr<DataMonitor> monitor{};
    // Set by the polling loop at the first moment get_remaining_seconds gives a value, together
    // with that first value.
    std::optional<Clock::time_point> countdown_seen{};
    std::optional<long long> countdown_first_remaining{};
    // Kept in the row so that faults created by while_running outlive the lambda and can be
    // released by the check.
    std::unique_ptr<WriteLock> write_lock{};
    std::shared_ptr<StuckMailServer> stuck_mail{};

    // Scans the current alarms of device "0" for the mains failure with the given recorded flag.
    // false means the alarm is shown but has not reached the history yet.
    bool mains_alarm(bool recorded) const
    {
        for (const auto& alarm : monitor->get_all_alarms_sorted_by_time("0")) {
            if (alarm.strNameKey == kMainsFailureKey && alarm.recorded == recorded)
                return true;
        }
        return false;
    }
    // Counts history entries of device "0" that are the mains failure with sts 1; rows expect
    // exactly one after the history works again.
    std::size_t mains_records() const
    {
        std::size_t count = 0;
        for (const auto& entry : monitor->get_alarm_history("0"))
            count += entry.record.strNameKey == kMainsFailureKey && entry.record.sts == 1 ? 1 : 0;
        return count;
    }
};

// The store every test process uses (see support/test_main.cpp).
void restore_test_store()
{
    // Points the process-wide store back at HOME/test-credentials.json. Tests that swap the store
    // call this at their end, and TearDown calls it too, so later tests in the process see the
    // usual store.
    set_credential_store(make_file_credential_store(std::filesystem::path(std::getenv("HOME")) / "test-credentials.json"));
}

// Starts from the defaults with the short mains wait, so only the named member is invalid and the
// countdown still lasts 1.8 s.
Json invalid_member(const char* member, Json value)
{
    Json settings = default_shutdown_config();
    settings["mains_dis_wait_time"] = kMainsWaitMinutes;
    settings[member] = std::move(value);
    return settings;
}

// run_table treats rows.front() as the baseline for the no_later_than_baseline comparison, so the
// row without a fault must stay first.
std::vector<Row> fault_table()
{
    std::vector<Row> rows;
    // No seams and no checks beyond the common timing; its shutdown time is the reference for rows
    // marked no_later_than_baseline.
    rows.push_back({.fault = "no fault (baseline)"});

    rows.push_back({.fault = "history refusing inserts",
                    .while_running = [](Row& row) {
                        // The trigger aborts every insert into alarm_history with a disk-full
                        // message. It is created after the first passes, so the history opened
                        // normally at the start.
                        sql(row.history, "CREATE TRIGGER refuse BEFORE INSERT ON alarm_history "
                                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
                    },
                    .check = [](Row& row) {
                        // Still current and shown, marked; recorded once the history takes it.
                        EXPECT_TRUE(row.mains_alarm(false));
                        // No record may exist while the trigger is in place; once it is dropped,
                        // the monitor must record the alarm on its own within 5 s.
                        EXPECT_EQ(row.mains_records(), 0u);
                        sql(row.history, "DROP TRIGGER refuse");
                        EXPECT_TRUE(eventually([&] { return row.mains_alarm(true) && row.mains_records() == 1; }, 5s));
                    },
                    .no_later_than_baseline = true});

    rows.push_back({.fault = "history location unusable from the start",
                    .before_start = [](Row& row) {
                        // A plain file at the history's folder path means that folder can never be
                        // created; the check expects the notice saying alarms are kept in memory,
                        // with the one record held there.
                        write_text(row.history.parent_path(), "a file where the history's folder belongs");
                    },
                    .check = [](Row& row) {
                        EXPECT_THAT(row.monitor->history_notice(), testing::HasSubstr("kept in memory"));
                        EXPECT_TRUE(row.mains_alarm(true));
                        EXPECT_EQ(row.mains_records(), 1u);
                    }});

    rows.push_back({.fault = "history damaged before the start",
                    .before_start = [](Row& row) { write_text(row.history, "SQLite format 3\nhalf a header"); },
                    .check = [](Row& row) {
                        // ASSERT first, so that index 0 is never read when nothing was set aside.
                        ASSERT_EQ(kept_aside(row.history).size(), 1u);
                        EXPECT_EQ(read_text(kept_aside(row.history)[0]), "SQLite format 3\nhalf a header");
                        EXPECT_EQ(row.mains_records(), 1u);
                    }});

    rows.push_back({.fault = "history file deleted under the running program",
                    .while_running = [](Row& row) { std::filesystem::remove(row.history); },
                    .check = [](Row& row) {
                        EXPECT_TRUE(row.mains_alarm(true));
                        EXPECT_EQ(row.mains_records(), 1u);
                    }});

    rows.push_back({.fault = "history overwritten with garbage while running",
                    .while_running = [](Row& row) { write_text(row.history, std::string(4096, 'x')); },
                    .check = [](Row& row) {
                        EXPECT_EQ(kept_aside(row.history).size(), 1u);
                        EXPECT_TRUE(row.mains_alarm(true));
                        EXPECT_EQ(row.mains_records(), 1u);
                    }});

    rows.push_back({.fault = "history write-locked by another process",
                    .while_running = [](Row& row) { row.write_lock = std::make_unique<WriteLock>(row.history); },
                    .check = [](Row& row) {
                        EXPECT_TRUE(row.mains_alarm(false));
                        row.write_lock->release();
                        EXPECT_TRUE(eventually([&] { return row.mains_alarm(true) && row.mains_records() == 1; }, 5s));
                    },
                    .no_later_than_baseline = true});

    rows.push_back({.fault = "mail server down",
                    .before_start = [](Row& row) {
                        // Clearing sender_factory leaves the monitor's own sender, as the
                        // invalid-mail-settings row notes; here it finds nothing listening on the
                        // port.
                        row.mail_settings["port"] = free_tcp_port(); // nothing listens there
                        row.options.mail_options.sender_factory = nullptr;
                    },
                    .check = [](Row& row) { EXPECT_EQ(row.mains_records(), 1u); }});

    rows.push_back({.fault = "mail server silent or slow to answer",
                    .before_start = [](Row& row) {
                        row.stuck_mail = std::make_shared<StuckMailServer>();
                        // Three receivers, so more than one send can be blocked at the same time
                        // while the shutdown must still be on time.
                        row.mail_settings["receiver"] = Json::array({{{"email", "a@example.com"}, {"level", "0"}},
                                                                     {{"email", "b@example.com"}, {"level", "0"}},
                                                                     {{"email", "c@example.com"}, {"level", "0"}}});
                        // Each send counts itself, then blocks until the row releases the server,
                        // and then reports failure.
                        row.options.mail_options.sender_factory = [stuck = row.stuck_mail](const Json&) {
                            return [stuck](const std::vector<std::string>&, const std::string&, const std::string&) {
                                ++stuck->attempts;
                                std::unique_lock lock(stuck->mutex);
                                stuck->released_cv.wait(lock, [&] { return stuck->released; });
                                return false;
                            };
                        };
                    },
                    .check = [](Row& row) {
                        // The release here and the one in run_table before stop let the blocked
                        // send threads return.
                        EXPECT_GE(row.stuck_mail->attempts.load(), 1) << "the mail was handed to the server";
                        row.stuck_mail->release();
                    },
                    .no_later_than_baseline = true});

    rows.push_back({.fault = "mail settings invalid",
                    .before_start = [](Row& row) {
                        // A string where a port number belongs, which the real sender refuses.
                        row.mail_settings["port"] = "not a port";
                        row.options.mail_options.sender_factory = nullptr; // the real sender refuses it
                    },
                    .check = [](Row& row) {
                        // The lines wait for settings that work (at most 1,000 per receiver).
                        EXPECT_TRUE(eventually([&] { return !row.monitor->mail_notifier().queued_lines().empty(); }, 2s));
                    }});

    rows.push_back({.fault = "mail settings unparsable",
                    .before_start = [](Row& row) { row.mail_settings = nullptr; },
                    .check = [](Row& row) {
                        ASSERT_EQ(kept_aside(row.mail).size(), 1u);
                        EXPECT_EQ(read_text(kept_aside(row.mail)[0]), "{\"enabled\": tru");
                    }});

    rows.push_back({.fault = "terminal unwritable",
                    .before_start = [](Row& row) {
                        // Every broadcast throws EACCES; the row has no check, so only the common
                        // countdown and shutdown timing must hold.
                        row.options.broadcast = [](const std::string&) {
                            throw std::system_error(EACCES, std::generic_category(), "/dev/pts/0");
                        };
                    }});

    rows.push_back({.fault = "ESXi host unreachable",
                    .before_start = [](Row& row) {
                        // Turns the esxi step on and makes its hook fail as if the host refused
                        // the connection; the shutdown must still follow.
                        row.settings["esxi"]["enabled"] = true;
                        row.options.esxi_shutdown = [](const Json&) {
                            throw std::runtime_error("cannot connect to 127.0.0.1: Connection refused");
                        };
                    }});

    rows.push_back({.fault = "preset program missing",
                    .before_start = [](Row& row) {
                        // The path is allowed in the recorder so that the run call reaches it. The
                        // check wants it as the first command and at least one more after it.
                        row.settings["run_program"] = Json::array({Json::array({"/nonexistent/save-all"})});
                        row.runner->recorder.allow("/nonexistent/save-all");
                    },
                    .check = [](Row& row) {
                        const auto commands = row.runner->commands();
                        ASSERT_GE(commands.size(), 2u);
                        EXPECT_EQ(commands[0], std::vector<std::string>{"/nonexistent/save-all"});
                    }});

    rows.push_back({.fault = "preset program that never ends",
                    .before_start = [](Row& row) {
                        row.settings["run_program"] = Json::array({Json::array({"sleep", "600"})});
                        // 0.02 minutes is 1.2 s; sequence_extra_s widens the late bound by the
                        // same 1.2 s.
                        row.settings["program_max_run_time"] = 0.02; // killed after 1.2 s
                        row.runner->recorder.allow("sleep");
                    },
                    .sequence_extra_s = 1.2});

    // Each pair names a member and a value of the wrong type or form; one row is added per pair,
    // each with otherwise default settings.
    const std::vector<std::pair<const char*, Json>> invalid_members = {
        {"close_way", "1"},          {"battery_low_wait_time", "5"}, {"close_soc", "ten"},
        {"run_program", 7},          {"program_max_run_time", "15"}, {"alarm_interval", nullptr},
        {"alarm_enabled", "yes"},    {"esxi", "off"},
    };
    for (const auto& [member, value] : invalid_members) {
        rows.push_back({.fault = std::string("setting \"") + member + "\" invalid",
                        .before_start = [member, value](Row& row) { row.settings = invalid_member(member, value); },
                        .check = [member](Row& row) {
                            // The value in force must be that member's default. For the esxi
                            // object the password is dropped on both sides before comparing, as
                            // the existing note explains.
                            Json in_force = row.monitor->get_config()[member];
                            Json wanted = default_shutdown_config()[member];
                            if (in_force.is_object()) { // the ESXi password comes from the credential store
                                in_force.erase("password");
                                wanted.erase("password");
                            }
                            EXPECT_EQ(in_force, wanted);
                        }});
    }
    // The wait given as a string is invalid, so the 600 s default applies; run_table then checks
    // that the first remaining value lies in (590, 600] and does not wait for the shutdown.
    rows.push_back({.fault = "setting \"mains_dis_wait_time\" invalid",
                    .before_start = [](Row& row) { row.settings["mains_dis_wait_time"] = "0.03"; },
                    .expected_wait_s = 600}); // its default, 10 minutes

    // This row reads the manager that also holds the silent unit and the device whose protocol is
    // removed just before the failure. Any entry in device_faults fails the row, and device "0"
    // must still record the mains failure at level 4.
    rows.push_back({.fault = "another device whose protocol vanished, another device silent",
                    .with_faulty_neighbours = true,
                    .check = [](Row& row) {
                        EXPECT_TRUE(row.mains_alarm(true));
                        for (const auto& [device, reason] : row.monitor->device_faults())
                            ADD_FAILURE() << device << ": " << reason;
                        for (const auto& alarm : row.monitor->get_all_alarms_sorted_by_time("0")) {
                            if (alarm.strNameKey == kMainsFailureKey) {
                                EXPECT_EQ(alarm.level, 4) << "levels from the protocol the device holds";
                            }
                        }
                    }});
    return rows;
}

// One simulator, one private protocol folder, one silent port and the started device managers are
// shared by every row of a table run.
class FailSafe : public testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body; TearDown still runs.
        if (!std::filesystem::exists(ups_simulator_program()))
            GTEST_SKIP() << "the simulator is not built (TESSIVAR_BUILD_TOOLS=OFF)";
        // Port 0 lets the simulator pick its port, which run_table reads back with sim->port().
        sim = std::make_unique<UpsSimulatorProcess>(std::vector<std::string>{"--tcp", "127.0.0.1:0"});
        // A protocol folder of our own, so that a protocol can vanish from it.
        for (const char* name : {"protocol_modbus.json", "protocol_hid.json", "protocol_snmp.json"})
            std::filesystem::copy(source_config_dir() / name, protocols / name);
    }

    void TearDown() override
    {
        // Puts the usual credential store back even when the test body stopped early, then stops
        // every manager started by run_table.
        restore_test_store();
        for (auto& manager : managers)
            manager->stop();
    }

    DeviceManager& start_manager(const Json& list)
    {
        // Named after the number of managers already started, so each manager gets its own device
        // file.
        const auto path = dir / ("devices_" + std::to_string(managers.size()) + ".json");
        write_json_file(path, list);
        // Points the manager at the private protocol folder instead of the source one.
        managers.push_back(std::make_unique<DeviceManager>(path, DeviceManager::Options{{}, protocols.path()}));
        managers.back()->start();
        return *managers.back();
    }

    // Runs every row side by side through one mains failure.
    void run_table(std::vector<Row>& rows)
    {
        // Both units share the simulator's single port and are told apart by unit numbers 1 and 2.
        const Json units = Json::array({device_entry("0", "Office", "Reference UPS 1-1 3kVA", sim->port(), 1),
                                        device_entry("1", "Server room", "Reference UPS 3-3 20kVA", sim->port(), 2)});
        DeviceManager& plain = start_manager(units);
        // The faulty list also holds the two plain units, so device "0" exists in both managers
        // and every row can read it.
        Json neighbours = Json::array({device_entry("7", "Silent", "Reference UPS 1-1 3kVA", silent.port(), 1),
                                       device_entry("8", "Vanishing", "Vanishing UPS", sim->port(), 2)});
        for (const auto& unit : units)
            neighbours.push_back(unit);
        // The vanishing protocol is a copy of the three-phase one under another name.
        Json modbus = read_json_file(protocols / "protocol_modbus.json");
        // The loop runs over a copy of proto_list because it pushes into the original array, which
        // could invalidate the iterators it walks.
        for (const auto& protocol : Json(modbus["proto_list"])) {
            if (protocol["name"] == "Reference UPS 3-3 20kVA") {
                Json copy = protocol;
                copy["name"] = "Vanishing UPS";
                modbus["proto_list"].push_back(copy);
            }
        }
        // Written before the faulty manager starts, so that manager can still find the copied
        // protocol for device "8".
        write_json_file(protocols / "protocol_modbus.json", modbus);
        DeviceManager& faulty = start_manager(neighbours);
        // Waits until both plain units and the faulty manager's devices "0" and "8" are online,
        // and until data point "1004" of device "0" reads 0 on the plain manager.
        ASSERT_TRUE(eventually([&] {
            return plain.get_is_online("0") && plain.get_is_online("1") && faulty.get_is_online("0")
                && faulty.get_is_online("8") && plain.get_data("0", "1004") == Json(0);
        })) << "the simulated units did not come online";

        // Rows are prepared and started one at a time, so each monitor is running before the next
        // row is set up.
        for (auto& row : rows) {
            row.dir = std::make_unique<TempDir>("fail-safe");
            row.config = *row.dir / "config" / "shutdown_config.json";
            row.mail = *row.dir / "config" / "mail_config.json";
            row.history = *row.dir / "data" / "alarm_history.db";
            // Rows never set settings when they are built, so every row starts from the defaults
            // with the short wait. before_start then changes a member or replaces the whole
            // object.
            if (row.settings.is_null()) {
                row.settings = default_shutdown_config();
                row.settings["mains_dis_wait_time"] = kMainsWaitMinutes;
            }
            // Default mail settings; port 25 is never contacted while the sender_factory below is
            // in place.
            row.mail_settings = Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", 25}, {"account", "ups"},
                                     {"subject", "UPS"},
                                     {"receiver", Json::array({{{"email", "ops@example.com"}, {"level", "0"}}})}};
            row.options.config_path = row.config;
            row.options.history_path = row.history;
            row.options.mail_config_path = row.mail;
            // The default sender reports success at once and never opens a connection; mail rows
            // replace it or clear it in before_start.
            row.options.mail_options.sender_factory = [](const Json&) {
                return [](const std::vector<std::string>&, const std::string&, const std::string&) { return true; };
            };
            row.options.command_runner = row.runner;
            row.options.broadcast = [](const std::string&) {}; // never the machine's real terminals
            row.options.esxi_shutdown = [](const Json&) {};
            // A factory that returns an empty pointer, so no auto-saver object is handed to the
            // monitor.
            row.options.app_auto_saver = [] { return std::unique_ptr<AppAutoSaver>(); };
            row.options.operating_system = OperatingSystem::Linux;
            // A no-op sleep: waits inside the protective sequence take no real time unless a row
            // measures them by wall clock.
            row.options.sleep = [](std::chrono::milliseconds) {};
            row.options.pass_pause = kPassPause;
            row.options.history_write_wait = 200ms;
            if (row.before_start)
                row.before_start(row);
            // Only the config folder is made here; the data folder is left to the monitor, which
            // is where the unusable-location row puts a file.
            std::filesystem::create_directories(row.config.parent_path());
            if (row.settings.is_object())
                write_json_file(row.config, row.settings);
            if (row.mail_settings.is_null())
                write_text(row.mail, "{\"enabled\": tru");
            else
                write_json_file(row.mail, row.mail_settings);
            // The monitor keeps a reference to the chosen manager, which lives in managers until
            // TearDown stops it.
            row.monitor = std::make_unique<DataMonitor>(row.with_faulty_neighbours ? faulty : plain, row.options);
            row.monitor->start();
        }
        std::this_thread::sleep_for(3 * kPassPause); // a few passes with everything normal
        // Every row's fault is applied before the single failure, so all rows face their fault at
        // the same moment of the run.
        for (auto& row : rows) {
            if (row.while_running)
                row.while_running(row);
        }
        // The protocol of a running device vanishes from its file.
        Json without = read_json_file(protocols / "protocol_modbus.json");
        // Removing the copy while device "8" runs on the faulty manager makes its protocol vanish
        // from under it.
        auto& list = without["proto_list"];
        list.erase(std::remove_if(list.begin(), list.end(), [](const Json& p) { return p["name"] == "Vanishing UPS"; }),
                   list.end());
        write_json_file(protocols / "protocol_modbus.json", without);

        // A single failure on the simulator; every row's monitor reads device "0" from it.
        sim->command("mains fail 1");
        const auto failed_at = Clock::now();
        // The loop ends after 20 s even if some row never counts down or shuts down; the checks
        // below then report which one.
        const auto deadline = failed_at + 20s;
        while (Clock::now() < deadline) {
            bool all_done = true;
            for (auto& row : rows) {
                // Stores the first moment the countdown is visible and its first remaining value,
                // and never overwrites them later.
                if (!row.countdown_seen) {
                    if (const auto remaining = row.monitor->get_remaining_seconds()) {
                        row.countdown_seen = Clock::now();
                        row.countdown_first_remaining = *remaining;
                    }
                }
                // A wait over 60 s counts as done once its countdown is seen, because its shutdown
                // would only come after the deadline.
                const bool long_wait = row.expected_wait_s && *row.expected_wait_s > 60;
                all_done = all_done && row.countdown_seen && (long_wait || row.runner->first_shutdown());
            }
            if (all_done)
                break;
            // Polling every 20 ms puts the measured times at most about that far after the real
            // events, plus the load on the machine.
            std::this_thread::sleep_for(20ms);
        }

        // The baseline is read under the same trace loop; its shutdown may be absent, which the
        // comparison below tolerates.
        const Row& baseline = rows.front();
        for (auto& row : rows) {
            SCOPED_TRACE(row.fault);
            // The units are polled every 3 s, the passes come every 0.3 s.
            ASSERT_TRUE(row.countdown_seen) << "no countdown";
            EXPECT_LT(*row.countdown_seen - failed_at, 5s) << "the countdown started late";
            // For the usual rows this is 0.03 × 60 = 1.8 s; for the invalid-wait row it is 600 s.
            const double wait = row.expected_wait_s.value_or(kMainsWaitMinutes * 60);
            if (wait > 60) {
                // With a 600 s wait, the first value seen must lie in (590, 600].
                EXPECT_GT(*row.countdown_first_remaining, wait - 10);
                EXPECT_LE(*row.countdown_first_remaining, wait);
            } else {
                const auto shutdown = row.runner->first_shutdown();
                ASSERT_TRUE(shutdown) << "no shutdown command was recorded";
                // Measured from when the loop saw the countdown, which can only be later than its
                // real start, so this gives the late bound.
                const double after = std::chrono::duration<double>(*shutdown - *row.countdown_seen).count();
                // The countdown cannot start before the failure, while this loop may
                // see it late on a loaded machine: the early bound counts from the failure.
                const double since_failure = std::chrono::duration<double>(*shutdown - failed_at).count();
                // With 1.8 s the shutdown may come no sooner than 0.8 s after the failure.
                EXPECT_GE(since_failure, wait - 1.0) << "the shutdown came before the countdown's end";
                // With 1.8 s the bound is 3.3 s after the countdown was seen; for the program that
                // never ends it is 4.5 s.
                EXPECT_LE(after, wait + row.sequence_extra_s + 1.5) << "the shutdown came late";
                // Skipped when the baseline recorded no shutdown; that missing shutdown is already
                // reported in the baseline's own trace.
                if (row.no_later_than_baseline && baseline.runner->first_shutdown()) {
                    EXPECT_LE(*shutdown, *baseline.runner->first_shutdown() + 1s)
                        << "later than without the fault";
                }
            }
            // Row checks run after the common timing checks and inside the same trace, so their
            // failures carry the row's label.
            if (row.check)
                row.check(row);
        }
        // Stuck senders are released before stop, so no monitor waits on a blocked send while it
        // stops.
        for (auto& row : rows) {
            if (row.stuck_mail)
                row.stuck_mail->release();
            row.monitor->stop();
        }
    }

    // Holds the device lists and, in the credential test, the corrupt credentials file.
    TempDir dir{"fail-safe-devices"};
    // A private copy of the protocol files, which run_table edits to add and remove the vanishing
    // protocol.
    TempDir protocols{"fail-safe-protocols"};
    // Created with the fixture, so its port is listening before any device list that names it is
    // written.
    SilentListener silent;
    std::unique_ptr<UpsSimulatorProcess> sim;
    std::vector<std::unique_ptr<DeviceManager>> managers;
};

// A credential store that cannot be reached at all.
class UnreachableStore final : public CredentialStore {
public:
    // Every call throws runtime_error; the row expects update_config to let that error through
    // when it is given a new esxi password.
    std::optional<std::string> read(const std::string&) override { throw std::runtime_error("no D-Bus session"); }
    void write(const std::string&, const std::string&) override { throw std::runtime_error("no D-Bus session"); }
    void remove(const std::string&) override { throw std::runtime_error("no D-Bus session"); }
};

} // namespace

TEST_F(FailSafe, EveryFaultRowStillCountsDownAndShutsDown)
{
    // One run for the whole table, so every row sees the same simulated failure at the same
    // moment.
    std::vector<Row> rows = fault_table();
    run_table(rows);
}

// The credential store is one for the whole process, so its faults get a table run of their own.
TEST_F(FailSafe, CredentialStoreFaultsStillCountDownAndShutDown)
{
    // A credentials file cut off in the middle of its JSON, installed as the process store before
    // the rows start.
    const auto corrupt = dir / "credentials.json";
    write_text(corrupt, "{\"mail/password\": \"kept\", ");
    set_credential_store(make_file_credential_store(corrupt));
    std::vector<Row> rows;
    rows.push_back({.fault = "no fault (baseline)"});
    rows.push_back({.fault = "credentials file corrupt",
                    .before_start = [](Row& row) { row.settings["esxi"]["password"] = ""; },
                    .check = [&](Row&) {
                        ASSERT_EQ(kept_aside(corrupt).size(), 1u);
                        EXPECT_EQ(read_text(kept_aside(corrupt)[0]), "{\"mail/password\": \"kept\", ");
                    }});
    run_table(rows);

    // The unreachable store is in place before the second table starts, so its monitors read their
    // credentials from it.
    set_credential_store(std::make_shared<UnreachableStore>());
    std::vector<Row> unreachable;
    unreachable.push_back({.fault = "no fault (baseline)"});
    unreachable.push_back({.fault = "credential store unreachable",
                           .check = [](Row& row) {
                               EXPECT_THROW(row.monitor->update_config(Json{{"esxi", {{"password", "new"}}}}),
                                            std::runtime_error);
                           }});
    // Mains power comes back and the first run's managers are stopped and dropped, so run_table
    // starts fresh managers. The protocol file is rewritten from the source folder, so the second
    // run edits the same file the first one did.
    sim->command("mains restore 1");
    for (auto& manager : managers)
        manager->stop();
    managers.clear();
    write_json_file(protocols / "protocol_modbus.json",
                    read_json_file(source_config_dir() / "protocol_modbus.json"));
    run_table(unreachable);
}

// An update with any invalid member is refused whole: file, memory and credential
// store stay as they were.
TEST(FailSafeSettings, RefusedUpdatesChangeNothing)
{
    TempDir dir("refused-updates");
    const auto store_path = dir / "credentials.json";
    set_credential_store(make_file_credential_store(store_path));
    // The old secret set here must survive every refused update and the failed write at the end.
    credential_store().write(credential_entry::kEsxiPassword, "old secret");
    DeviceManager manager(dir / "devices_list.json", DeviceManager::Options{{}, source_config_dir()});
    DataMonitor::Options options;
    options.config_path = dir / "config" / "shutdown_config.json";
    options.history_path = dir / "data" / "alarm_history.db";
    options.mail_config_path = dir / "config" / "mail_config.json";
    options.command_runner = std::make_shared<RecordingRunner>();
    // The monitor is never started; the test reads the settings file right after construction, so
    // it relies on the monitor having written it.
    DataMonitor monitor(manager, options);
    const std::string file_before = read_text(options.config_path);
    const Json config_before = monitor.get_config();
    const std::string store_before = read_text(store_path);
    // Holds a valid new password. The first refused update pairs it with an invalid member, so the
    // valid part must not reach the store either.
    const Json esxi_with_secret = {{"enabled", true}, {"host", "esxi.example"}, {"password", "new secret"}};

    const std::vector<std::pair<std::string, Json>> refused = {
        {"battery_low_wait_time", Json{{"battery_low_wait_time", "5"}, {"esxi", esxi_with_secret}}},
        {"mains_dis_wait_time", Json{{"mains_dis_wait_time", true}}},
        {"mains_dis_wait_time", Json{{"mains_dis_wait_time", nullptr}}},
        {"close_way", Json{{"close_way", "1"}}},
        {"close_soc", Json{{"close_soc", "10"}}},
        {"close_way", Json{{"close_way", 0.5}}},
        {"program_max_run_time", Json{{"program_max_run_time", -1}}},
        {"alarm_interval", Json{{"alarm_interval", "5"}}},
        {"alarm_enabled", Json{{"alarm_enabled", 1}}},
        {"run_program", Json{{"run_program", "notepad"}}},
        {"run_program", Json{{"run_program", Json::array({Json::array({"a", 1})})}}},
        {"esxi", Json{{"esxi", Json::array()}}},
        {"esxi", Json{{"esxi", {{"graceful_timeout", "180"}}}}},
    };
    // Each update must throw invalid_argument naming the member in quotes; any other exception
    // leaves the test as an error.
    for (const auto& [member, update] : refused) {
        SCOPED_TRACE(to_line_json(update));
        try {
            monitor.update_config(update);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), testing::HasSubstr("\"" + member + "\""));
        }
        // File, in-memory settings and credential store must all match their state before the
        // update, byte for byte.
        EXPECT_EQ(read_text(options.config_path), file_before);
        EXPECT_EQ(monitor.get_config(), config_before);
        EXPECT_EQ(read_text(store_path), store_before);
    }

    // A settings file that cannot be written: the new ESXi password is rolled back.
    std::filesystem::remove(options.config_path);
    // A folder at the settings path makes writing the file fail after the password would have been
    // stored.
    std::filesystem::create_directories(options.config_path); // a folder where the file belongs
    EXPECT_ANY_THROW(monitor.update_config(Json{{"esxi", esxi_with_secret}}));
    // The store must hold the old secret again and the settings in memory must be unchanged.
    EXPECT_EQ(credential_store().read(credential_entry::kEsxiPassword), "old secret");
    EXPECT_EQ(monitor.get_config(), config_before);

    // Puts the usual process-wide store back for later tests.
    restore_test_store();
}

// A settings file with invalid members keeps its other members; each invalid one
// takes its default.
TEST(FailSafeSettings, InvalidMembersOfAFileTakeTheirDefaults)
{
    TempDir dir("invalid-members");
    set_credential_store(make_file_credential_store(dir / "credentials.json"));
    Json file = default_shutdown_config();
    file["mains_dis_wait_time"] = 5256000; // ten years: kept
    // -1 is kept as it is, not treated as out of range.
    file["close_soc"] = -1;                // switches the rule off: kept
    // A string where a number belongs; the expectations below want the number 5 in force instead.
    file["battery_low_wait_time"] = "5";
    // A word where a number belongs; the expectations want 1 in force.
    file["close_way"] = "shutdown";
    // A member the defaults do not have is kept unchanged.
    file["extra"] = "kept as it is";
    std::filesystem::create_directories(dir / "config");
    write_json_file(dir / "config" / "shutdown_config.json", file);
    DeviceManager manager(dir / "devices_list.json", DeviceManager::Options{{}, source_config_dir()});
    DataMonitor::Options options;
    options.config_path = dir / "config" / "shutdown_config.json";
    options.history_path = dir / "data" / "alarm_history.db";
    options.mail_config_path = dir / "config" / "mail_config.json";
    options.command_runner = std::make_shared<RecordingRunner>();
    // The settings are loaded during construction; the monitor is never started.
    DataMonitor monitor(manager, options);
    const Json config = monitor.get_config();
    EXPECT_EQ(config["mains_dis_wait_time"], 5256000);
    EXPECT_EQ(config["close_soc"], -1);
    EXPECT_EQ(config["battery_low_wait_time"], 5);
    EXPECT_EQ(config["close_way"], 1);
    EXPECT_EQ(config["extra"], "kept as it is");
    restore_test_store();
}
