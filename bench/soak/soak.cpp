// The soak test: the headless core (device manager, data monitor, TCP service)
// in this process, with the monitor's shutdown commands, terminal notes and ESXi
// step recorded, never taken, run for a long time (10 minutes by default) against
// the UPS simulator and real peers while faults are injected:
//
//   - mains flapping: one unit slowly (held 15-25 s, so every transition must
//     be seen), one fast (held 1-4 s, shorter than a poll: only some can be
//     seen), one slowly while it also goes silent for 40 s at a time (offline,
//     disconnected, reconnected);
//   - garbled Modbus answers: a pymodbus server whose replies get a bad
//     transaction id in bursts, while its alarm inputs flap slowly;
//   - the SMTP server (aiosmtpd) down for a while and back;
//   - the history database write-locked by another process for 2-7 s (past the
//     5 s busy timeout now and then);
//   - storms of 200 TCP clients connecting and dropping in every rude way;
//   - a child process that loops settings and device list updates, killed
//     with SIGKILL at random moments; both files must parse after every kill.
//
// Checked and printed at the end: no crash, RSS over the run, every raised alarm
// cleared after the flapping stopped, the history against the simulator's own
// EVENT log (nothing lost, nothing doubled), the settings files, PRAGMA
// integrity_check, mail after the SMTP outage, the TCP service after the storms,
// and that nothing was ever shut down.
//
// usage: soak [--minutes N]      (default 10; at least 3)

#include <algorithm>
#include "build_paths.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data_monitor.h"
#include "device_manager.h"
#include "server/tcp_socket_server.h"
#include "support/bench_support.h"
#include "support/modbus_peer.h"
#include "support/tcp_client.h"
#include "utils/time_text.h"

using namespace tessivar;
using namespace tessivar::bench;

namespace {

// Helper scripts run with the system Python, found from the source tree.
const std::filesystem::path kSmtpPeer = std::filesystem::path(TESSIVAR_SOURCE_DIR) / "tests/peers/smtp/smtp_server.py";
const std::filesystem::path kMailParser = std::filesystem::path(TESSIVAR_SOURCE_DIR) / "tests/peers/smtp/parse_mail.py";

// Simulator units and the devices that poll them.
constexpr int kSlowUnit = 1;   // device "0"
// Each device id matches its position in the device list written in run().
constexpr int kSilentUnit = 2; // device "1"
constexpr int kFastUnit = 3;   // device "2"
// device "3": the pymodbus server, unit 1

std::filesystem::path self_program()
{
    // The path of this program, so the child modes run the same binary with flags that main
    // handles first.
    return std::filesystem::read_symlink("/proc/self/exe");
}

double now()
{
    // Monotonic seconds. Every schedule and deadline uses it, while the timelines use wall time.
    return monotonic_seconds();
}

// --- child modes ------------------------------------------------------------------

// Holds the history database's write lock for a while, as another program would.
int run_db_locker(const std::string& path, int milliseconds)
{
    // Opens the existing database read-write without creating it and waits up to 10 s for other
    // holders. BEGIN EXCLUSIVE then takes the write lock. LOCKED is printed only once the lock is
    // held, and the parent waits for that line. Returns 1 if the database cannot be opened or
    // locked.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::printf("BUSY %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return 1;
    }
    std::printf("LOCKED\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

// Each save differs from the last. The name grows to between 200 and 499 x's, and the 17 alarm
// levels for codes 1001 to 1017 are (code + round) % 5. For round 7, the name is "round 7 "
// followed by 207 x's, and code 1001 gets level 3.
Json writer_device(int i, int round)
{
    Json entry = modbus_tcp_device(std::to_string(i), "writer " + std::to_string(i), 1, 1);
    // Long enough that a write takes a while, so kills land inside writes too.
    entry["name"] = "round " + std::to_string(round) + " " + std::string(static_cast<std::size_t>(200 + round % 300), 'x');
    entry["alarm_levels"] = Json::object();
    for (int code = 1001; code <= 1017; ++code)
        entry["alarm_levels"][std::to_string(code)] = (code + round) % 5;
    return entry;
}

// Loops shutdown settings updates and device list saves until killed.
int run_settings_writer(const std::filesystem::path& dir)
{
    // The writer builds its own manager and monitor on the given folder, so every file it writes
    // stays under that folder.
    MonitorRecorders recorders;
    DeviceManager manager(dir / "config" / "devices_list.json", DeviceManager::Options{{}, config_dir()});
    DataMonitor monitor(manager, safe_monitor_options(dir, recorders));
    // Flushed at once, because the parent times its kill from the moment this line arrives.
    std::printf("WRITING\n");
    std::fflush(stdout);
    // The loop never ends by itself; only the parent's SIGKILL stops it. Round 52, for example,
    // writes 22 programs, a wait time of 100052 and device "1".
    for (int round = 0;; ++round) {
        Json programs = Json::array();
        for (int p = 0; p < 20 + round % 50; ++p)
            programs.push_back("/opt/tools/save-all --round " + std::to_string(round) + " --part " + std::to_string(p));
        monitor.update_config({{"mains_dis_wait_time", 100000 + round}, {"run_program", programs}});
        manager.update_device(std::to_string(round % 3), writer_device(round % 3, round));
    }
}

// --- the report -----------------------------------------------------------------

// The soak's own output. The core's log lines (every TCP client that comes and
// goes) are sent to a file in the soak's folder instead, so this stays readable.
FILE* g_report = stdout;

// The format attribute lets the compiler check the arguments against the format string.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(g_report, format, args);
    va_end(args);
    // Flushing after every line keeps the report complete up to the moment of any abort.
    std::fflush(g_report);
}

// Moves standard output (the core's log lines) into a file; the report keeps
// the original standard output.
void divert_core_output(const std::filesystem::path& log)
{
    std::fflush(stdout);
    // A duplicate of the original stdout becomes the report stream before fd 1 is replaced.
    // Afterwards anything printed to stdout goes to the log file. If the log cannot be opened,
    // stdout is left as it was.
    g_report = ::fdopen(::dup(STDOUT_FILENO), "w");
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

// Counts failed checks. The soak's exit status is 0 only when none failed.
struct Report {
    int failures = 0;
    void check(bool ok, const std::string& what)
    {
        say("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
        std::fflush(stdout);
        if (!ok)
            ++failures;
    }
    void note(const std::string& what)
    {
        say("     %s\n", what.c_str());
        std::fflush(stdout);
    }
};

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...)
{
    // vsnprintf keeps at most 511 characters of the formatted text plus the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// --- the soak ---------------------------------------------------------------------

class Soak {
public:
    // main has already checked that minutes is at least 3.
    explicit Soak(double minutes) : minutes_(minutes) {}

    int run();

private:
    // Sleeps until the time or the end of the fault phase; false at the end.
    bool sleep_until(double when)
    {
        // wait_for with a predicate returns the predicate's value. The function therefore returns
        // true when the time passed without a stop, and false as soon as stopping_ is set,
        // including when it was already set. A time in the past becomes a zero wait.
        std::unique_lock lock(mutex_);
        return !stop_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, when - now())),
                                  [&] { return stopping_; });
    }
    bool pause(double seconds) { return sleep_until(now() + seconds); }
    // At the end of the fault phase: lets an input that last changed at since
    // keep its state for at least hold seconds before it is put back. A change
    // undone at once could fall between two polls, and one the schedule of its
    // loop promises to be seen must be held as long as the others.
    static void hold_until_settled(double since, double hold)
    {
        // Sleeps plainly, not cut short by the stop, until since + hold. For example, with the
        // last change at 100 s, a hold of 15 s and now at 108 s, it sleeps 7 s.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, since + hold - now())));
    }
    double uniform(double low, double high)
    {
        // Every worker draws from the one engine, and each draw changes its state, so draws are
        // serialised.
        std::lock_guard lock(random_mutex_);
        return std::uniform_real_distribution<double>(low, high)(random_);
    }

