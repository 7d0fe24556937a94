#pragma once

// The Modbus request/answer codec, free of any transport.
//
// Requests are built as PDUs (function code + data) and framed for the wire as
// TCP (MBAP header), RTU (unit + PDU + CRC-16) or ASCII (":" hex LRC CRLF).
// Answers go the other way: a frame is checked and unwrapped, then the PDU is
// checked against the request it answers. Every function here is pure, so the
// answer parsing can be driven without hardware (tests, fuzzers).

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar {

// A transport-level failure: time-out, lost connection, garbled or mismatched
// answer. The poll skips the task that met it.
class ModbusError : public std::runtime_error {
public:
    enum class Kind { Timeout, Connection, Garbled };
    ModbusError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

namespace modbus_fc {
inline constexpr std::uint8_t READ_COILS = 1;
inline constexpr std::uint8_t READ_DISCRETE_INPUTS = 2;
inline constexpr std::uint8_t READ_HOLDING_REGISTERS = 3;
inline constexpr std::uint8_t READ_INPUT_REGISTERS = 4;
inline constexpr std::uint8_t WRITE_SINGLE_COIL = 5;
inline constexpr std::uint8_t WRITE_SINGLE_REGISTER = 6;
inline constexpr std::uint8_t WRITE_MULTIPLE_COILS = 15;
inline constexpr std::uint8_t WRITE_MULTIPLE_REGISTERS = 16;
} // namespace modbus_fc

// Largest quantities one request may carry (Modbus application protocol limits).
inline constexpr int MAX_READ_BITS = 2000;
inline constexpr int MAX_READ_REGISTERS = 125;
inline constexpr int MAX_WRITE_BITS = 1968;
inline constexpr int MAX_WRITE_REGISTERS = 123;

struct ModbusRequest {
    std::uint8_t unit = 1;
    std::uint8_t function = 0;
    std::uint16_t address = 0;
    std::uint16_t count = 0;            // reads: registers or bits to read
    std::uint16_t value = 0;            // function 6: the word; function 5: 0xFF00 or 0
    std::vector<std::uint16_t> words;   // function 16
    std::vector<bool> bits;             // function 15

    static ModbusRequest read(std::uint8_t unit, std::uint8_t function, std::uint16_t address, std::uint16_t count);
    static ModbusRequest write_coil(std::uint8_t unit, std::uint16_t address, bool on);
    static ModbusRequest write_register(std::uint8_t unit, std::uint16_t address, std::uint16_t word);
    static ModbusRequest write_coils(std::uint8_t unit, std::uint16_t address, std::vector<bool> bits);
    static ModbusRequest write_registers(std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> words);
};

struct ModbusAnswer {
    std::optional<std::uint8_t> exception_code; // set for an exception answer
    std::vector<std::uint16_t> registers;       // functions 3 and 4: exactly the words asked for
    std::vector<bool> bits;                     // functions 1 and 2: exactly the bits asked for

    bool is_exception() const { return exception_code.has_value(); }
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The request PDU. Throws std::invalid_argument for a function this codec does
// not speak or a quantity outside the protocol limits.
Bytes encode_request_pdu(const ModbusRequest& request);

// Checks an answer PDU against its request; throws ModbusError(Garbled) when it
// does not fit (other function, wrong byte count, wrong echo).
ModbusAnswer decode_answer_pdu(const ModbusRequest& request, ByteView pdu);

// --- framing -----------------------------------------------------------------

std::uint16_t crc16(ByteView data);          // Modbus RTU CRC (poly 0xA001, init 0xFFFF)
std::uint8_t lrc8(ByteView data);            // Modbus ASCII LRC (two's complement of the sum)

struct TcpFrame {
    std::uint16_t transaction_id = 0;
    std::uint8_t unit = 0;
    Bytes pdu;
};
struct SerialFrame {
    std::uint8_t unit = 0;
    Bytes pdu;
};

Bytes frame_tcp(std::uint16_t transaction_id, std::uint8_t unit, ByteView pdu);
Bytes frame_rtu(std::uint8_t unit, ByteView pdu);
std::string frame_ascii(std::uint8_t unit, ByteView pdu);

// Unwrap one complete frame; ModbusError(Garbled) when it is not one.
TcpFrame parse_tcp_frame(ByteView adu);
SerialFrame parse_rtu_frame(ByteView adu);
SerialFrame parse_ascii_frame(std::string_view text); // ":" ... CRLF, either hex case

// A whole answer as it arrives on the wire, checked against its request
// (unit, transaction id) and decoded. These are what the clients call.
ModbusAnswer decode_tcp_answer(const ModbusRequest& request, std::uint16_t transaction_id, ByteView adu);
ModbusAnswer decode_rtu_answer(const ModbusRequest& request, ByteView adu);
ModbusAnswer decode_ascii_answer(const ModbusRequest& request, std::string_view text);

} // namespace tessivar
