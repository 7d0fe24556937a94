/*
 * Builds Modbus request PDUs from ModbusRequest values, wraps them for the wire as TCP, RTU or
 * ASCII frames, and checks and unwraps the answers. An answer passes through a decode_*_answer
 * function in three steps. The matching parse_*_frame checks length and header or checksum and
 * strips the framing. The unit, and for TCP the transaction id, is then compared with the request.
 * Last, decode_answer_pdu checks the PDU against the request's function and quantities. Every
 * answer fault throws ModbusError of kind Garbled, a request the codec cannot build throws
 * std::invalid_argument, and no state is kept between calls.
 */
#include "drivers/modbus_codec.h"

namespace tessivar {
namespace {

// Appends high byte first, the order of every 16-bit Modbus field except the RTU CRC; 0x1234
// becomes 0x12, 0x34.
void put16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Reads the big-endian word at at and at + 1; the caller must have checked that both bytes exist,
// since span indexing does no bounds check.
std::uint16_t get16(ByteView data, std::size_t at)
{
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

// All answer checks end here, so a bad answer is always Kind::Garbled and a client can tell it
// from a time-out or a lost line.
[[noreturn]] void garbled(const std::string& what)
{
    throw ModbusError(ModbusError::Kind::Garbled, "garbled answer: " + what);
}

// Relies on function codes 1 to 4 being exactly the four read functions.
bool is_read(std::uint8_t function)
{
    return function >= modbus_fc::READ_COILS && function <= modbus_fc::READ_INPUT_REGISTERS;
}

bool reads_bits(std::uint8_t function)
{
    return function == modbus_fc::READ_COILS || function == modbus_fc::READ_DISCRETE_INPUTS;
}

// Accepts both hex cases; -1 lets parse_ascii_frame reject any other character.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Quantities are not checked here but in encode_request_pdu; value, words and bits stay empty.
ModbusRequest ModbusRequest::read(std::uint8_t unit, std::uint8_t function, std::uint16_t address, std::uint16_t count)
{
    ModbusRequest r;
    r.unit = unit;
    r.function = function;
    r.address = address;
    r.count = count;
    return r;
}

// 0xFF00 and 0x0000 are the only two values function 5 accepts.
ModbusRequest ModbusRequest::write_coil(std::uint8_t unit, std::uint16_t address, bool on)
{
    ModbusRequest r;
    r.unit = unit;
    r.function = modbus_fc::WRITE_SINGLE_COIL;
    r.address = address;
    r.value = on ? 0xFF00 : 0x0000;
    return r;
}

ModbusRequest ModbusRequest::write_register(std::uint8_t unit, std::uint16_t address, std::uint16_t word)
{
    ModbusRequest r;
    r.unit = unit;
    r.function = modbus_fc::WRITE_SINGLE_REGISTER;
    r.address = address;
    r.value = word;
    return r;
}

// count is bits.size() cut to 16 bits; encoding and answer checking use bits.size() itself.
ModbusRequest ModbusRequest::write_coils(std::uint8_t unit, std::uint16_t address, std::vector<bool> bits)
{
    ModbusRequest r;
    r.unit = unit;
    r.function = modbus_fc::WRITE_MULTIPLE_COILS;
    r.address = address;
    r.count = static_cast<std::uint16_t>(bits.size());
    r.bits = std::move(bits);
    return r;
}

ModbusRequest ModbusRequest::write_registers(std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> words)
{
    ModbusRequest r;
    r.unit = unit;
    r.function = modbus_fc::WRITE_MULTIPLE_REGISTERS;
    r.address = address;
    r.count = static_cast<std::uint16_t>(words.size());
    r.words = std::move(words);
    return r;
}

// Every PDU starts with the function and the start address; what follows depends on the function,
// and an unknown function throws, so no partial PDU is returned.
Bytes encode_request_pdu(const ModbusRequest& request)
{
    Bytes pdu{request.function};
    put16(pdu, request.address);
    switch (request.function) {
    case modbus_fc::READ_COILS:
    case modbus_fc::READ_DISCRETE_INPUTS:
        if (request.count < 1 || request.count > MAX_READ_BITS)
            throw std::invalid_argument("bit count out of range");
        put16(pdu, request.count);
        break;
    case modbus_fc::READ_HOLDING_REGISTERS:
    case modbus_fc::READ_INPUT_REGISTERS:
        if (request.count < 1 || request.count > MAX_READ_REGISTERS)
            throw std::invalid_argument("register count out of range");
        put16(pdu, request.count);
        break;
    case modbus_fc::WRITE_SINGLE_COIL:
    case modbus_fc::WRITE_SINGLE_REGISTER:
        put16(pdu, request.value);
        break;
    case modbus_fc::WRITE_MULTIPLE_COILS: {
        const std::size_t n = request.bits.size();
        if (n < 1 || n > MAX_WRITE_BITS)
            throw std::invalid_argument("coil count out of range");
        put16(pdu, static_cast<std::uint16_t>(n));
        // The byte count rounds up: 10 coils need (10 + 7) / 8 = 2 bytes.
        pdu.push_back(static_cast<std::uint8_t>((n + 7) / 8));
        for (std::size_t byte = 0; byte < (n + 7) / 8; ++byte) {
            std::uint8_t packed = 0;
            // Coils are packed low bit first: item 0 is bit 0 of the first byte, and of 10 coils
            // items 8 and 9 land in bits 0 and 1 of the second byte, the rest staying 0.
            for (std::size_t bit = 0; bit < 8 && byte * 8 + bit < n; ++bit) {
                if (request.bits[byte * 8 + bit])
                    packed |= static_cast<std::uint8_t>(1u << bit);
            }
            pdu.push_back(packed);
        }
        break;
    }
    case modbus_fc::WRITE_MULTIPLE_REGISTERS: {
        const std::size_t n = request.words.size();
        if (n < 1 || n > MAX_WRITE_REGISTERS)
            throw std::invalid_argument("register count out of range");
        put16(pdu, static_cast<std::uint16_t>(n));
        // n is at most 123 here, so n * 2 = 246 still fits the byte.
        pdu.push_back(static_cast<std::uint8_t>(n * 2));
        for (const auto word : request.words)
            put16(pdu, word);
        break;
    }
    default:
        throw std::invalid_argument("unsupported function code " + std::to_string(request.function));
    }
    return pdu;
}

ModbusAnswer decode_answer_pdu(const ModbusRequest& request, ByteView pdu)
{
    if (pdu.empty())
        garbled("empty PDU");
    ModbusAnswer answer;
    const std::uint8_t function = pdu[0];
    // A refusal sets the high bit of the function code (a request of function 3 is refused with
    // 0x83) and must be exactly function plus exception code.
    if (function == (request.function | 0x80)) {
        if (pdu.size() != 2)
            garbled("exception answer of " + std::to_string(pdu.size()) + " bytes");
        answer.exception_code = pdu[1];
        return answer;
    }
    if (function != request.function)
        garbled("function " + std::to_string(function) + " answers function " + std::to_string(request.function));

    if (is_read(function)) {
        const bool bits = reads_bits(function);
        // Expected byte count: 10 bits give 2 bytes, 3 registers give 6; the size check comes
        // first so pdu[1] is only read when it exists.
        const std::size_t expected = bits ? (request.count + 7u) / 8u : request.count * 2u;
        if (pdu.size() < 2 || pdu[1] != expected || pdu.size() != 2 + expected)
            garbled("byte count does not match the " + std::to_string(request.count) + " items asked for");
        if (bits) {
            answer.bits.reserve(request.count);
            for (std::size_t i = 0; i < request.count; ++i)
                answer.bits.push_back(((pdu[2 + i / 8] >> (i % 8)) & 1) != 0);
        } else {
            answer.registers.reserve(request.count);
            for (std::size_t i = 0; i < request.count; ++i)
                answer.registers.push_back(get16(pdu, 2 + 2 * i));
        }
        return answer;
    }

    // Writes echo the address and the value (5, 6) or the quantity (15, 16).
    if (pdu.size() != 5)
        garbled("write answer of " + std::to_string(pdu.size()) + " bytes");
    const std::uint16_t echoed_address = get16(pdu, 1);
    const std::uint16_t echoed = get16(pdu, 3);
    // Functions 5 and 6 echo the value written; 15 and 16 echo the quantity, taken from the
    // vectors rather than from count.
    std::uint16_t sent = request.value;
    if (function == modbus_fc::WRITE_MULTIPLE_COILS)
        sent = static_cast<std::uint16_t>(request.bits.size());
    else if (function == modbus_fc::WRITE_MULTIPLE_REGISTERS)
        sent = static_cast<std::uint16_t>(request.words.size());
    if (echoed_address != request.address || echoed != sent)
        garbled("write answer does not echo the request");
    return answer;
}

// --- framing -----------------------------------------------------------------

std::uint16_t crc16(ByteView data)
{
    // Reflected CRC-16: start at 0xFFFF, and for each bit shift right and XOR 0xA001 when the
    // dropped bit was 1.
    std::uint16_t crc = 0xFFFF;
    for (const auto byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

std::uint8_t lrc8(ByteView data)
{
    std::uint8_t sum = 0;
    for (const auto byte : data)
        sum = static_cast<std::uint8_t>(sum + byte);
    // The negated sum makes all bytes plus the LRC add up to 0 modulo 256; bytes 0x01, 0x03 sum to
    // 0x04, giving 0xFC.
    return static_cast<std::uint8_t>(-sum);
}

// The MBAP length field counts the unit byte plus the PDU, hence + 1; the header before the PDU is
// 7 bytes.
Bytes frame_tcp(std::uint16_t transaction_id, std::uint8_t unit, ByteView pdu)
{
    Bytes adu;
    adu.reserve(7 + pdu.size());
    put16(adu, transaction_id);
    put16(adu, 0); // protocol identifier: Modbus
    put16(adu, static_cast<std::uint16_t>(pdu.size() + 1));
    adu.push_back(unit);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

// The CRC covers the unit and the PDU together, and is appended after them.
Bytes frame_rtu(std::uint8_t unit, ByteView pdu)
{
    Bytes adu{unit};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    const std::uint16_t crc = crc16(adu);
    adu.push_back(static_cast<std::uint8_t>(crc & 0xFF)); // the CRC goes low byte first
    adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    return adu;
}

// The LRC is taken over the binary bytes before hex encoding: unit 1 with PDU 03 00 00 00 01 sums
// to 5, LRC 0xFB, text ":010300000001FB" plus CRLF.
std::string frame_ascii(std::uint8_t unit, ByteView pdu)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    Bytes raw{unit};
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    raw.push_back(lrc8(raw));
    std::string text = ":";
    text.reserve(1 + raw.size() * 2 + 2);
    for (const auto byte : raw) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
    }
    text += "\r\n";
    return text;
}

TcpFrame parse_tcp_frame(ByteView adu)
{
    // 8 bytes is the 7-byte header plus at least a function code.
    if (adu.size() < 8)
        garbled("TCP frame of " + std::to_string(adu.size()) + " bytes");
    if (get16(adu, 2) != 0)
        garbled("protocol identifier is not Modbus");
    // The length field counts from the unit byte onward, which is everything after the first 6
    // bytes.
    if (get16(adu, 4) != adu.size() - 6)
        garbled("MBAP length does not match the frame");
    TcpFrame frame;
    frame.transaction_id = get16(adu, 0);
    frame.unit = adu[6];
    frame.pdu.assign(adu.begin() + 7, adu.end());
    return frame;
}

SerialFrame parse_rtu_frame(ByteView adu)
{
    // At least unit, function and the two CRC bytes.
    if (adu.size() < 4)
        garbled("RTU frame of " + std::to_string(adu.size()) + " bytes");
    const std::uint16_t crc = crc16(adu.first(adu.size() - 2));
    // The received CRC is read low byte first, matching frame_rtu.
    const std::uint16_t received = static_cast<std::uint16_t>(adu[adu.size() - 2] | (adu[adu.size() - 1] << 8));
    if (crc != received)
        garbled("bad CRC");
    SerialFrame frame;
    frame.unit = adu[0];
    frame.pdu.assign(adu.begin() + 1, adu.end() - 2);
    return frame;
}

SerialFrame parse_ascii_frame(std::string_view text)
{
    // 9 characters is the least a frame can hold: ":", six hex digits for unit, function and LRC,
    // and CRLF.
    if (text.size() < 9 || text.front() != ':' || !text.ends_with("\r\n"))
        garbled("ASCII frame not framed by ':' and CRLF");
    // Only the text between ":" and CRLF is decoded; any other ":" or CR inside it fails as not a
    // hex digit.
    const std::string_view hex = text.substr(1, text.size() - 3);
    if (hex.size() % 2 != 0)
        garbled("odd number of hex digits");
    Bytes raw;
    raw.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0)
            garbled("not a hex digit");
        raw.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    // unit, function and LRC at the least
    if (raw.size() < 3)
        garbled("ASCII frame too short");
    // The LRC is recomputed over every decoded byte but the last and must equal that last byte.
    if (lrc8(ByteView(raw).first(raw.size() - 1)) != raw.back())
        garbled("bad LRC");
    SerialFrame frame;
    frame.unit = raw[0];
    frame.pdu.assign(raw.begin() + 1, raw.end() - 1);
    return frame;
}

// The transaction id is compared first, then the unit, and only then the PDU.
ModbusAnswer decode_tcp_answer(const ModbusRequest& request, std::uint16_t transaction_id, ByteView adu)
{
    const TcpFrame frame = parse_tcp_frame(adu);
    if (frame.transaction_id != transaction_id)
        garbled("transaction id " + std::to_string(frame.transaction_id) + " answers another request");
    if (frame.unit != request.unit)
        garbled("answer from unit " + std::to_string(frame.unit));
    return decode_answer_pdu(request, frame.pdu);
}

ModbusAnswer decode_rtu_answer(const ModbusRequest& request, ByteView adu)
{
    const SerialFrame frame = parse_rtu_frame(adu);
    if (frame.unit != request.unit)
        garbled("answer from unit " + std::to_string(frame.unit));
    return decode_answer_pdu(request, frame.pdu);
}

ModbusAnswer decode_ascii_answer(const ModbusRequest& request, std::string_view text)
{
    const SerialFrame frame = parse_ascii_frame(text);
    if (frame.unit != request.unit)
        garbled("answer from unit " + std::to_string(frame.unit));
    return decode_answer_pdu(request, frame.pdu);
}

} // namespace tessivar