    void start_smtp(int incarnation);
    void flap_loop();
    void garble_loop();
    void db_lock_loop();
    void settings_kill_loop();
    void tcp_storm_loop();
    void steady_client_loop();
    void smtp_outage();
    void memory_loop();
    void tcp_storm(int clients);

    void final_checks(Report& report);

    const double minutes_;
    // Monotonic start of the fault phase, taken after the warm-up.
    double started_ = 0;
    // The time at which the main thread sets stopping_.
    double fault_end_ = 0;

    std::mutex mutex_;
    std::condition_variable stop_cv_;
    // Guarded by mutex_ and set only once, by run().
    bool stopping_ = false;
    std::mutex random_mutex_;
    std::mt19937 random_{std::random_device{}()};

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<test::ModbusPeer> pymodbus_;
    // Empty between the outage kill and the restart.
    std::unique_ptr<ChildProcess> smtp_;
    int smtp_port_ = 0;
    std::unique_ptr<DeviceManager> manager_;
    std::unique_ptr<DataMonitor> monitor_;
    std::unique_ptr<TCPSocketServer> server_;
    MonitorRecorders recorders_;

    // Figures collected while running.
    std::atomic<int> garbled_toggles_{0}, corrupt_bursts_{0};
    // Counts how many times device 1 was made silent.
    std::atomic<int> silences_{0};
    std::atomic<int> db_locks_{0}, db_locks_over_timeout_{0};
    std::atomic<int> kills_{0}, kills_unparsable_{0};
    std::atomic<int> storms_{0}, storm_answered_{0}, storm_refused_{0};
    std::atomic<int> steady_requests_{0}, steady_failures_{0};
    // Seconds after started_ at which the SMTP server went down and came back; 0 if that step
    // never happened.
    std::atomic<int> smtp_down_at_{0}, smtp_back_at_{0};
    std::mutex samples_mutex_;
    std::vector<ProcessSample> samples_;
    // Timelines, printed when a device's history does not match what was done.
    std::mutex timeline_mutex_;
    // Origin of the times printed in the timelines.
    WallTime started_wall_;
    using InputLog = std::vector<std::pair<WallTime, bool>>; // when an alarm input changed, and to what
    InputLog garble_log_;
    // Keyed by simulator unit. Entries are made by the flap thread and read only after it has been
    // joined.
    std::map<int, InputLog> mains_log_; // per simulator unit
    void log_input(InputLog& log, bool failed)
    {
        std::lock_guard lock(timeline_mutex_);
        log.emplace_back(std::chrono::system_clock::now(), failed);
    }
    // The start and end wall times of each database lock the locker child held.
    std::vector<std::pair<WallTime, WallTime>> lock_log_;
    void print_timeline(const InputLog& changes, const std::vector<const AlarmRecord*>& records);
    // Set by the storm thread before its first storm and read only after the workers are joined.
    int threads_before_storms_ = 0;
    std::vector<int> threads_after_storms_;
};

