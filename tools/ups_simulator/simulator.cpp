#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <modbus.h>

#include "drivers/modbus_codec.h"
#include "pdu_server.h"
#include "register_bank.h"
#include "ups_model.h"
#include "utils/json_util.h"
#include "utils/posix_handles.h"
#include "utils/time_text.h"

namespace tessivar::sim {
namespace {

constexpr double kTickSeconds = 0.1;
constexpr std::size_t kMaxAsciiBuffer = 1024;
constexpr std::size_t kMaxControlLine = 1024;

struct ContextDeleter {
    void operator()(modbus_t* ctx) const
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

UpsRating rating_for(const std::string& input_output)
{
    UpsRating rating;
    if (input_output == "3-3" || input_output == "1-3") {
        rating.three_phase = true;
        rating.kva = 20;
        rating.battery_blocks = 32;
        rating.battery_ah = 40;
    }
    return rating;
}

struct Unit {
    Unit(int unit_id, const Json& table, const std::string& input_output)
        : id(unit_id), model(rating_for(input_output)), bank(table)
    {
    }
    int id;
    UpsModel model;
    RegisterBank bank;
    bool silent = false;
};

struct Station {
    std::string where; // "127.0.0.1:40001", or "serial"
    std::vector<std::unique_ptr<Unit>> units;
    FileDescriptor listener;

    Unit* find(int unit_id)
    {
        for (auto& unit : units) {
            if (unit->id == unit_id)
                return unit.get();
        }
        return nullptr;
    }
};

struct RtuLine {
    std::string device;
    Context ctx;
    Station* station = nullptr;
    int unit = 0;
};

struct AsciiLine {
    std::string device;
    FileDescriptor fd;
    Station* station = nullptr;
    std::string buffer;
};

speed_t speed_of(int baudrate)
{
    switch (baudrate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B19200;
    }
}

FileDescriptor open_raw_serial(const std::string& device, int baudrate, char parity)
{
    FileDescriptor fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throw std::runtime_error("cannot open " + device + ": " + std::strerror(errno));
    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0)
        throw std::runtime_error(device + " is not a serial port");
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, speed_of(baudrate));
    ::cfsetospeed(&tio, speed_of(baudrate));
    tio.c_cflag |= CLOCAL | CREAD;
    if (parity == 'E' || parity == 'O')
        tio.c_cflag |= PARENB | (parity == 'O' ? PARODD : 0);
    ::tcsetattr(fd.get(), TCSANOW, &tio);
    ::tcflush(fd.get(), TCIOFLUSH);
    return fd;
}

// The descriptors are non-blocking: a full one is waited for a little at a time.
void write_all_polling(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

} // namespace

struct Simulator::Impl {
    SimulatorOptions options;
    std::vector<std::unique_ptr<Station>> stations;
    std::vector<RtuLine> rtu_lines;
    std::vector<AsciiLine> ascii_lines;
    std::map<int, Station*> clients; // TCP client socket -> its station
    Context tcp_ctx;                 // receives and replies on whichever client socket is ready
    double started = monotonic_seconds();
    double simulated = 0;
    bool stdin_open = true;
    std::string stdin_buffer;
    FileDescriptor control_listener; // loopback port taking the stdin commands
    std::map<int, std::string> control_clients; // control connection -> its unfinished line
    bool running = true;

    explicit Impl(SimulatorOptions opts) : options(std::move(opts)) {}

    void say(const std::string& line)
    {
        std::cout << line << '\n' << std::flush;
    }

    void event(const Station& station, const Unit& unit, const std::string& what)
    {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "t=%.3f sim=%.1f", monotonic_seconds() - started, simulated);
        say(std::string("EVENT ") + stamp + " at=" + station.where + " unit=" + std::to_string(unit.id) + " " + what);
    }

    void build_station(Station& station, const Json& protocols)
    {
        for (const auto& [unit_id, name] : options.units) {
            const Json* entry = nullptr;
            for (const auto& candidate : protocols["proto_list"]) {
                if (candidate.is_object() && candidate.value("name", "") == name) {
                    entry = &candidate;
                    break;
                }
            }
            if (!entry || !entry->contains("config"))
                throw std::runtime_error("no protocol named '" + name + "' in " + options.protocol_file.string());
            auto unit = std::make_unique<Unit>(unit_id, (*entry)["config"], entry->value("input_output", "1-1"));
            unit->model.set_load(options.load_percent);
            Unit* raw = unit.get();
            unit->model.set_listener([this, &station, raw](const std::string& what) { event(station, *raw, what); });
            unit->bank.store(unit->model.values());
            station.units.push_back(std::move(unit));
        }
    }

