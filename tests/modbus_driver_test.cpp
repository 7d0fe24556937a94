// The Modbus driver against a real server: pymodbus over TCP on loopback, and
// over socat pty pairs with RTU and ASCII framing. The server logs every request
// it receives, so the tests check what went over the wire, not just what came back.

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/device_data.h"
#include "drivers/driver.h"
#include "drivers/modbus_driver.h"
#include "support/modbus_peer.h"
#include "support/test_env.h"

using namespace tessivar;
using namespace tessivar::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// devId is added only when given. Without it the unit address is 1, as
// UnitAddressIsDevIdWhenGivenElseOne shows.
Json tcp_config(int port, std::optional<int> dev_id = std::nullopt)
{
    Json config = {{"mode", "TCP"}, {"host", "127.0.0.1"}, {"port", port}};
    if (dev_id)
        config["devId"] = *dev_id;
    return config;
}

// Every serial test runs at 19200 baud with 8 data bits, no parity and one stop bit. The mode is
// passed as given, "rtu" or "ascii".
Json serial_config(const std::string& mode, const std::filesystem::path& port, int dev_id)
{
    return {{"mode", mode},        {"port", port.string()}, {"baudrate", 19200}, {"devId", dev_id},
            {"parity", "N"},       {"stopbits", 1},         {"bytesize", 8}};
}

// Every read function and every decode case of one table.
const char* const kReadTable = R"({
    "coil":  {"rFunc": 1, "rAddr": 3, "bytes": 1},
    "input": {"rFunc": 2, "rAddr": 2, "bytes": 1},
    "a":   {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15},
    "b":   {"rFunc": 3, "rAddr": 1, "sbit": 4, "ebit": 7},
    "c":   {"rFunc": 3, "rAddr": 5, "bytes": 4, "type": "int32_b", "sbit": 0, "ebit": 31},
    "d":   {"rFunc": 3, "rAddr": 30, "type": "int16_b", "sbit": 0, "ebit": 15},
    "e":   {"rFunc": 4, "rAddr": 0, "bytes": 4, "type": "float_b"},
    "f":   {"rFunc": 4, "rAddr": 2, "type": "int16_b", "sbit": 0, "ebit": 7},
    "g":   {"rFunc": 4, "rAddr": 3, "coff": 0.1, "sbit": 0, "ebit": 15},
    "h":   {"rFunc": 4, "rAddr": 4, "map": "2:1;4:2", "sbit": 0, "ebit": 15},
    "u":   {"rFunc": 4, "rAddr": 5, "bytes": 4, "type": "uint32_b", "sbit": 0, "ebit": 31}
})";

// Each set command gives a unit, an area (co, di, hr or ir), a start address and the values from
// there on. The words are chosen to match kReadTable. 4660 is 0x1234, whose bits 4 to 7 give b =
// 3. 65535, 65534 at address 5 give c = -2. 16712, 0 is 0x4148 0x0000 (12.5) for e. 4 maps to 2
// for h. 1, 2 give u = 65538. Register 0 holds 100 plus the unit, so units sharing a line can be
// told apart.
void load_read_values(ModbusPeer& peer, int unit)
{
    const std::string u = std::to_string(unit);
    peer.command("set " + u + " co 3 1");
    peer.command("set " + u + " di 2 1");
    peer.command("set " + u + " hr 0 " + std::to_string(100 + unit) + " 4660 0 0 0 65535 65534");
    peer.command("set " + u + " hr 30 65535");
    peer.command("set " + u + " ir 0 16712 0 255 2301 4 1 2");
}

// e reads as 12 from 12.5, and g as 230.1 from 2301 × 0.1.
void expect_read_values(const DeviceData& data, int unit)
{
    EXPECT_EQ(data.get("coil"), Json(1));
    EXPECT_EQ(data.get("input"), Json(1));
    EXPECT_EQ(data.get("a"), Json(100 + unit));
    EXPECT_EQ(data.get("b"), Json(3));
    EXPECT_EQ(data.get("c"), Json(-2));
    EXPECT_EQ(data.get("d"), Json(-1));
    EXPECT_EQ(data.get("e"), Json(12));
    EXPECT_EQ(data.get("f"), Json(255));
    EXPECT_EQ(data.get("g"), Json(230.1));
    EXPECT_EQ(data.get("h"), Json(2));
    EXPECT_EQ(data.get("u"), Json(65538));
}

