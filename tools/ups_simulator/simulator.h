#pragma once

// The simulator's server: simulated units behind Modbus TCP listeners (libmodbus),
// RTU lines (libmodbus, one unit per line) and ASCII lines (our codec, every
// unit), all in one poll loop with the physical model ticking between requests.
// Commands on standard input, or on a loopback control port from another
// terminal, drive scenarios; every state transition is printed as one "EVENT" line.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::sim {

struct SimulatorOptions {
    std::filesystem::path protocol_file;
    std::vector<std::pair<int, std::string>> units; // unit id -> protocol name
    std::string tcp;                                // "HOST:PORT" ("" = no TCP); port 0 picks free ports
    int tcp_count = 1;                              // stations, each its own listener and units
    std::vector<std::string> rtu;                   // "DEVICE" or "DEVICE:UNIT"
    std::vector<std::string> ascii;                 // "DEVICE"
    int baudrate = 19200;
    char parity = 'N';
    double time_scale = 1.0;
    double load_percent = 40;
    std::string control;                            // "HOST:PORT" of the loopback command port ("" = none)
};

class Simulator {
public:
    explicit Simulator(SimulatorOptions options);
    ~Simulator();

    // Serves until "quit" arrives on standard input or the control port.
    int run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tessivar::sim
