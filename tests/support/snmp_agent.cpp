#include "support/snmp_agent.h"
#include "build_paths.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace tessivar::test {
namespace {

std::filesystem::path peer_dir()
{
    return std::filesystem::path(TESSIVAR_TEST_DIR) / "peers" / "snmp";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

SnmpAgent::SnmpAgent()
{
    const auto& dir = dir_.path();
    std::filesystem::create_directories(dir / "persist");
    std::filesystem::copy_file(peer_dir() / "ups-pass.py", dir / "ups-pass.py");
    set_values(default_values());
    write_text(dir / "snmpd.conf", replace_all(read_text(peer_dir() / "snmpd.conf.in"), "@DIR@", dir.string()));

    // The port was free a moment ago; another program may take it first.
    std::string last_output;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_udp_port();
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", (dir / "snmpd.conf").string(), "-p",
            (dir / "snmpd.pid").string(), "-I", "-smux", "udp:127.0.0.1:" + std::to_string(port_)});
        if (process_->wait_for_line("NET-SNMP version", std::chrono::seconds(10)))
            return;
        last_output = process_->output();
        process_.reset();
    }
    throw std::runtime_error("snmpd did not start:\n" + last_output);
}

SnmpAgent::~SnmpAgent() = default;

void SnmpAgent::set_values(const std::string& lines)
{
    write_text(dir_ / "ups.values.new", lines);
    std::filesystem::rename(dir_ / "ups.values.new", dir_ / "ups.values");
}

void SnmpAgent::pause()
{
    process_->signal(SIGSTOP);
}

void SnmpAgent::resume()
{
    process_->signal(SIGCONT);
}

std::string SnmpAgent::output() const
{
    return process_ ? process_->output() : std::string();
}

std::string SnmpAgent::default_values()
{
    return read_text(peer_dir() / "ups.values");
}

} // namespace tessivar::test
