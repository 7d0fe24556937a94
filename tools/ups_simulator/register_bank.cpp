#include "register_bank.h"

#include <bit>
#include <cmath>
#include <stdexcept>

#include "drivers/modbus_driver.h"

namespace tessivar::sim {
namespace {

constexpr int kSpare = 16; // room past the last variable, so a neighbouring read is not refused

int member_int(const Json& entry, const char* name, int fallback)
{
    const auto it = entry.find(name);
    return it != entry.end() && it->is_number() ? static_cast<int>(it->get<double>()) : fallback;
}

int extent_of(const Json& entry)
{
    const int func = member_int(entry, "rFunc", 0);
    const int bytes = member_int(entry, "bytes", 2);
    return func == 1 || func == 2 ? bytes : (bytes + 1) / 2;
}

std::uint64_t field_mask(int sbit, int ebit)
{
    if (ebit < sbit || sbit < 0 || ebit > 31)
        return 0;
    return ((std::uint64_t{1} << (ebit - sbit + 1)) - 1) << sbit;
}

} // namespace

RegisterBank::RegisterBank(Json table) : table_(std::move(table))
{
    int sizes[5] = {0, 0, 0, 0, 0}; // by read function
    for (const auto& [id, entry] : table_.items()) {
        const int func = entry.is_object() ? member_int(entry, "rFunc", 0) : 0;
        if (func < 1 || func > 4)
            continue;
        sizes[func] = std::max(sizes[func], member_int(entry, "rAddr", 0) + extent_of(entry));
    }
    mapping_.reset(modbus_mapping_new(sizes[1] + kSpare, sizes[2] + kSpare, sizes[3] + kSpare, sizes[4] + kSpare));
    if (!mapping_)
        throw std::runtime_error("cannot allocate the register map");
}

void RegisterBank::store(const std::map<std::string, double>& values)
{
    for (const auto& [id, entry] : table_.items()) {
        if (!entry.is_object() || entry.contains("map"))
            continue;
        const auto value = values.find(id);
        if (value != values.end())
            encode(id, entry, value->second);
    }
}

void RegisterBank::encode(const std::string& id, const Json& entry, double value)
{
    const int func = member_int(entry, "rFunc", 0);
    const int addr = member_int(entry, "rAddr", 0);
    if (func == 1 || func == 2) {
        std::uint8_t* bits = func == 1 ? mapping_->tab_bits : mapping_->tab_input_bits;
        bits[addr] = value != 0 ? 1 : 0;
        return;
    }
    if (func != 3 && func != 4)
        return;
    std::uint16_t* words = func == 3 ? mapping_->tab_registers : mapping_->tab_input_registers;
    const double coff = entry.contains("coff") && entry["coff"].is_number() ? entry["coff"].get<double>() : 1.0;
    const std::string type = entry.value("type", "uint16_b");
    if (type == "float_b") {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value / coff));
        words[addr] = static_cast<std::uint16_t>(bits >> 16);
        words[addr + 1] = static_cast<std::uint16_t>(bits & 0xFFFF);
        return;
    }
    const auto raw = static_cast<std::int64_t>(std::llround(value / coff));
    const int sbit = member_int(entry, "sbit", 0);
    const bool wide = type == "uint32_b" || type == "int32_b";
    const int ebit = member_int(entry, "ebit", wide ? 31 : 15);
    const std::uint64_t mask = field_mask(sbit, ebit);
    if (wide) {
        std::uint64_t word = (std::uint64_t{words[addr]} << 16) | words[addr + 1];
        word = (word & ~mask) | ((static_cast<std::uint64_t>(raw) << sbit) & mask);
        words[addr] = static_cast<std::uint16_t>(word >> 16);
        words[addr + 1] = static_cast<std::uint16_t>(word & 0xFFFF);
    } else if (type == "uint16_b" || type == "int16_b") {
        std::uint64_t word = words[addr];
        word = (word & ~mask) | ((static_cast<std::uint64_t>(raw) << sbit) & mask);
        words[addr] = static_cast<std::uint16_t>(word & 0xFFFF);
    } else {
        throw std::runtime_error("variable " + id + ": type " + type + " cannot be simulated");
    }
}

std::map<std::string, double> RegisterBank::writable_values() const
{
    std::map<std::string, double> result;
    for (const auto& [id, entry] : table_.items()) {
        if (!entry.is_object() || !entry.contains("wAddr"))
            continue;
        const int func = member_int(entry, "rFunc", 0);
        const int addr = member_int(entry, "rAddr", 0);
        ModbusAnswer answer;
        if (func == 1 || func == 2) {
            const std::uint8_t* bits = func == 1 ? mapping_->tab_bits : mapping_->tab_input_bits;
            answer.bits = {bits[addr] != 0};
        } else if (func == 3 || func == 4) {
            const std::uint16_t* words = func == 3 ? mapping_->tab_registers : mapping_->tab_input_registers;
            for (int i = 0; i < extent_of(entry); ++i)
                answer.registers.push_back(words[addr + i]);
        } else {
            continue;
        }
        ModbusReadTask task;
        task.var_id_list = {id};
        task.offset_list = {0};
        task.mdb_task = {func, addr, extent_of(entry)};
        const auto decoded = process_response_data(task, answer, table_);
        if (!decoded.error && !decoded.values.empty())
            result[id] = decoded.values.front().second.get<double>();
    }
    return result;
}

} // namespace tessivar::sim