// kReadTable groups into exactly these five requests, ordered by function, then by address.
// Holding registers 0 to 6 carry a, b and c (c at 5 and 6). d at 30 is too far to join. Input
// registers 0 to 6 carry e, f, g, h and u. Unit 1 is fixed here, so the list fits only unit-1
// drivers.
const std::vector<std::string> kReadRequests = {
    "REQ unit=1 fc=1 addr=3 count=1",  "REQ unit=1 fc=2 addr=2 count=1", "REQ unit=1 fc=3 addr=0 count=7",
    "REQ unit=1 fc=3 addr=30 count=1", "REQ unit=1 fc=4 addr=0 count=7",
};

// Writable variables of every write function, and two that cannot be written.
const char* const kWriteTable = R"({
    "w16":  {"rFunc": 3, "rAddr": 20, "type": "uint16_b", "sbit": 0, "ebit": 15, "coff": 0.1, "wFunc": 16, "wAddr": 20},
    "w32":  {"rFunc": 3, "rAddr": 21, "bytes": 4, "type": "uint32_b", "sbit": 0, "ebit": 31, "wFunc": 16, "wAddr": 21},
    "wfl":  {"rFunc": 3, "rAddr": 23, "bytes": 4, "type": "float_b", "wFunc": 16, "wAddr": 23},
    "ctrl": {"rFunc": 3, "rAddr": 25, "sbit": 0, "ebit": 15},
    "mode": {"rFunc": 3, "rAddr": 25, "sbit": 4, "ebit": 7, "wFunc": 6, "wAddr": 25, "name": "ctrl"},
    "far":  {"rFunc": 3, "rAddr": 26, "sbit": 0, "ebit": 15, "wFunc": 6, "wAddr": 500},
    "nowr": {"rFunc": 3, "rAddr": 27, "sbit": 0, "ebit": 15, "wFunc": 6},
    "mute": {"rFunc": 1, "rAddr": 0, "bytes": 1, "wFunc": 5, "wAddr": 0},
    "test": {"rFunc": 1, "rAddr": 1, "bytes": 1, "wFunc": 15, "wAddr": 1}
})";

// Keeps only the peer's log lines that contain " values="; in these tests those are the write
// requests.
std::vector<std::string> writes_only(const std::vector<std::string>& requests)
{
    std::vector<std::string> writes;
    for (const auto& r : requests) {
        if (r.find(" values=") != std::string::npos)
            writes.push_back(r);
    }
    return writes;
}

