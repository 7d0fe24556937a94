#include "support/ups_simulator_process.h"
#include "build_paths.h"

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

namespace tessivar::test {

std::filesystem::path ups_simulator_program()
{
    return std::filesystem::path(TESSIVAR_BINARY_DIR) / "tools" / "ups_simulator" / "tessivar-ups-simulator";
}

UpsSimulatorProcess::UpsSimulatorProcess(std::vector<std::string> options)
{
    if (!std::filesystem::exists(ups_simulator_program()))
        throw std::runtime_error("the UPS simulator is not built: " + ups_simulator_program().string());
    std::vector<std::string> argv = {ups_simulator_program().string(), "--protocols",
                                     (source_config_dir() / "protocol_modbus.json").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(argv);
    if (!process_->wait_for_line("READY"))
        throw std::runtime_error("simulator did not start: " + process_->output());
    static const std::regex listen_tcp(R"(^LISTEN tcp [0-9.]+:([0-9]+))");
    static const std::regex listen_control(R"(^LISTEN control [0-9.]+:([0-9]+))");
    for (const auto& line : process_->lines()) {
        std::smatch m;
        if (std::regex_search(line, m, listen_tcp))
            ports_.push_back(std::stoi(m[1]));
        else if (std::regex_search(line, m, listen_control))
            control_port_ = std::stoi(m[1]);
    }
}

void UpsSimulatorProcess::command(const std::string& line)
{
    std::lock_guard lock(command_mutex_);
    const std::size_t from = process_->lines().size();
    process_->send(line + "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto lines = process_->lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i] == "OK " + line)
                return;
            if (lines[i].starts_with("ERR " + line))
                throw std::runtime_error(lines[i]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("simulator did not confirm " + line);
}

std::size_t UpsSimulatorProcess::count_events(const std::string& what) const
{
    std::size_t n = 0;
    for (const auto& line : process_->lines()) {
        if (line.starts_with("EVENT ") && line.ends_with(" " + what))
            ++n;
    }
    return n;
}

std::size_t UpsSimulatorProcess::count_events(int unit, const std::string& what) const
{
    return count_events("unit=" + std::to_string(unit) + " " + what);
}

} // namespace tessivar::test
