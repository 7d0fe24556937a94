#include "support/modbus_peer.h"
#include "build_paths.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tessivar::test {
namespace {

std::filesystem::path peer_script()
{
    return std::filesystem::path(TESSIVAR_TEST_DIR) / "peers" / "modbus" / "modbus_peer.py";
}

// The log line without its leading time stamp.
std::string without_stamp(const std::string& line)
{
    const auto space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

} // namespace

PtyPair::PtyPair(const std::filesystem::path& dir, const std::string& name)
    : a_(dir / (name + "-a")), b_(dir / (name + "-b"))
{
    socat_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "socat", "-d", "-d", "pty,raw,echo=0,link=" + a_.string(), "pty,raw,echo=0,link=" + b_.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(a_) && std::filesystem::exists(b_))) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("socat did not make its pty pair: " + socat_->output());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ModbusPeer::ModbusPeer(const std::string& mode, const std::string& where, const std::string& units)
{
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kSystemPython, peer_script().string(), mode, where, "--units", units});
    const auto ready = process_->wait_for_line("READY", std::chrono::seconds(20));
    if (!ready)
        throw std::runtime_error("Modbus peer did not start: " + process_->output());
    if (mode == "tcp") {
        const auto colon = ready->rfind(':', ready->find(" units="));
        port_ = std::stoi(ready->substr(colon + 1));
    }
}

void ModbusPeer::command(const std::string& line)
{
    const std::size_t from = mark();
    process_->send(line + "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto lines = process_->lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find("OK " + line) != std::string::npos)
                return;
            // The peer's own refusal ("<time> ERR 'line': why"); pymodbus's log
            // lines ("ERROR ...", e.g. a client that hung up) are not answers.
            if (lines[i].find(" ERR '" + line + "'") != std::string::npos)
                throw std::runtime_error("Modbus peer refused '" + line + "': " + lines[i]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("Modbus peer did not confirm '" + line + "'");
}

std::size_t ModbusPeer::mark() const
{
    return process_->lines().size();
}

std::vector<std::string> ModbusPeer::requests_since(std::size_t mark) const
{
    std::vector<std::string> requests;
    const auto lines = process_->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
        const std::string line = without_stamp(lines[i]);
        if (line.starts_with("REQ "))
            requests.push_back(line);
    }
    return requests;
}

std::vector<std::string> ModbusPeer::wait_requests(std::size_t mark, std::size_t count) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto requests = requests_since(mark);
    while (requests.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        requests = requests_since(mark);
    }
    return requests;
}

} // namespace tessivar::test