// Queues one write of every kind, syncs, and checks what the server received.
void check_writes(ModbusDriver& driver, DeviceData& data, ModbusPeer& peer, int unit)
{
    const std::string u = std::to_string(unit);
    peer.command("set " + u + " hr 25 241"); // 0x00F1: the bit field 4..7 is 0xF
    // A read pass comes first, so "ctrl" holds 241 and the function-6 write to "mode" starts from
    // that value.
    ASSERT_TRUE(driver.sync_data());
    ASSERT_EQ(data.get("ctrl"), Json(241));
    // The writes are queued in this order. "far" targets register 500, past the peer's registers.
    // "nowr" has no wAddr, so the store accepts it but no request goes out for it.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"w16", 23.45}, {"far", 1}, {"nowr", 5}, {"w32", 65538}, {"wfl", -1.5}, {"mode", 10}, {"mute", 1},
             {"test", "1"}})
        ASSERT_TRUE(data.write_data(key, value)) << key;
    // Only requests logged from this mark on are counted.
    const std::size_t mark = peer.mark();
    ASSERT_TRUE(driver.sync_data());
    // Nine requests are expected: the seven writes plus the pass's two reads (holding registers 20
    // to 27 and coils 0 to 1). The reads are then filtered out.
    const auto writes = writes_only(peer.wait_requests(mark, 9));
    // Traced values: 23.45 / 0.1 gives 234. -1.5 as a float has high word 0xBFC0 (49088) and low
    // word 0. 10 in bits 4 to 7 of 241 (0xF1) gives 161 (0xA1). The refused "far" write does not
    // stop the writes queued after it.
    EXPECT_THAT(writes, ElementsAre("REQ unit=" + u + " fc=16 addr=20 count=1 values=234",
                                    "REQ unit=" + u + " fc=6 addr=500 count=1 values=1", // exception answer, ignored
                                    "REQ unit=" + u + " fc=16 addr=21 count=2 values=1,2",
                                    "REQ unit=" + u + " fc=16 addr=23 count=2 values=49088,0",
                                    "REQ unit=" + u + " fc=6 addr=25 count=1 values=161",
                                    "REQ unit=" + u + " fc=5 addr=0 count=1 values=1",
                                    "REQ unit=" + u + " fc=15 addr=1 count=1 values=1"));
    // The queue is empty, including the dropped "nowr".
    EXPECT_FALSE(data.is_need_write());
    // The pass read the new contents back.
    EXPECT_EQ(data.get("w16"), Json(23.4));
    EXPECT_EQ(data.get("w32"), Json(65538));
    EXPECT_EQ(data.get("wfl"), Json(-1));
    EXPECT_EQ(data.get("mode"), Json(10));
    EXPECT_EQ(data.get("ctrl"), Json(161));
    EXPECT_EQ(data.get("mute"), Json(1));
    EXPECT_EQ(data.get("test"), Json(1));
}

// Times one call in seconds on the steady clock, which wall-clock changes do not affect.
template <typename F>
double seconds_of(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// The mark is taken after connect, so the log holds only this pass's requests. The match is exact
// in grouping, order and counts.
TEST(ModbusTcp, ReadsEveryFunctionInGroupedRequestsAndDecodes)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    load_read_values(peer, 1);
    DeviceData data;
    ModbusDriver driver(tcp_config(peer.port()), Json::parse(kReadTable), data);
    ASSERT_TRUE(driver.connect());
    const std::size_t mark = peer.mark();
    ASSERT_TRUE(driver.sync_data());
    EXPECT_EQ(peer.wait_requests(mark, kReadRequests.size()), kReadRequests);
    expect_read_values(data, 1);
}

// The peer serves units 1, 7 and 250. With no devId the driver reads unit 1 (value 11). Unit 250
// works over TCP, although RTU validation refuses it.
TEST(ModbusTcp, UnitAddressIsDevIdWhenGivenElseOne)
{
    ModbusPeer peer("tcp", "127.0.0.1:0", "1,7,250");
    peer.command("set 1 hr 0 11");
    peer.command("set 7 hr 0 77");
    peer.command("set 250 hr 0 250");
    const Json table = Json::parse(R"({"v": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15}})");
    // 248-254 are reserved on a serial line, but gateways behind TCP use them.
    for (const auto& [dev_id, expected] :
         std::vector<std::pair<std::optional<int>, int>>{{std::nullopt, 11}, {7, 77}, {250, 250}}) {
        DeviceData data;
        ModbusDriver driver(tcp_config(peer.port(), dev_id), table, data);
        ASSERT_TRUE(driver.connect());
        ASSERT_TRUE(driver.sync_data());
        EXPECT_EQ(data.get("v"), Json(expected));
    }
}

TEST(ModbusTcp, WritesCarryTheWordsTheTableAsksFor)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    DeviceData data;
    ModbusDriver driver(tcp_config(peer.port()), Json::parse(kWriteTable), data);
    ASSERT_TRUE(driver.connect());
    check_writes(driver, data, peer, 1);
}