void Soak::start_smtp(int incarnation)
{
    // Each incarnation writes to its own mail folder, so the mail check can count messages from
    // before and after the outage separately. The port stays the same, so the mail settings need
    // no change. Throws if READY never appears.
    const auto maildir = dir_->path() / ("mail-" + std::to_string(incarnation));
    smtp_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        test::kSystemPython, kSmtpPeer.string(), "--mode", "plain", "--port", std::to_string(smtp_port_), "--maildir",
        maildir.string()});
    if (!smtp_->wait_for_line("READY"))
        throw std::runtime_error("the SMTP peer did not start: " + smtp_->output());
}

void Soak::flap_loop()
{
    // Unit state: mains failed or not, when to toggle next.
    struct UnitState {
        // last lets the final restore hold the state as long as the unit's shortest hold.
        int unit;
        double low, high; // hold time range
        bool failed = false;
        double next = 0;
        double last = 0; // the last transition
    };
    // The silent unit flaps on the same slow 15–25 s range as the slow one.
    std::vector<UnitState> units = {{kSlowUnit, 15, 25}, {kSilentUnit, 15, 25}, {kFastUnit, 1, 4}};
    for (auto& u : units) {
        u.last = now();
        u.next = u.last + uniform(u.low, u.high);
    }
    bool silent = false;
    double silence_change = now() + uniform(60, 90);

    // Ticks every 0.1 s until the stop. Each unit that is due toggles its mains and logs the
    // change with the wall time.
    while (sleep_until(now() + 0.1)) {
        const double t = now();
        for (auto& u : units) {
            if (t < u.next)
                continue;
            if (u.unit == kSilentUnit && silent) {
                // A due transition is retried every second while the unit is silent.
                u.next = t + 1;
                continue; // a silent unit's transitions could not be seen: none while silent
            }
            u.failed = !u.failed;
            simulator_->command(std::string(u.failed ? "mains fail " : "mains restore ") + std::to_string(u.unit));
            log_input(mains_log_[u.unit], u.failed);
            u.last = t;
            u.next = t + uniform(u.low, u.high);
        }
        // Silence starts only well after the unit's last transition (so that one
        // was recorded, even behind a locked database) and ends with the next
        // transition at least 15 s away, so the reconnected device is polled first.
        auto& s = units[1];
        // units[1] is kSilentUnit, by the order of the vector above.
        if (t >= silence_change) {
            // If the last transition was under 12 s ago, silence waits. The check repeats on every
            // tick until the gap is long enough.
            if (!silent && t - s.last >= 12) {
                simulator_->command("silent " + std::to_string(kSilentUnit));
                silent = true;
                ++silences_;
                silence_change = t + 40;
            } else if (silent) {
                simulator_->command("resume " + std::to_string(kSilentUnit));
                silent = false;
                // After the unit resumes, its next transition comes no sooner than 15 s later.
                s.next = std::max(s.next, t + 15);
                silence_change = t + uniform(60, 90);
            }
        }
    }
    // The unit is resumed first so that it answers the polls that must see the final restore.
    if (silent)
        simulator_->command("resume " + std::to_string(kSilentUnit));
    for (auto& u : units) {
        if (u.failed) {
            // A failed unit is restored only after it has held the failure for its shortest hold.
            // For the fast unit, that means at least 1 s after its last change.
            hold_until_settled(u.last, u.low);
            simulator_->command("mains restore " + std::to_string(u.unit));
            log_input(mains_log_[u.unit], false);
        }
    }
}

void Soak::garble_loop()
{
    constexpr double kHoldLow = 15, kHoldHigh = 25;
    bool failed = false;
    double last_toggle = now();
    double next_toggle = now() + uniform(kHoldLow, kHoldHigh);
    double next_burst = now() + uniform(6, 10);
    // Wakes at whichever comes first, the next toggle or the next burst.
    while (sleep_until(std::min(next_toggle, next_burst))) {
        const double t = now();
        if (t >= next_toggle) {
            failed = !failed;
            // Discrete inputs 2 and 3: alarms "1003" and "1004" of the reference table.
            pymodbus_->command(std::string("set 1 di 2 ") + (failed ? "1 1" : "0 0"));
            // Both alarm inputs change in one command and are counted as one toggle. The history
            // check compares 1004 records with this count.
            ++garbled_toggles_;
            log_input(garble_log_, failed);
            last_toggle = t;
            next_toggle = t + uniform(kHoldLow, kHoldHigh);
        }
        if (t >= next_burst) {
            // A corruption burst every 6–10 s. Bursts are counted for the report only.
            pymodbus_->command("corrupt 1 2");
            ++corrupt_bursts_;
            next_burst = t + uniform(6, 10);
        }
    }
    pymodbus_->command("corrupt 1 0");
    if (failed) {
        hold_until_settled(last_toggle, kHoldLow);
        pymodbus_->command("set 1 di 2 0 0");
        // The final restore counts as a toggle too, so device 3's history must hold one 1004
        // record per toggle.
        ++garbled_toggles_;
        log_input(garble_log_, false);
    }
}

