#include "pdu_server.h"

namespace tessivar::sim {
namespace {

constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalAddress = 2;
constexpr std::uint8_t kIllegalValue = 3;

std::uint16_t get16(ByteView data, std::size_t at)
{
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

Bytes exception(std::uint8_t function, std::uint8_t code)
{
    return {static_cast<std::uint8_t>(function | 0x80), code};
}

Bytes echo(ByteView request)
{
    return Bytes(request.begin(), request.begin() + 5);
}

} // namespace

bool is_write_function(std::uint8_t function)
{
    return function == modbus_fc::WRITE_SINGLE_COIL || function == modbus_fc::WRITE_SINGLE_REGISTER
        || function == modbus_fc::WRITE_MULTIPLE_COILS || function == modbus_fc::WRITE_MULTIPLE_REGISTERS;
}

Bytes serve_pdu(ByteView request, modbus_mapping_t& m)
{
    if (request.empty())
        return {};
    const std::uint8_t function = request[0];
    if (request.size() < 5)
        return exception(function, kIllegalValue);
    const std::uint16_t address = get16(request, 1);
    const std::uint16_t quantity = get16(request, 3);
    switch (function) {
    case modbus_fc::READ_COILS:
    case modbus_fc::READ_DISCRETE_INPUTS: {
        const bool coils = function == modbus_fc::READ_COILS;
        if (quantity < 1 || quantity > MAX_READ_BITS)
            return exception(function, kIllegalValue);
        if (address + quantity > (coils ? m.nb_bits : m.nb_input_bits))
            return exception(function, kIllegalAddress);
        const std::uint8_t* bits = coils ? m.tab_bits : m.tab_input_bits;
        Bytes answer{function, static_cast<std::uint8_t>((quantity + 7) / 8)};
        answer.resize(2 + (quantity + 7) / 8, 0);
        for (int i = 0; i < quantity; ++i) {
            if (bits[address + i])
                answer[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        }
        return answer;
    }
    case modbus_fc::READ_HOLDING_REGISTERS:
    case modbus_fc::READ_INPUT_REGISTERS: {
        const bool holding = function == modbus_fc::READ_HOLDING_REGISTERS;
        if (quantity < 1 || quantity > MAX_READ_REGISTERS)
            return exception(function, kIllegalValue);
        if (address + quantity > (holding ? m.nb_registers : m.nb_input_registers))
            return exception(function, kIllegalAddress);
        const std::uint16_t* words = holding ? m.tab_registers : m.tab_input_registers;
        Bytes answer{function, static_cast<std::uint8_t>(quantity * 2)};
        for (int i = 0; i < quantity; ++i) {
            answer.push_back(static_cast<std::uint8_t>(words[address + i] >> 8));
            answer.push_back(static_cast<std::uint8_t>(words[address + i] & 0xFF));
        }
        return answer;
    }
    case modbus_fc::WRITE_SINGLE_COIL:
        if (quantity != 0xFF00 && quantity != 0)
            return exception(function, kIllegalValue);
        if (address >= m.nb_bits)
            return exception(function, kIllegalAddress);
        m.tab_bits[address] = quantity == 0xFF00 ? 1 : 0;
        return echo(request);
    case modbus_fc::WRITE_SINGLE_REGISTER:
        if (address >= m.nb_registers)
            return exception(function, kIllegalAddress);
        m.tab_registers[address] = quantity;
        return echo(request);
    case modbus_fc::WRITE_MULTIPLE_COILS: {
        if (quantity < 1 || quantity > MAX_WRITE_BITS || request.size() < 6 || request[5] != (quantity + 7) / 8
            || request.size() != 6u + request[5])
            return exception(function, kIllegalValue);
        if (address + quantity > m.nb_bits)
            return exception(function, kIllegalAddress);
        for (int i = 0; i < quantity; ++i)
            m.tab_bits[address + i] = (request[6 + i / 8] >> (i % 8)) & 1;
        return echo(request);
    }
    case modbus_fc::WRITE_MULTIPLE_REGISTERS: {
        if (quantity < 1 || quantity > MAX_WRITE_REGISTERS || request.size() < 6 || request[5] != quantity * 2
            || request.size() != 6u + request[5])
            return exception(function, kIllegalValue);
        if (address + quantity > m.nb_registers)
            return exception(function, kIllegalAddress);
        for (int i = 0; i < quantity; ++i)
            m.tab_registers[address + i] = get16(request, 6 + 2 * i);
        return echo(request);
    }
    default:
        return exception(function, kIllegalFunction);
    }
}

} // namespace tessivar::sim