// "beyond" spans registers 199 and 200. Its exception answer leaves the preset 77 in place, while
// "ok" is read and the pass succeeds. A second driver whose only task gets an exception answer
// reports a failed pass.
TEST(ModbusTcp, ExceptionAnswerLeavesThatTaskUnchanged)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    peer.command("set 1 hr 0 5");
    DeviceData data;
    // "beyond" lies past the server's 200 registers: its request gets an exception answer.
    ModbusDriver driver(tcp_config(peer.port()),
                        Json::parse(R"({"ok": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15},
                                        "beyond": {"rFunc": 3, "rAddr": 199, "bytes": 4, "type": "uint32_b", "sbit": 0, "ebit": 31}})"),
                        data);
    data.set("beyond", 77);
    ASSERT_TRUE(driver.connect());
    EXPECT_TRUE(driver.sync_data());
    EXPECT_EQ(data.get("ok"), Json(5));
    EXPECT_EQ(data.get("beyond"), Json(77));

    DeviceData only_data;
    ModbusDriver only_exceptions(tcp_config(peer.port()),
                                 Json::parse(R"({"beyond": {"rFunc": 4, "rAddr": 250, "sbit": 0, "ebit": 15}})"), only_data);
    ASSERT_TRUE(only_exceptions.connect());
    EXPECT_FALSE(only_exceptions.sync_data());
}

TEST(ModbusTcp, AVariableTooLargeForOneReadSkipsOnlyItsTask)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    peer.command("set 1 hr 0 5");
    peer.command("set 1 ir 0 6");
    // "huge" spans 126 registers, one more than a read may ask for; no request
    // can carry it, and the tasks before and after it are read all the same.
    for (const char* const kind : {"hr", "coil"}) {
        // 252 bytes is 126 registers, and 2001 coils pass the 2000-bit read limit. Both kinds must
        // leave "huge" at its preset 77.
        const std::string huge = std::string(kind) == "hr"
                                     ? R"({"rFunc": 3, "rAddr": 10, "bytes": 252, "sbit": 0, "ebit": 15})"
                                     : R"({"rFunc": 1, "rAddr": 0, "bytes": 2001})";
        DeviceData data;
        data.set("huge", 77);
        ModbusDriver driver(tcp_config(peer.port()),
                            Json::parse(R"({"before": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15}, "huge": )" + huge
                                        + R"(, "after": {"rFunc": 4, "rAddr": 0, "sbit": 0, "ebit": 15}})"),
                            data);
        ASSERT_TRUE(driver.connect());
        EXPECT_TRUE(driver.sync_data()) << kind;
        EXPECT_EQ(data.get("before"), Json(5)) << kind;
        EXPECT_EQ(data.get("after"), Json(6)) << kind;
        EXPECT_EQ(data.get("huge"), Json(77)) << kind;
    }
}

TEST(ModbusTcp, SilentOrLateUnitSkipsTheTaskAndTheNextPassIsNotOneAnswerBehind)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    peer.command("set 1 hr 0 111");
    DeviceData data;
    ModbusDriver driver(tcp_config(peer.port()), Json::parse(R"({"v": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15}})"),
                        data);
    ASSERT_TRUE(driver.connect());
    ASSERT_TRUE(driver.sync_data());

    // The muted peer never answers, so the pass fails after its time-out. The bounds put that
    // time-out between 1.9 and 5 s, and the value read before stays.
    peer.command("mute 1");
    peer.command("set 1 hr 0 222");
    bool ok = true;
    const double silent = seconds_of([&] { ok = driver.sync_data(); });
    EXPECT_FALSE(ok);
    EXPECT_GE(silent, 1.9);
    EXPECT_LT(silent, 5.0);
    EXPECT_EQ(data.get("v"), Json(111));

    // An answer 2.5 s late arrives after the time-out; the next pass must not take it.
    peer.command("unmute 1");
    // The 2.5 s delay outlasts the time-out. The 700 ms sleep lets the stale answer, carrying 222,
    // arrive before the next pass. That pass must match only its own answer and read 333.
    peer.command("delay 1 2.5");
    EXPECT_FALSE(driver.sync_data());
    peer.command("delay 1 0");
    peer.command("set 1 hr 0 333");
    std::this_thread::sleep_for(std::chrono::milliseconds(700)); // the late answer is on its way
    EXPECT_TRUE(driver.sync_data());
    EXPECT_EQ(data.get("v"), Json(333));
}