    // A listening socket on host:port (port 0 picks a free one); where is set to
    // "host:port" with the port actually bound.
    static FileDescriptor listen_socket(const std::string& host, int port, std::string& where)
    {
        FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + host);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd.get(), 512) != 0)
            throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        where = host + ":" + std::to_string(ntohs(address.sin_port));
        return fd;
    }

    static std::pair<std::string, int> split_host_port(const std::string& text, const char* option)
    {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos)
            throw std::runtime_error(std::string(option) + " wants HOST:PORT");
        return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
    }

    void listen_on(Station& station, const std::string& host, int port)
    {
        station.listener = listen_socket(host, port, station.where);
    }

    // Anyone who reaches the control port can fail the mains of every unit, so it
    // is only offered on this machine's loopback addresses.
    void open_control_port()
    {
        const auto [host, port] = split_host_port(options.control, "--control");
        in_addr address{};
        if (::inet_pton(AF_INET, host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
            throw std::runtime_error("--control listens on a loopback address (127.x.x.x) only, not " + host);
        std::string where;
        control_listener = listen_socket(host, port, where);
        say("LISTEN control " + where);
    }

    std::string unit_list(const Station& station)
    {
        std::string list;
        for (const auto& unit : station.units)
            list += (list.empty() ? "" : ",") + std::to_string(unit->id);
        return list;
    }

    void start()
    {
        const Json protocols = read_json_file(options.protocol_file);
        if (!options.tcp.empty()) {
            const auto [host, port] = split_host_port(options.tcp, "--tcp");
            for (int i = 0; i < options.tcp_count; ++i) {
                auto station = std::make_unique<Station>();
                listen_on(*station, host, port == 0 ? 0 : port + i);
                build_station(*station, protocols);
                say("LISTEN tcp " + station->where + " units=" + unit_list(*station));
                stations.push_back(std::move(station));
            }
            tcp_ctx.reset(modbus_new_tcp("127.0.0.1", 0));
            modbus_set_indication_timeout(tcp_ctx.get(), 1, 0);
        }
        if (stations.empty()) {
            auto station = std::make_unique<Station>();
            station->where = "serial";
            build_station(*station, protocols);
            stations.push_back(std::move(station));
        }
        Station& first = *stations.front(); // the serial lines reach the first station's units
        for (const auto& spec : options.rtu) {
            RtuLine line;
            line.station = &first;
            const auto colon = spec.rfind(':');
            line.device = colon == std::string::npos ? spec : spec.substr(0, colon);
            line.unit = colon == std::string::npos ? first.units.front()->id : std::stoi(spec.substr(colon + 1));
            line.ctx.reset(modbus_new_rtu(line.device.c_str(), options.baudrate, options.parity, 8, 1));
            if (!line.ctx || modbus_set_slave(line.ctx.get(), line.unit) != 0 || modbus_connect(line.ctx.get()) != 0)
                throw std::runtime_error("cannot serve RTU on " + line.device + ": " + modbus_strerror(errno));
            modbus_flush(line.ctx.get());
            say("LISTEN rtu " + line.device + " units=" + std::to_string(line.unit));
            rtu_lines.push_back(std::move(line));
        }
        for (const auto& device : options.ascii) {
            AsciiLine line;
            line.device = device;
            line.station = &first;
            line.fd = open_raw_serial(device, options.baudrate, options.parity);
            say("LISTEN ascii " + device + " units=" + unit_list(first));
            ascii_lines.push_back(std::move(line));
        }
        if (!options.control.empty())
            open_control_port();
        say("READY time-scale=" + std::to_string(options.time_scale));
    }

    // A client wrote: hand the settings it changed to the model.
    void take_writes(Unit& unit)
    {
        const auto current = unit.model.values();
        for (const auto& [id, value] : unit.bank.writable_values()) {
            const auto it = current.find(id);
            if (it == current.end() || std::abs(it->second - value) > 1e-9)
                unit.model.apply_setting(id, value);
        }
        unit.bank.store(unit.model.values());
    }

    void tick(double real_seconds)
    {
        const double seconds = real_seconds * options.time_scale;
        simulated += seconds;
        for (auto& station : stations) {
            for (auto& unit : station->units) {
                unit->model.step(seconds);
                unit->bank.store(unit->model.values());
            }
        }
    }

    void accept_client(Station& station)
    {
        const int fd = ::accept4(station.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            clients[fd] = &station;
    }

    void serve_tcp_client(int fd)
    {
        Station& station = *clients[fd];
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        modbus_set_socket(tcp_ctx.get(), fd);
        const int length = modbus_receive(tcp_ctx.get(), query);
        if (length < 0) {
            ::close(fd);
            clients.erase(fd);
            return;
        }
        if (length == 0)
            return;
        const int header = modbus_get_header_length(tcp_ctx.get());
        Unit* unit = station.find(query[header - 1]);
        if (!unit || unit->silent)
            return; // like a gateway with nobody behind that address: no answer
        modbus_reply(tcp_ctx.get(), query, length, &unit->bank.mapping());
        if (is_write_function(query[header]))
            take_writes(*unit);
    }

    void serve_rtu(RtuLine& line)
    {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        const int length = modbus_receive(line.ctx.get(), query);
        if (length < 0) {
            modbus_flush(line.ctx.get()); // a broken frame: start clean
            return;
        }
        if (length == 0)
            return; // for another unit
        Unit* unit = line.station->find(query[0]);
        if (!unit || unit->silent)
            return;
        modbus_reply(line.ctx.get(), query, length, &unit->bank.mapping());
        if (is_write_function(query[1]))
            take_writes(*unit);
    }

    void serve_ascii(AsciiLine& line)
    {
        char data[512];
        const ssize_t n = ::read(line.fd.get(), data, sizeof data);
        if (n <= 0)
            return;
        line.buffer.append(data, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = line.buffer.find("\r\n")) != std::string::npos) {
            std::string text = line.buffer.substr(0, end + 2);
            line.buffer.erase(0, end + 2);
            const auto start = text.rfind(':');
            if (start == std::string::npos)
                continue;
            text.erase(0, start);
            SerialFrame frame;
            try {
                frame = parse_ascii_frame(text);
            } catch (const ModbusError&) {
                continue; // bad LRC or not a frame: a server stays silent
            }
            Unit* unit = line.station->find(frame.unit);
            if (!unit || unit->silent || frame.pdu.empty())
                continue;
            const Bytes answer = serve_pdu(frame.pdu, unit->bank.mapping());
            write_all_polling(line.fd.get(), frame_ascii(frame.unit, answer));
            if (is_write_function(frame.pdu[0]))
                take_writes(*unit);
        }
        if (line.buffer.size() > kMaxAsciiBuffer)
            line.buffer.clear();
    }

    // Runs one command line; the answer lines (STATUS..., then "OK <line>" or
    // "ERR <line>: <why>") are printed and returned.
    std::vector<std::string> run_command_line(std::string line)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> answer;
        if (line.find_first_not_of(" \t") == std::string::npos)
            return answer;
        try {
            command(line, answer);
            answer.push_back("OK " + line);
        } catch (const std::exception& e) {
            answer.push_back("ERR " + line + ": " + e.what());
        }
        for (const auto& text : answer)
            say(text);
        return answer;
    }

    void read_stdin()
    {
        char data[1024];
        const ssize_t n = ::read(STDIN_FILENO, data, sizeof data);
        if (n <= 0) {
            stdin_open = false; // no more commands; keep serving
            return;
        }
        stdin_buffer.append(data, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = stdin_buffer.find('\n')) != std::string::npos) {
            std::string line = stdin_buffer.substr(0, end);
            stdin_buffer.erase(0, end + 1);
            run_command_line(line);
        }
    }

    void accept_control_client()
    {
        const int fd = ::accept4(control_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
            control_clients[fd] = {};
    }

    // A control connection sends command lines and reads the same answers the
    // simulator prints for them.
    void serve_control_client(int fd)
    {
        char data[1024];
        const ssize_t n = ::read(fd, data, sizeof data);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            ::close(fd);
            control_clients.erase(fd);
            return;
        }
        std::string& buffer = control_clients[fd];
        buffer.append(data, static_cast<std::size_t>(n));
        std::size_t end;
        while (running && (end = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            std::string reply;
            for (const auto& text : run_command_line(line))
                reply += text + "\n";
            write_all_polling(fd, reply);
        }
        if (buffer.size() > kMaxControlLine) {
            // Not a command client: nothing that long is a command.
            ::close(fd);
            control_clients.erase(fd);
        }
    }

    // The units a command names (its last word when that is a number), or all.
    std::vector<Unit*> units_named(const std::vector<std::string>& words, std::size_t unit_at)
    {
        std::vector<Unit*> found;
        const bool all = words.size() <= unit_at;
        const int wanted = all ? -1 : std::stoi(words[unit_at]);
        for (auto& station : stations) {
            for (auto& unit : station->units) {
                if (all || unit->id == wanted)
                    found.push_back(unit.get());
            }
        }
        if (found.empty())
            throw std::runtime_error("no such unit");
        return found;
    }

    void command(const std::string& line, std::vector<std::string>& answer)
    {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string word; in >> word;)
            w.push_back(word);
        const auto is = [&](std::initializer_list<const char*> words) {
            if (w.size() < words.size())
                return false;
            std::size_t i = 0;
            for (const char* word : words) {
                if (w[i++] != word)
                    return false;
            }
            return true;
        };
        const auto station_of = [&](const Unit* unit) -> Station& {
            for (auto& station : stations) {
                for (auto& u : station->units) {
                    if (u.get() == unit)
                        return *station;
                }
            }
            return *stations.front();
        };
        if (is({"mains", "fail"})) {
            for (Unit* u : units_named(w, 2))
                u->model.fail_mains();
        } else if (is({"mains", "restore"})) {
            for (Unit* u : units_named(w, 2))
                u->model.restore_mains();
        } else if (is({"battery", "low"})) {
            for (Unit* u : units_named(w, 2))
                u->model.force_battery_low();
        } else if (is({"bypass", "on"}) || is({"bypass", "off"})) {
            for (Unit* u : units_named(w, 2))
                u->model.set_bypass(w[1] == "on");
        } else if (is({"load"}) && w.size() >= 2) {
            for (Unit* u : units_named(w, 2))
                u->model.set_load(std::stod(w[1]));
        } else if (is({"soc"}) && w.size() >= 2) {
            for (Unit* u : units_named(w, 2))
                u->model.set_state_of_charge(std::stod(w[1]));
        } else if (is({"silent"}) || is({"resume"})) {
            for (Unit* u : units_named(w, 1)) {
                const bool silent = w[0] == "silent";
                if (u->silent != silent)
                    event(station_of(u), *u, silent ? "silent" : "answering again");
                u->silent = silent;
            }
        } else if (is({"time-scale"}) && w.size() == 2) {
            options.time_scale = std::stod(w[1]);
        } else if (is({"status"})) {
            for (Unit* u : units_named(w, 1)) {
                const auto v = u->model.values();
                std::ostringstream out;
                out << "STATUS at=" << station_of(u).where << " unit=" << u->id << " mode=" << v.at("ups.work_mode")
                    << " soc=" << v.at("battery.capacity") << " battery.voltage=" << v.at("battery.voltage")
                    << " 1004=" << v.at("1004") << " 1009=" << v.at("1009") << (u->silent ? " silent" : "");
                answer.push_back(out.str());
            }
        } else if (is({"quit"})) {
            running = false;
        } else {
            throw std::runtime_error("unknown command");
        }
        for (auto& station : stations) {
            for (auto& unit : station->units)
                unit->bank.store(unit->model.values());
        }
    }

    int run()
    {
        start();
        double last_tick = monotonic_seconds();
        std::vector<pollfd> fds;
        while (running) {
            fds.clear();
            if (stdin_open)
                fds.push_back({STDIN_FILENO, POLLIN, 0});
            for (auto& station : stations) {
                if (station->listener.get() >= 0)
                    fds.push_back({station->listener.get(), POLLIN, 0});
            }
            for (const auto& [fd, station] : clients)
                fds.push_back({fd, POLLIN, 0});
            if (control_listener.get() >= 0)
                fds.push_back({control_listener.get(), POLLIN, 0});
            for (const auto& [fd, buffer] : control_clients)
                fds.push_back({fd, POLLIN, 0});
            for (auto& line : rtu_lines)
                fds.push_back({modbus_get_socket(line.ctx.get()), POLLIN, 0});
            for (auto& line : ascii_lines)
                fds.push_back({line.fd.get(), POLLIN, 0});

            const double wait = std::max(0.0, last_tick + kTickSeconds - monotonic_seconds());
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait * 1000) + 1);
            if (ready > 0) {
                for (const auto& p : fds) {
                    if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    dispatch(p.fd);
                }
            }
            const double now = monotonic_seconds();
            if (now - last_tick >= kTickSeconds) {
                tick(now - last_tick);
                last_tick = now;
            }
        }
        return 0;
    }

    void dispatch(int fd)
    {
        if (stdin_open && fd == STDIN_FILENO) {
            read_stdin();
            return;
        }
        for (auto& station : stations) {
            if (station->listener.get() == fd) {
                accept_client(*station);
                return;
            }
        }
        if (clients.contains(fd)) {
            serve_tcp_client(fd);
            return;
        }
        if (control_listener.get() == fd) {
            accept_control_client();
            return;
        }
        if (control_clients.contains(fd)) {
            serve_control_client(fd);
            return;
        }
        for (auto& line : rtu_lines) {
            if (modbus_get_socket(line.ctx.get()) == fd) {
                serve_rtu(line);
                return;
            }
        }
        for (auto& line : ascii_lines) {
            if (line.fd.get() == fd) {
                serve_ascii(line);
                return;
            }
        }
    }
};

Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() = default;

int Simulator::run()
{
    return impl_->run();
}

} // namespace tessivar::sim
