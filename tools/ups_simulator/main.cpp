// tessivar-ups-simulator: simulated Modbus UPS units for demos and tests.

#include <csignal>
#include "build_paths.h"
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "simulator.h"

using namespace tessivar::sim;

namespace {

const char* const kUsage = R"(usage: tessivar-ups-simulator [options]

Serves simulated UPS units over Modbus TCP, RTU and ASCII, laid out by the
register maps of protocol_modbus.json.

  --protocols FILE        protocol file (default: the installed config/protocol_modbus.json)
  --unit ID=PROTOCOL      serve a unit at this unit address with that protocol's table
                          (repeatable; default: 1=Reference UPS 1-1 3kVA and 2=Reference UPS 3-3 20kVA)
  --tcp HOST:PORT         listen for Modbus TCP; port 0 picks a free port
  --tcp-count N           N listeners (ports PORT..PORT+N-1, or N free ports), each with its own units
  --rtu DEVICE[:UNIT]     serve one unit with RTU framing on a serial device (repeatable)
  --ascii DEVICE          serve every unit with ASCII framing on a serial device (repeatable)
  --baudrate N            serial line speed (default 19200)
  --parity N|E|O          serial parity (default N)
  --time-scale X          simulated seconds per real second (default 1)
  --load PERCENT          initial load (default 40)
  --control HOST:PORT     also take the commands below on this loopback TCP port, one
                          per line, each answered like on standard output (port 0 picks
                          a free port; printed as "LISTEN control HOST:PORT")

Commands on standard input or the control port (UNIT optional, default every unit):
  mains fail [UNIT]   mains restore [UNIT]   battery low [UNIT]   bypass on|off [UNIT]
  load PERCENT [UNIT]   soc PERCENT [UNIT]   silent [UNIT]   resume [UNIT]
  time-scale X   status [UNIT]   quit
Each state transition is printed as "EVENT t=<seconds> sim=<seconds> at=<where> unit=<id> <what>".
)";

std::filesystem::path default_protocols()
{
    // An installed copy reads the definitions installed beside it first, wherever
    // its package was installed or unpacked.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = (exe.parent_path() / TESSIVAR_BIN_TO_DATADIR / "config/protocol_modbus.json").lexically_normal();
        if (std::filesystem::exists(beside, ec))
            return beside;
    }
    const std::filesystem::path installed = TESSIVAR_INSTALL_DATADIR "/config/protocol_modbus.json";
    if (std::filesystem::exists(installed))
        return installed;
    return TESSIVAR_SOURCE_DIR "/config/protocol_modbus.json";
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN); // a client that went away must not end the simulator
    SimulatorOptions options;
    options.protocol_file = default_protocols();
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            const auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size())
                    throw std::invalid_argument(arg + " needs a value");
                return args[++i];
            };
            if (arg == "-h" || arg == "--help") {
                std::cout << kUsage;
                return 0;
            } else if (arg == "--protocols") {
                options.protocol_file = value();
            } else if (arg == "--unit") {
                const std::string& spec = value();
                const auto eq = spec.find('=');
                if (eq == std::string::npos)
                    throw std::invalid_argument("--unit wants ID=PROTOCOL");
                options.units.emplace_back(std::stoi(spec.substr(0, eq)), spec.substr(eq + 1));
            } else if (arg == "--tcp") {
                options.tcp = value();
            } else if (arg == "--tcp-count") {
                options.tcp_count = std::stoi(value());
            } else if (arg == "--rtu") {
                options.rtu.push_back(value());
            } else if (arg == "--ascii") {
                options.ascii.push_back(value());
            } else if (arg == "--baudrate") {
                options.baudrate = std::stoi(value());
            } else if (arg == "--parity") {
                options.parity = value().at(0);
            } else if (arg == "--time-scale") {
                options.time_scale = std::stod(value());
            } else if (arg == "--load") {
                options.load_percent = std::stod(value());
            } else if (arg == "--control") {
                options.control = value();
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        if (options.units.empty()) {
            options.units = {{1, "Reference UPS 1-1 3kVA"}, {2, "Reference UPS 3-3 20kVA"}};
        }
        if (options.tcp.empty() && options.rtu.empty() && options.ascii.empty())
            throw std::invalid_argument("nothing to serve: give --tcp, --rtu or --ascii");
    } catch (const std::exception& e) {
        std::cerr << "tessivar-ups-simulator: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    try {
        return Simulator(options).run();
    } catch (const std::exception& e) {
        std::cerr << "tessivar-ups-simulator: " << e.what() << '\n';
        return 1;
    }
}
