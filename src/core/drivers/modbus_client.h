#pragma once

// The Modbus clients the driver talks through: one interface, three framings.
// TCP and RTU go through libmodbus (connection, timing, CRC and MBAP handling);
// ASCII is framed by us over a termios serial port. All three build their
// requests and check their answers with the same codec (modbus_codec.h).

#include <chrono>
#include <memory>
#include <string>

#include "drivers/modbus_codec.h"

namespace tessivar {

// Every request waits this long for its answer, and is never retried.
inline constexpr std::chrono::milliseconds MODBUS_RESPONSE_TIMEOUT{2000};

// Whether the serial line can run at baudrate (the standard rates termios
// has). libmodbus would quietly fall back to 9600 for any other rate, so such
// a setting is refused when the device is created.
bool is_supported_baudrate(int baudrate);

// The highest unit address the RTU framing of libmodbus accepts.
inline constexpr int MODBUS_RTU_MAX_UNIT = 247;

struct SerialSettings {
    std::string port;
    int baudrate = 9600;
    char parity = 'N';   // 'N', 'E' or 'O'
    double stopbits = 1; // 1, 1.5 or 2
    int bytesize = 8;    // 5 to 8
};

class ModbusClient {
public:
    virtual ~ModbusClient() = default;

    // Opens the connection or the port; true when it is open. Opening an open
    // client does nothing and answers true.
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    // Sends one request and waits for its answer. An exception answer is a
    // normal result; time-outs, lost connections and garbled answers throw
    // ModbusError. A client that lost its connection opens it again on the next
    // request.
    virtual ModbusAnswer transact(const ModbusRequest& request) = 0;
};

std::unique_ptr<ModbusClient> make_modbus_tcp_client(const std::string& host, int port);
std::unique_ptr<ModbusClient> make_modbus_rtu_client(const SerialSettings& settings);
std::unique_ptr<ModbusClient> make_modbus_ascii_client(const SerialSettings& settings);

} // namespace tessivar