TEST(ModbusTcp, GarbledAnswerSkipsItsTaskAndTheConnectionRecovers)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    peer.command("set 1 hr 0 1");
    peer.command("set 1 ir 0 2");
    DeviceData data;
    ModbusDriver driver(tcp_config(peer.port()),
                        Json::parse(R"({"h": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15},
                                        "i": {"rFunc": 4, "rAddr": 0, "sbit": 0, "ebit": 15}})"),
                        data);
    ASSERT_TRUE(driver.connect());
    ASSERT_TRUE(driver.sync_data());
    peer.command("set 1 hr 0 10");
    peer.command("set 1 ir 0 20");
    peer.command("corrupt 1 1"); // the next answer carries a wrong transaction id
    // The pass still succeeds: h's answer is refused and i is read.
    EXPECT_TRUE(driver.sync_data());
    EXPECT_EQ(data.get("h"), Json(1)); // its answer was refused
    EXPECT_EQ(data.get("i"), Json(20));
    // The next pass, on the same connection, reads h again.
    EXPECT_TRUE(driver.sync_data());
    EXPECT_EQ(data.get("h"), Json(10));
}

TEST(ModbusTcp, DroppedConnectionFailsThePassAndTheDriverReconnects)
{
    auto peer = std::make_unique<ModbusPeer>("tcp", "127.0.0.1:0");
    const int port = peer->port();
    peer->command("set 1 hr 0 1");
    DeviceData data;
    ModbusDriver driver(tcp_config(port), Json::parse(R"({"v": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15}})"), data);
    ASSERT_TRUE(driver.connect());
    ASSERT_TRUE(driver.sync_data());
    peer.reset(); // killed: the connection drops
    EXPECT_FALSE(driver.sync_data());
    EXPECT_FALSE(driver.sync_data());
    EXPECT_EQ(data.get("v"), Json(1));

    peer = std::make_unique<ModbusPeer>("tcp", "127.0.0.1:" + std::to_string(port));
    peer->command("set 1 hr 0 2");
    // A new peer on the same port is reached by sync_data alone, without a call to connect().
    EXPECT_TRUE(driver.sync_data());
    EXPECT_EQ(data.get("v"), Json(2));
    // disconnect and connect again, as the device manager does for an offline device
    driver.disconnect();
    // After an explicit disconnect() a pass fails, and connect() restores service.
    EXPECT_FALSE(driver.sync_data());
    ASSERT_TRUE(driver.connect());
    EXPECT_TRUE(driver.sync_data());
}

