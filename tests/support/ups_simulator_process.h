#pragma once

// The UPS simulator (tools/ups_simulator) started by a test: waits until it
// serves, knows its Modbus TCP ports and its control port, and sends it scenario
// commands on standard input, waiting for each to be confirmed.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tessivar::test {

// The built simulator program (absent when the tools were not built).
std::filesystem::path ups_simulator_program();

class UpsSimulatorProcess {
public:
    // Started with the source tree's protocol file and these further options
    // ("--tcp", "127.0.0.1:0", ...).
    explicit UpsSimulatorProcess(std::vector<std::string> options);

    int port(std::size_t i = 0) const { return ports_.at(i); }
    const std::vector<int>& ports() const { return ports_; }
    // The port of "--control", when it was given.
    std::optional<int> control_port() const { return control_port_; }

    // Sends a command line and waits (up to 5 s) for its "OK"; throws on "ERR" or
    // without an answer. Commands from several threads are taken one at a time.
    void command(const std::string& line);

    // EVENT lines that end with what ("mains failed"), of every unit or of one.
    std::size_t count_events(const std::string& what) const;
    std::size_t count_events(int unit, const std::string& what) const;

    ChildProcess& process() { return *process_; }
    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::vector<int> ports_;
    std::optional<int> control_port_;
    std::mutex command_mutex_;
};

} // namespace tessivar::test
