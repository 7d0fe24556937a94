#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tessivar::test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tessivar");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes text to a file, creating its folder.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
int free_udp_port();

// The source tree's config/ folder (protocol files, language table).
std::filesystem::path source_config_dir();

// Asks condition again every 20 ms until it holds (true) or timeout has passed
// (false): for what another thread or process brings about.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace tessivar::test