// With the peer muted, the first write (w16) times out. The pass fails, nothing else is sent in
// the next 200 ms, and w32, not w16, heads the queue afterwards.
TEST(ModbusTcp, FailedWriteEndsThePassAndKeepsTheRestQueued)
{
    auto peer = std::make_unique<ModbusPeer>("tcp", "127.0.0.1:0");
    DeviceData data;
    ModbusDriver driver(tcp_config(peer->port()), Json::parse(kWriteTable), data);
    ASSERT_TRUE(driver.connect());
    ASSERT_TRUE(driver.sync_data());
    peer->command("mute 1");
    ASSERT_TRUE(data.write_data("w16", 1));
    ASSERT_TRUE(data.write_data("w32", 2));
    const std::size_t mark = peer->mark();
    EXPECT_FALSE(driver.sync_data());
    peer->wait_requests(mark, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(peer->requests_since(mark).size(), 1u) << "no reads after a failed write";
    EXPECT_TRUE(data.is_need_write());
    EXPECT_EQ(data.get_need_write_data()->first, "w32");
}

// The peer holds 7, 8, 9 in holding registers 0 to 2. Each "bad" entry is broken differently: no
// bit numbers; a 32-bit type over one register (bytes defaults to 2); rFunc as a string; rAddr as
// a string. Every pass fails, yet "good" is still read and "bad" keeps its preset 5.
TEST(ModbusTcp, BrokenTableFailsThePassWithoutLosingValues)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    peer.command("set 1 hr 0 7 8 9");
    const char* const good = R"("good": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15})";
    for (const std::string broken : {R"("bad": {"rFunc": 3, "rAddr": 1})",
                                     R"("bad": {"rFunc": 3, "rAddr": 2, "type": "uint32_b", "sbit": 0, "ebit": 31})",
                                     R"("bad": {"rFunc": "3", "rAddr": 1, "sbit": 0, "ebit": 15})",
                                     R"("bad": {"rFunc": 3, "rAddr": "one", "sbit": 0, "ebit": 15})"}) {
        DeviceData data;
        data.set("bad", 5);
        ModbusDriver driver(tcp_config(peer.port()), Json::parse("{" + std::string(good) + ", " + broken + "}"), data);
        ASSERT_TRUE(driver.connect());
        EXPECT_FALSE(driver.sync_data()) << broken;
        EXPECT_EQ(data.get("good"), Json(7)) << broken;
        EXPECT_EQ(data.get("bad"), Json(5)) << broken;
    }
}

// The driver name is matched without regard to case.
TEST(ModbusTcp, FactoryCreatesTheDriverWhateverTheCase)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    peer.command("set 1 hr 0 42");
    DeviceData data;
    auto driver = Driver::create_driver("MoDbUs", tcp_config(peer.port()),
                                        Json::parse(R"({"v": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15}})"), data);
    ASSERT_NE(dynamic_cast<ModbusDriver*>(driver.get()), nullptr);
    ASSERT_TRUE(driver->connect());
    EXPECT_TRUE(driver->sync_data());
    EXPECT_EQ(data.get("v"), Json(42));
}

// free_tcp_port gives a port to which connect fails. A pass made without a connection fails too.
TEST(ModbusTcp, NothingListeningMeansNoConnection)
{
    DeviceData data;
    ModbusDriver driver(tcp_config(free_tcp_port()), Json::parse(kReadTable), data);
    EXPECT_FALSE(driver.connect());
    EXPECT_FALSE(driver.sync_data());
}

// The parameter is the framing, "rtu" or "ascii", used as the mode of both the peer and the
// driver. The temp dir holds the pty paths and the nonexistent port path.
class ModbusSerial : public ::testing::TestWithParam<const char*> {
protected:
    TempDir dir{"modbus-serial"};
};

TEST_P(ModbusSerial, ReadsAndWritesOverAPtyLine)
{
    // The peer serves the server end of the pty pair, and the drivers open the client end.
    PtyPair line(dir.path());
    ModbusPeer peer(GetParam(), line.server_end().string());
    load_read_values(peer, 1);
    {
        DeviceData data;
        ModbusDriver driver(serial_config(GetParam(), line.client_end(), 1), Json::parse(kReadTable), data);
        ASSERT_TRUE(driver.connect());
        const std::size_t mark = peer.mark();
        ASSERT_TRUE(driver.sync_data());
        // Serial framing must send the same five requests as TCP does.
        EXPECT_EQ(peer.wait_requests(mark, kReadRequests.size()), kReadRequests);
        expect_read_values(data, 1);
    }
    DeviceData data;
    ModbusDriver driver(serial_config(GetParam(), line.client_end(), 1), Json::parse(kWriteTable), data);
    ASSERT_TRUE(driver.connect());
    check_writes(driver, data, peer, 1);
}