void Soak::db_lock_loop()
{
    const auto db = dir_->path() / "data" / "alarm_history.db";
    // Every 40–70 s, this program is run in --lock-db mode to hold the lock for 2–7 s.
    while (pause(uniform(40, 70))) {
        const int hold_ms = static_cast<int>(uniform(2000, 7000));
        ChildProcess locker({self_program().string(), "--lock-db", db.string(), std::to_string(hold_ms)});
        // A lock is counted only if LOCKED arrives within 15 s. A hold above 5000 ms is counted as
        // going past the busy timeout.
        const bool locked = locker.wait_for_line("LOCKED", std::chrono::seconds(15)).has_value();
        const WallTime from = std::chrono::system_clock::now();
        if (locked) {
            ++db_locks_;
            if (hold_ms > 5000)
                ++db_locks_over_timeout_;
        }
        locker.wait(std::chrono::seconds(20));
        // The window runs from seeing LOCKED to the child's exit, waited for up to 20 s.
        if (locked) {
            std::lock_guard lock(timeline_mutex_);
            lock_log_.emplace_back(from, std::chrono::system_clock::now());
        }
    }
}

void Soak::settings_kill_loop()
{
    // The writer works in its own folder, so its kills never touch the running core's files.
    const auto dir = dir_->path() / "writer";
    std::filesystem::create_directories(dir / "config");
    Json list = Json::array();
    for (int i = 0; i < 3; ++i)
        list.push_back(writer_device(i, 0));
    write_json_file(dir / "config" / "devices_list.json", list);

    while (pause(0.3)) {
        ChildProcess writer({self_program().string(), "--settings-writer", dir.string()});
        // If WRITING does not appear within 20 s, that writer is not killed or counted.
        if (!writer.wait_for_line("WRITING", std::chrono::seconds(20)))
            continue;
        // The kill lands between 2 ms and 0.3 s after WRITING.
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int>(uniform(2000, 300000))));
        writer.signal(SIGKILL);
        writer.wait(std::chrono::seconds(10));
        ++kills_;
        bool ok = true;
        try {
            const Json settings = read_json_file(dir / "config" / "shutdown_config.json");
            const Json devices = read_json_file(dir / "config" / "devices_list.json");
            // A file passes only if it parses and has the expected shape: settings with
            // mains_dis_wait_time, and a list of exactly 3 devices. A parse error is printed and
            // counted as unparsable.
            ok = settings.is_object() && settings.contains("mains_dis_wait_time") && devices.is_array()
                && devices.size() == 3;
        } catch (const std::exception& e) {
            ok = false;
            say("     after kill %d: %s\n", kills_.load(), e.what());
        }
        if (!ok)
            ++kills_unparsable_;
    }
}

