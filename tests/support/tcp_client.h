#pragma once

// A plain TCP client for driving the command service from tests.

#include <chrono>
#include <optional>
#include <string>

namespace tessivar::test {

class TcpClient {
public:
    TcpClient(const std::string& host, int port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void send_raw(const std::string& bytes);
    // Reads up to and including the next line feed; nullopt when the server
    // closed the connection (or nothing came in time).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // One request, one reply line.
    std::string request(const std::string& json);
    // True when the server has closed the connection (a read returns end of file).
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int fd_ = -1;
    std::string buffer_;
};

} // namespace tessivar::test