// The second driver names another baud rate and a port padded with spaces. It still counts as a
// reference to the same trimmed path.
TEST_P(ModbusSerial, TwoUnitsShareOnePortWithoutInterleaving)
{
    PtyPair line(dir.path());
    ModbusPeer peer(GetParam(), line.server_end().string());
    load_read_values(peer, 1);
    load_read_values(peer, 2);
    const std::string port = line.client_end().string();
    // The second device's own line settings do not matter: it joins the first one's client.
    Json second = serial_config(GetParam(), line.client_end(), 2);
    second["baudrate"] = 1200;
    second["port"] = "  " + port + " ";

    auto data1 = std::make_unique<DeviceData>();
    auto data2 = std::make_unique<DeviceData>();
    auto unit1 = std::make_unique<ModbusDriver>(serial_config(GetParam(), line.client_end(), 1), Json::parse(kReadTable), *data1);
    // The pool count rises at construction, before connect() is called.
    EXPECT_EQ(ModbusDriver::serial_pool_references(port), 1);
    auto unit2 = std::make_unique<ModbusDriver>(second, Json::parse(kReadTable), *data2);
    EXPECT_EQ(ModbusDriver::serial_pool_references(port), 2);
    ASSERT_TRUE(unit1->connect());
    ASSERT_TRUE(unit2->connect());

    // Both poll at once from two threads, as two pool workers would.
    std::atomic<int> failures{0};
    // Each thread runs eight passes at the same time as the other. Frames mixed between the two
    // units would show up as failed passes or as wrong values.
    const auto poll = [&](ModbusDriver& driver) {
        for (int i = 0; i < 8; ++i) {
            if (!driver.sync_data())
                ++failures;
        }
    };
    std::thread t1(poll, std::ref(*unit1));
    std::thread t2(poll, std::ref(*unit2));
    t1.join();
    t2.join();
    EXPECT_EQ(failures, 0);
    // Each unit's data must hold its own register-0 value, 101 or 102.
    expect_read_values(*data1, 1);
    expect_read_values(*data2, 2);

    // Disconnecting one leaves the line open for the other.
    unit1->disconnect();
    EXPECT_TRUE(unit2->sync_data());
    // Destroying a driver, not disconnecting it, drops its pool reference.
    unit1.reset();
    EXPECT_EQ(ModbusDriver::serial_pool_references(port), 1);
    EXPECT_TRUE(unit2->sync_data());
    unit2.reset();
    // Once the last reference is gone, the count is 0.
    EXPECT_EQ(ModbusDriver::serial_pool_references(port), 0);
}

TEST_P(ModbusSerial, SilentUnitOnTheLineDoesNotSpoilTheNextOne)
{
    PtyPair line(dir.path());
    ModbusPeer peer(GetParam(), line.server_end().string());
    peer.command("set 1 hr 0 1");
    peer.command("set 2 hr 0 2");
    const Json table = Json::parse(R"({"v": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15}})");
    DeviceData data1;
    DeviceData data2;
    ModbusDriver unit1(serial_config(GetParam(), line.client_end(), 1), table, data1);
    ModbusDriver unit2(serial_config(GetParam(), line.client_end(), 2), table, data2);
    ASSERT_TRUE(unit1.connect());
    ASSERT_TRUE(unit2.connect());
    // Unit 2's late answer must not be taken by unit 1's pass, which still reads its own value 1.
    peer.command("delay 2 2.3"); // unit 2 answers after its time-out
    EXPECT_FALSE(unit2.sync_data());
    EXPECT_TRUE(unit1.sync_data());
    EXPECT_EQ(data1.get("v"), Json(1));
    peer.command("delay 2 0");
    EXPECT_TRUE(unit2.sync_data());
    EXPECT_EQ(data2.get("v"), Json(2));
}

// A corrupted frame skips only its own task: h stays unset, i reads 2, and the next pass reads h.
TEST_P(ModbusSerial, CorruptedFrameSkipsItsTask)
{
    PtyPair line(dir.path());
    ModbusPeer peer(GetParam(), line.server_end().string());
    peer.command("set 1 hr 0 1");
    peer.command("set 1 ir 0 2");
    DeviceData data;
    ModbusDriver driver(serial_config(GetParam(), line.client_end(), 1),
                        Json::parse(R"({"h": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15},
                                        "i": {"rFunc": 4, "rAddr": 0, "sbit": 0, "ebit": 15}})"),
                        data);
    ASSERT_TRUE(driver.connect());
    peer.command("corrupt 1 1"); // bad CRC or LRC on the next answer
    EXPECT_TRUE(driver.sync_data());
    // data.get gives a value that tests false for a variable that was never set.
    EXPECT_FALSE(data.get("h"));
    EXPECT_EQ(data.get("i"), Json(2));
    EXPECT_TRUE(driver.sync_data());
    EXPECT_EQ(data.get("h"), Json(1));
}

