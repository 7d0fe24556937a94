// The Winsock layer of the command service: listening, accepting, the waits
// and their time-outs, a shutdown from another thread waking a waiting accept
// (which a shutdown alone does not on Windows), and the peer's account.

#include <future>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "server/socket.h"

using namespace tessivar;

namespace {

// A client end made with plain Winsock calls.
class Client {
public:
    explicit Client(int port)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(port));
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::closesocket(socket_); }
    bool connected() const { return connected_; }
    bool send(const std::string& text) const
    {
        return ::send(socket_, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
    }
    std::string receive() const
    {
        char buffer[256];
        const int n = ::recv(socket_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool connected_ = false;
};

TEST(WinsockLayer, ListensAcceptsAndCarriesBytesBothWays)
{
    int port = 0;
    const Socket listener = listen_tcp("127.0.0.1", port, 4);
    ASSERT_GT(port, 0);
    Client client(port);
    ASSERT_TRUE(client.connected());
    AcceptedConnection accepted = accept_connection(listener);
    EXPECT_TRUE(accepted.peer.is_loopback());
    EXPECT_EQ(accepted.local.port, port);

    EXPECT_FALSE(accepted.socket.wait_readable(std::chrono::milliseconds(150))) << "nothing was sent yet";
    ASSERT_TRUE(client.send("{\"cmd\": \"get_data\"}"));
    ASSERT_TRUE(accepted.socket.wait_readable(std::chrono::seconds(5)));
    char buffer[64];
    const long n = accepted.socket.receive(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(0L, n))), "{\"cmd\": \"get_data\"}");
    EXPECT_TRUE(accepted.socket.send_all("reply"));
    EXPECT_EQ(client.receive(), "reply");
}

TEST(WinsockLayer, RefusesWhatCannotBeListenedOn)
{
    int port = 0;
    EXPECT_THROW(listen_tcp("not-an-address", port, 4), std::system_error);
    int bad_port = 70000;
    EXPECT_THROW(listen_tcp("127.0.0.1", bad_port, 4), std::system_error);
    // A port in use stays with its owner.
    const Socket first = listen_tcp("127.0.0.1", port, 4);
    int same = port;
    EXPECT_THROW(listen_tcp("127.0.0.1", same, 4), std::system_error);
}

TEST(WinsockLayer, AShutdownFromAnotherThreadWakesAWaitingAccept)
{
    int port = 0;
    Socket listener = listen_tcp("127.0.0.1", port, 4);
    auto waiting = std::async(std::launch::async, [&] {
        try {
            accept_connection(listener);
            return std::string("accepted");
        } catch (const std::system_error& e) {
            return std::string(e.code().value() == EINTR ? "interrupted" : "other error");
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listener.shutdown();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "accept never woke up";
    EXPECT_EQ(waiting.get(), "interrupted");
    listener.close();
}

TEST(WinsockLayer, AShutdownEndsAWaitingReader)
{
    int port = 0;
    const Socket listener = listen_tcp("127.0.0.1", port, 4);
    Client client(port);
    AcceptedConnection accepted = accept_connection(listener);
    auto reader = std::async(std::launch::async, [&] {
        if (!accepted.socket.wait_readable(std::chrono::seconds(30)))
            return 1L;
        char buffer[16];
        return accepted.socket.receive(buffer, sizeof buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    accepted.socket.shutdown();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LE(reader.get(), 0);
}

// Our own client is our own account: a loopback peer of this account may
// change settings. Where the system cannot tell (no owner in its TCP table),
// the answer is unknown and the peer only reads.
TEST(WinsockLayer, TheLoopbackPeerOfOurOwnAccountIsUs)
{
    int port = 0;
    const Socket listener = listen_tcp("127.0.0.1", port, 4);
    Client client(port);
    const AcceptedConnection accepted = accept_connection(listener);
    const auto user = loopback_peer_user(accepted.peer, accepted.local);
    if (!user)
        GTEST_SKIP() << "the TCP table names no owning process here (wine)";
    EXPECT_EQ(*user, own_user());
    EXPECT_FALSE(loopback_peer_user(PeerAddress{accepted.peer.address, accepted.peer.port + 1}, accepted.local));
}

} // namespace