void Soak::tcp_storm(int clients)
{
    const int port = server_->port();
    std::atomic<int> answered{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // Each client's behaviour is chosen by i % 4. Of 200 clients, only the 50 polite ones can
        // be answered. Failed connects count as refused, so answered plus refused is at most 200.
        threads.emplace_back([&, i] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A 2 s receive timeout keeps a polite client from waiting forever for a reply.
            timeval timeout{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                ++refused;
                return;
            }
            const std::string request = R"({"command": "get_current_alarm", "offset": 0, "num": 50})";
            switch (i % 4) {
            case 0: { // a polite client: one request, one reply
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                char reply[4096];
                const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
                // The first recv of up to 4096 bytes must contain "success". A close, a timeout or
                // any other reply counts as refused.
                if (n > 0 && std::string(reply, static_cast<std::size_t>(n)).find("\"success\"") != std::string::npos)
                    ++answered;
                else
                    ++refused; // closed at once: over the connection cap
                break;
            }
            case 1: // connects and goes
                break;
            case 2: // half a request, then gone
                ::send(fd, request.data(), request.size() / 2, MSG_NOSIGNAL);
                break;
            case 3: { // a request, then a reset instead of reading the reply
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                // Linger on with a zero time makes close send a reset instead of a normal
                // shutdown.
                const linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                break;
            }
            }
            ::close(fd);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Added to the totals only after every client thread has finished.
    storm_answered_ += answered;
    storm_refused_ += refused;
}

void Soak::tcp_storm_loop()
{
    // The thread count before any storm is the baseline. After each storm, the loop waits 3 s and
    // samples again, and the final check allows at most baseline + 3.
    threads_before_storms_ = sample_process(::getpid()).threads;
    while (pause(uniform(30, 60))) {
        tcp_storm(200);
        ++storms_;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        threads_after_storms_.push_back(sample_process(::getpid()).threads);
    }
}

void Soak::steady_client_loop()
{
    std::unique_ptr<test::TcpClient> client;
    // Every 2 s, the three requests go over one kept connection. Any exception or non-success
    // reply counts as a failure, only the first five are printed, and the connection is dropped
    // and reopened on the next round.
    while (pause(2)) {
        try {
            if (!client)
                client = std::make_unique<test::TcpClient>("127.0.0.1", server_->port());
            for (const char* request : {R"({"command": "get_current_alarm", "num": 100})",
                                        R"({"command": "get_history_alarm", "num": 20})",
                                        R"({"command": "get_data", "name": "UPS slow", "param": ["1004", "battery.capacity"]})"}) {
                const Json reply = Json::parse(client->request(request));
                // Counted before the status check, so a failed reply still counts as a request.
                ++steady_requests_;
                if (reply.value("status", "") != "success")
                    throw std::runtime_error(reply.dump());
            }
        } catch (const std::exception& e) {
            if (steady_failures_++ < 5)
                say("     steady client: %s\n", e.what());
            client.reset();
        }
    }
}

void Soak::smtp_outage()
{
    // The server goes down at 30% of the fault span and comes back at 55%. With 10 minutes, the
    // span is 600 − 40 = 560 s, so it is down from about 168 s to 308 s.
    const double span = fault_end_ - started_;
    // A stop before the kill leaves the first server running.
    if (!sleep_until(started_ + 0.3 * span))
        return;
    smtp_->signal(SIGKILL);
    smtp_->wait(std::chrono::seconds(5));
    smtp_.reset();
    smtp_down_at_ = static_cast<int>(now() - started_);
    say("     %4.0f s: SMTP server down\n", now() - started_);
    // A stop during the outage still restarts the server but leaves smtp_back_at_ at 0.
    if (!sleep_until(started_ + 0.55 * span)) {
        start_smtp(2);
        return;
    }
    start_smtp(2);
    smtp_back_at_ = static_cast<int>(now() - started_);
    say("     %4.0f s: SMTP server back\n", now() - started_);
}

void Soak::memory_loop()
{
    double next_print = started_ + 60;
    // The do-while takes at least one sample; final_checks relies on that when it reads
    // samples_.front(). It stops with the fault phase, because pause returns false then.
    do {
        const ProcessSample s = sample_process(::getpid());
        {
            std::lock_guard lock(samples_mutex_);
            samples_.push_back(s);
        }
        // The summary line is printed once a minute; the samples are taken every 10 s.
        if (s.wall >= next_print) {
            say("     %4.0f s: RSS %.1f MiB, %d threads, %d open files; %lld history records, %zu current alarms\n",
                        s.wall - started_, s.rss_kib / 1024.0, s.threads, s.open_fds,
                        static_cast<long long>(monitor_->get_alarm_history_count()),
                        monitor_->get_all_alarms_sorted_by_time().size());
            next_print += 60;
        }
    } while (pause(10));
}

int Soak::run()
{
    // The folder and the output diversion come before anything starts, so the core's log lines go
    // to the file from the start.
    dir_ = std::make_unique<TempDir>("soak");
    const auto& dir = dir_->path();
    std::filesystem::create_directories(dir / "config");
    divert_core_output(dir / "core-output.log");

    simulator_ = std::make_unique<Simulator>(std::vector<std::string>{
        "--tcp", "127.0.0.1:0", "--load", "20", "--unit", std::string("1=") + kSingleUps, "--unit",
        std::string("2=") + kSingleUps, "--unit", std::string("3=") + kSingleUps});
    pymodbus_ = std::make_unique<test::ModbusPeer>("tcp", "127.0.0.1:0", "1");
    // The SMTP port is chosen once and reused by the restarted server.
    smtp_port_ = test::free_tcp_port();
    start_smtp(1);

    // All three simulated units share the simulator's first port and differ only by unit id.
    const int sim_port = simulator_->ports().at(0);
    write_json_file(dir / "config" / "devices_list.json",
                    Json::array({modbus_tcp_device("0", "UPS slow", sim_port, kSlowUnit),
                                 modbus_tcp_device("1", "UPS silent", sim_port, kSilentUnit),
                                 modbus_tcp_device("2", "UPS fast", sim_port, kFastUnit),
                                 modbus_tcp_device("3", "UPS garbled", pymodbus_->port(), 1)}));
    // Countdowns start and end with the flapping but never run out.
    write_json_file(dir / "config" / "shutdown_config.json", unreachable_shutdown_settings());

    // The manager is started before the monitor is built. The server takes both, so it comes last.
    manager_ = std::make_unique<DeviceManager>(dir / "config" / "devices_list.json",
                                               DeviceManager::Options{{}, config_dir()});
    manager_->start();
    monitor_ = std::make_unique<DataMonitor>(*manager_, safe_monitor_options(dir, recorders_));
    // Mail goes to the local SMTP peer on smtp_port_, with one receiver at level 0.
    monitor_->mail_notifier().update_mail_config({{"enabled", true},
                                                  {"server", "127.0.0.1"},
                                                  {"port", smtp_port_},
                                                  {"type", "NULL"},
                                                  {"account", "ups"},
                                                  {"password", "secret"},
                                                  {"from_addr", "ups@example.test"},
                                                  {"sender_name", "Tessivar soak"},
                                                  {"receiver", Json::array({{{"email", "ops@example.test"}, {"level", 0}}})},
                                                  {"subject", "UPS alarms"}});
    monitor_->start();
    TCPSocketServer::Options server_options;
    server_options.server_config_path = dir / "config" / "server_config.json";
    server_ = std::make_unique<TCPSocketServer>(*manager_, *monitor_, "127.0.0.1", 0, server_options);
    server_->start();

    // Every device polled once before the faults begin.
    const double ready_deadline = now() + 30;
    // Waits up to 30 s for every device to be online with a value for "1004", and throws
    // otherwise.
    for (;;) {
        bool all = true;
        for (const auto& id : manager_->get_device_ids())
            all = all && manager_->get_is_online(id) && manager_->get_data(id, "1004").has_value();
        if (all)
            break;
        if (now() > ready_deadline)
            throw std::runtime_error("not every device came online");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(4)); // one monitor pass over the first values

    started_ = now();
    started_wall_ = std::chrono::system_clock::now();
    // With the 3-minute minimum, the run is 180 s: 140 s of faults, then 40 s of settling.
    const double total = minutes_ * 60;
    const double settle = 40; // the last part: no faults, everything must come back to rest
    fault_end_ = started_ + total - settle;
    say("== soak for %.0f min: faults for %.0f s, then %.0f s to settle; core in-process, actions recorded\n",
                minutes_, total - settle, settle);
    std::fflush(stdout);

    std::vector<std::thread> workers;
    // The memory thread is kept out of workers, so it is joined only after the settling sleep.
    std::thread memory([this] { memory_loop(); });
    workers.emplace_back([this] { flap_loop(); });
    workers.emplace_back([this] { garble_loop(); });
    workers.emplace_back([this] { db_lock_loop(); });
    workers.emplace_back([this] { settings_kill_loop(); });
    workers.emplace_back([this] { tcp_storm_loop(); });
    workers.emplace_back([this] { steady_client_loop(); });
    workers.emplace_back([this] { smtp_outage(); });

    // Setting stopping_ under the mutex and then notifying makes every sleep_until return false.
    // Each worker then runs its own restore steps before its join returns.
    std::this_thread::sleep_for(std::chrono::duration<double>(fault_end_ - now()));
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    for (auto& worker : workers)
        worker.join();
    say("     %4.0f s: faults stopped, mains restored everywhere; settling\n", now() - started_);
    std::fflush(stdout);
    // 35 s of quiet after the workers finish; alarms still current after this fail the check.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle - 5));
    memory.join();
    {
        std::lock_guard lock(samples_mutex_);
        // One last sample after settling, so the RSS figure covers the end of the run.
        samples_.push_back(sample_process(::getpid()));
    }

    Report report;
    final_checks(report);

    // Stopped in the reverse order of starting.
    server_->stop();
    monitor_->stop();
    manager_->stop();
    say("\n%s: %d check(s) failed\n", report.failures == 0 ? "SOAK PASSED" : "SOAK FAILED", report.failures);
    return report.failures == 0 ? 0 : 1;
}

void Soak::print_timeline(const InputLog& changes, const std::vector<const AlarmRecord*>& records)
{
    // Times are seconds since started_wall_. "+" marks a failure or raise and "-" a restore or
    // clearance, as in " 12.3+ 30.1-". Every database lock window is printed too.
    const auto at = [&](WallTime t) { return std::chrono::duration<double>(t - started_wall_).count(); };
    std::lock_guard lock(timeline_mutex_);
    std::string text = "input changes:";
    for (const auto& [t, failed] : changes)
        text += fmt(" %.1f%s", at(t), failed ? "+" : "-");
    say("     %s\n", text.c_str());
    text = "records:";
    for (const auto* r : records)
        text += fmt(" %.1f%s", at(r->time), r->sts ? "+" : "-");
    say("     %s\n", text.c_str());
    text = "database locked:";
    for (const auto& [from, to] : lock_log_)
        text += fmt(" %.1f-%.1f", at(from), at(to));
    say("     %s\n", text.c_str());
}

void Soak::final_checks(Report& report)
{
    say("\n== results\n");
    report.check(true, "no crash: the core ran the whole soak in this process");

    // Memory over the run: from the first sample after a minute of warm-up to the end.
    {
        std::lock_guard lock(samples_mutex_);
        // Compares the first sample at least 60 s into the run, or the earliest if there is none,
        // with the last. Growth under 4 MiB passes, so 40.0 to 43.5 MiB passes.
        const auto warm = std::find_if(samples_.begin(), samples_.end(),
                                       [&](const ProcessSample& s) { return s.wall - started_ >= 60; });
        const ProcessSample first = warm != samples_.end() ? *warm : samples_.front();
        const ProcessSample last = samples_.back();
        long peak = 0;
        for (const auto& s : samples_)
            peak = std::max(peak, s.rss_kib);
        const double growth = (last.rss_kib - first.rss_kib) / 1024.0;
        report.check(growth < 4.0, fmt("RSS flat: %.1f MiB at %.0f s -> %.1f MiB at %.0f s (%+.2f MiB, peak %.1f MiB)",
                                       first.rss_kib / 1024.0, first.wall - started_, last.rss_kib / 1024.0,
                                       last.wall - started_, growth, peak / 1024.0));
        report.note(fmt("threads %d -> %d, open files %d -> %d", first.threads, last.threads, first.open_fds,
                        last.open_fds));
        // At most 4 more open descriptors than at the first compared sample.
        report.check(last.open_fds <= first.open_fds + 4, "no file descriptors leaked");
    }

    // The history, per device and alarm, in the order written.
    const auto history = monitor_->get_alarm_history(std::nullopt, 0, -1);
    // Pointers into history, which stays alive for the rest of the checks. Sorting by id puts each
    // alarm's records in the order they were written.
    std::map<std::pair<std::string, std::string>, std::vector<const AlarmRecord*>> by_alarm;
    std::vector<const AlarmRecord*> ordered;
    for (const auto& h : history)
        ordered.push_back(&h.record);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->id < b->id; });
    for (const auto* r : ordered)
        by_alarm[{r->device_id, r->strNameKey}].push_back(r);

    const auto current = monitor_->get_all_alarms_sorted_by_time();
    report.check(current.empty(), fmt("every raised alarm cleared after the flapping stopped (%zu still current)",
                                      current.size()));
    int doubled = 0, unclosed = 0;
    for (const auto& [key, records] : by_alarm) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            // The records must alternate raise, clear, raise, and so on, starting with a raise. A
            // sequence of 1, 1, 0 counts twice, once at index 1 and once at index 2.
            if (records[i]->sts != (i % 2 == 0 ? 1 : 0))
                ++doubled; // two raises or two clearances in a row
        }
        // The last record of each alarm must be a clearance.
        if (!records.empty() && records.back()->sts != 0)
            ++unclosed;
    }
    report.check(doubled == 0 && unclosed == 0,
                 fmt("history alternates raise/clear per alarm and ends cleared (%d out of turn, %d left raised; %zu records)",
                     doubled, unclosed, history.size()));

    // by_alarm[] inserts an empty list for a key that is missing, so a device with no records
    // counts 0.
    const auto count = [&](const std::string& device, const std::string& key, int sts) {
        int n = 0;
        for (const auto* r : by_alarm[{device, key}])
            n += r->sts == sts ? 1 : 0;
        return n;
    };
    struct Expectation {
        const char* device;
        const char* name;
        int unit;
    };
    for (const Expectation& e : {Expectation{"0", "slow flapping", kSlowUnit},
                                 Expectation{"1", "flapping + silences", kSilentUnit}}) {
        const int failed = static_cast<int>(simulator_->count_events(e.unit, "mains failed"));
        const int restored = static_cast<int>(simulator_->count_events(e.unit, "mains restored"));
        // For the slow and silent units, the history must match the simulator's EVENT counts
        // exactly, for both the mains-failure and bypass-abnormal alarms.
        const bool ok = count(e.device, "strAlmMainsFailure", 1) == failed
            && count(e.device, "strAlmMainsFailure", 0) == restored && count(e.device, "strAlmBypassAbnormal", 1) == failed
            && count(e.device, "strAlmBypassAbnormal", 0) == restored;
        report.check(ok, fmt("device %s (%s): simulator EVENT log %d failed / %d restored; history 1004 %d/%d, 1003 %d/%d",
                             e.device, e.name, failed, restored, count(e.device, "strAlmMainsFailure", 1),
                             count(e.device, "strAlmMainsFailure", 0), count(e.device, "strAlmBypassAbnormal", 1),
                             count(e.device, "strAlmBypassAbnormal", 0)));
        if (!ok)
            print_timeline(mains_log_[e.unit], by_alarm[{e.device, "strAlmMainsFailure"}]);
    }
    {
        const int failed = static_cast<int>(simulator_->count_events(kFastUnit, "mains failed"));
        // Not every fast failure can be seen. So raises may be fewer than the simulator's
        // failures, but each raise needs its clearance.
        const int seen = count("2", "strAlmMainsFailure", 1);
        report.check(seen <= failed && count("2", "strAlmMainsFailure", 0) == seen,
                     fmt("device 2 (fast flapping, 1-4 s, shorter than a poll): %d of %d failures seen, none invented",
                         seen, failed));
    }
    {
        const int toggles = garbled_toggles_;
        // Raises and clearances together must equal the toggles, the final restore included.
        const int raised = count("3", "strAlmMainsFailure", 1) + count("3", "strAlmMainsFailure", 0);
        report.check(raised == toggles,
                     fmt("device 3 (garbled answers, %d corrupt bursts): %d alarm input changes, %d history records for 1004",
                         corrupt_bursts_.load(), toggles, raised));
        if (raised != toggles)
            print_timeline(garble_log_, by_alarm[{"3", "strAlmMainsFailure"}]);
    }
    report.note(fmt("device 1 went silent %d times for 40 s", silences_.load()));

    // The database itself.
    {
        sqlite3* raw = nullptr;
        std::string result = "cannot open";
        const auto db = (dir_->path() / "data" / "alarm_history.db").string();
        if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            // A healthy database returns "ok" as the first row. result stays "cannot open" if the
            // open or the step fails.
            if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK
                && sqlite3_step(statement) == SQLITE_ROW)
                result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            sqlite3_finalize(statement);
        }
        sqlite3_close(raw);
        report.check(result == "ok", "PRAGMA integrity_check: " + result);
        report.note(fmt("history write-locked by another process %d times for 2-7 s, %d of them past the 5 s busy timeout",
                        db_locks_.load(), db_locks_over_timeout_.load()));
    }

    // Settings files written by a process killed at random moments.
    {
        int leftovers = 0;
        // Temporary files are only reported; no check depends on them.
        for (const auto& entry : std::filesystem::directory_iterator(dir_->path() / "writer" / "config")) {
            if (entry.path().filename().string().find(".tmp.") != std::string::npos)
                ++leftovers;
        }
        report.check(kills_ > 0 && kills_unparsable_ == 0,
                     fmt("settings files whole after every SIGKILL: %d kills during update_config/save_devices, %d unparsable",
                         kills_.load(), kills_unparsable_.load()));
        report.note(fmt("temporary files left behind by killed writers: %d", leftovers));
    }

    // Mail: sends fail while the server is down (their lines are dropped by design),
    // and mail flows again once it is back.
    {
        int messages_before = 0, messages_after = 0, lines = 0;
        // mail-1 holds the messages from before the outage and mail-2 those from after. Each .json
        // file counts as one message.
        for (int incarnation : {1, 2}) {
            const auto maildir = dir_->path() / ("mail-" + std::to_string(incarnation));
            if (!std::filesystem::exists(maildir))
                continue;
            for (const auto& entry : std::filesystem::directory_iterator(maildir)) {
                if (entry.path().extension() != ".json")
                    continue;
                (incarnation == 1 ? messages_before : messages_after)++;
                // The parser takes the message path without its extension. Only body lines that
                // are not blank are counted, and a parse failure is skipped.
                auto base = entry.path();
                base.replace_extension();
                ChildProcess parser({test::kSystemPython, kMailParser.string(), base.string()});
                parser.wait(std::chrono::seconds(10));
                parser.wait_for_reader();
                try {
                    const Json mail = Json::parse(parser.output());
                    std::istringstream body(mail.value("body", ""));
                    for (std::string line; std::getline(body, line);)
                        lines += line.find_first_not_of(" \r") != std::string::npos ? 1 : 0;
                } catch (const std::exception&) {
                }
            }
        }
        report.check(messages_before > 0 && messages_after > 0,
                     fmt("mail before the SMTP outage (%d mails) and after it (%d mails, server down %d-%d s)",
                         messages_before, messages_after, smtp_down_at_.load(), smtp_back_at_.load()));
        report.note(fmt("%d alarm lines mailed for %zu history records; sends that failed during the outage drop "
                        "their lines",
                        lines, history.size()));
    }

    // The TCP service.
    {
        report.check(steady_failures_ == 0,
                     fmt("a steady client was answered throughout: %d requests, %d failures", steady_requests_.load(),
                         steady_failures_.load()));
        // A fresh connection after all the storms must list all 4 devices.
        test::TcpClient client("127.0.0.1", server_->port());
        const Json reply = Json::parse(client.request(R"({"command": "list_devices"})"));
        report.check(reply.value("status", "") == "success" && reply["devices"].size() == 4,
                     "the service answers after the storms");
        // The worst thread count after any storm must be at most the baseline + 3.
        int worst = threads_before_storms_;
        for (int t : threads_after_storms_)
            worst = std::max(worst, t);
        report.check(worst <= threads_before_storms_ + 3,
                     fmt("%d storms of 200 clients: %d answered, %d refused or closed at the connection cap; "
                         "threads %d before, at most %d after",
                         storms_.load(), storm_answered_.load(), storm_refused_.load(), threads_before_storms_, worst));
    }

    // Nothing was ever taken down.
    {
        // Any recorded command or any esxi_calls fails the check. The countdown notes are only
        // counted.
        std::lock_guard lock(recorders_.mutex);
        report.check(recorders_.commands->calls().empty() && recorders_.esxi_calls == 0,
                     fmt("no shutdown step ran (%zu commands, %d ESXi calls); %zu countdown notes recorded",
                         recorders_.commands->calls().size(), recorders_.esxi_calls, recorders_.broadcasts.size()));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // With SIGPIPE ignored, writing to a socket or pipe that has closed returns an error instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Child modes are matched first, by exact argument count, so a re-run of this program never
    // starts a soak.
    if (argc == 4 && std::strcmp(argv[1], "--lock-db") == 0)
        return run_db_locker(argv[2], std::stoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "--settings-writer") == 0)
        return run_settings_writer(argv[2]);

    double minutes = 10;
    // Only --minutes N is accepted; anything else prints the usage line and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--minutes" && i + 1 < argc) {
            minutes = std::stod(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: soak [--minutes N]\n");
            return 2;
        }
    }
    if (minutes < 3) {
        std::fprintf(stderr, "soak: give at least 3 minutes (a minute of warm-up, faults, 40 s to settle)\n");
        return 2;
    }
    // Any exception from setup or the run is printed, and the exit status is 1.
    try {
        enter_private_network();
        const auto home = isolate_home("soak-home");
        return Soak(minutes).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
}