// The port path does not exist, so both connect() and the pass fail.
TEST_P(ModbusSerial, MissingPortMeansNoConnection)
{
    DeviceData data;
    ModbusDriver driver(serial_config(GetParam(), dir / "no-such-port", 1), Json::parse(kReadTable), data);
    EXPECT_FALSE(driver.connect());
    EXPECT_FALSE(driver.sync_data());
}

// The name generator turns each parameter into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Framing, ModbusSerial, ::testing::Values("rtu", "ascii"),
                         [](const auto& info) { return std::string(info.param); });

// check_modbus_write throws std::invalid_argument for a value the variable cannot take. w16 is 16
// bits at coff 0.1, so 6553.5 (65535 × 0.1) passes and 6553.6 fails. w32 takes up to 4294967295,
// and a float cannot hold 1e39. The 4-bit field of mode takes 0 to 15. A coil takes true or 1, but
// not 2. Entries without wAddr or wFunc, and ids not in the table, are refused.
TEST(ModbusWrites, ValuesAreCheckedAgainstTheVariableBeforeQueueing)
{
    const Json table = Json::parse(kWriteTable);
    struct Case {
        const char* vid;
        Json value;
        bool accepted;
    };
    const Case cases[] = {
        {"w16", 6553.5, true},   {"w16", 0, true},       {"w16", "23.4", true},  {"w16", -1, false},
        {"w16", 6553.6, false},  {"w16", "x", false},    {"w16", Json::array(), false},
        {"w16", Json::parse(std::string(300, '9')), false},
        {"w32", 4294967295LL, true}, {"w32", 4294967296LL, false},
        {"wfl", -1.5, true},     {"wfl", 1e39, false},
        {"far", 65535, true},    {"far", 70000, false},
        {"mode", 15, true},      {"mode", 16, false},    {"mode", -1, false},
        {"mute", true, true},    {"mute", 1, true},      {"mute", 2, false},
        {"test", "1", true},     {"nowr", 1, false},     {"ctrl", 1, false},      {"none", 1, false},
    };
    for (const Case& c : cases) {
        // An id missing from the table is checked against a null entry.
        const Json entry = table.contains(c.vid) ? table[c.vid] : Json();
        if (c.accepted)
            EXPECT_NO_THROW(check_modbus_write(entry, c.value)) << c.vid << " " << c.value;
        else
            EXPECT_THROW(check_modbus_write(entry, c.value), std::invalid_argument) << c.vid << " " << c.value;
    }
}

TEST(ModbusTcp, AWriteThatCannotBeMadeCostsOnlyItself)
{
    ModbusPeer peer("tcp", "127.0.0.1:0");
    DeviceData data;
    ModbusDriver driver(tcp_config(peer.port()), Json::parse(kWriteTable), data);
    ASSERT_TRUE(driver.connect());
    ASSERT_TRUE(driver.sync_data());
    // Queued behind the check (as a client of an older build could have): the
    // poll goes on and the write after it is made.
    ASSERT_TRUE(data.write_data("w16", "x"));
    // write_data queued "x" without the check. The pass still succeeds, "x" produces no request,
    // and w32's request carries 0 and 7, 7 being the low word.
    ASSERT_TRUE(data.write_data("w32", 7));
    const std::size_t mark = peer.mark();
    EXPECT_TRUE(driver.sync_data());
    peer.wait_requests(mark, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(writes_only(peer.requests_since(mark)), ElementsAre("REQ unit=1 fc=16 addr=21 count=2 values=0,7"));
    EXPECT_FALSE(data.is_need_write());
}
