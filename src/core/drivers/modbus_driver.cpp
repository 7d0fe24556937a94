/*
 * Turns one device's JSON settings and protocol table into Modbus traffic and stored values. The
 * constructor validates the settings, groups the table's readable variables into read tasks, and
 * gets a client: for TCP one of its own, for RTU and ASCII a client shared through a process-wide
 * pool keyed by port text, which also hands out one mutex per line. connect must succeed before
 * sync_data does anything. sync_data holds the line's mutex for a whole pass, first sending queued
 * writes built by plan_modbus_write, then sending each read task and storing what
 * process_response_data decodes into dev_data_. check_modbus_write applies the same write settings
 * without sending anything.
 */
#include "drivers/modbus_driver.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "data/device_data.h"
#include "utils/ascii_text.h"
#include "utils/number_text.h"
#include "utils/value_conversion.h"
#include "utils/report_once.h"

namespace tessivar {
namespace {

// Largest register span one grouped read may reach; the bit functions use 16 times this many bits.
constexpr int kDefaultMaxRegs = 125;
// How far past a group's last address the next variable may start and still join it; 16 times as
// many for the bit functions.
constexpr int kDefaultMaxGap = 10;
// A variable with no "bytes" takes 2 bytes, one register.
constexpr int kDefaultBytes = 2;
constexpr int kDefaultTcpUnit = 1;

// --- small readers of JSON members -------------------------------------------------

std::optional<std::int64_t> whole(const Json& value)
{
    // An unsigned value above the int64 maximum gives nullopt rather than wrapping to a negative;
    // floats and non-numbers give nullopt too.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// A JSON whole number (not a float, not a bool) within [low, high].
bool whole_in(const Json& value, std::int64_t low, std::int64_t high)
{
    const auto w = whole(value);
    return w && *w >= low && *w <= high;
}

// A number cut to a whole number, as the table's "rFunc", "rAddr", "bytes" and
// the grouping limits are read; nullopt for anything that is not a number.
std::optional<std::int64_t> cut_number(const Json& value)
{
    if (const auto w = whole(value))
        return w;
    if (value.is_number_float()) {
        // Floats are cut toward zero (3.9 gives 3, -3.9 gives -3); the 9e18 bound keeps the cast
        // inside the int64 range.
        const double v = value.get<double>();
        if (std::isfinite(v) && std::fabs(v) < 9.0e18)
            return static_cast<std::int64_t>(std::trunc(v));
    }
    return std::nullopt;
}

bool number_equals(const Json& value, double expected)
{
    // Compared as doubles, so 1 and 1.0 both match 1; strings and bools never match.
    return value.is_number() && value.get<double>() == expected;
}

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// value >> shift as the table's bit arithmetic means it: a negative shift is an
// error, and a shift past the width leaves nothing.
std::int64_t shift_right(std::int64_t value, std::int64_t shift)
{
    // Counts of 63 or more give the sign fill directly (-1 for a negative value, else 0), since a
    // shift by the full width is undefined in C++.
    if (shift < 0)
        fail("negative shift count");
    if (shift >= 63)
        return value < 0 ? -1 : 0;
    return value >> shift;
}

// (top - ebit + sbit), the shift that leaves a field's width in a mask of
// top + 1 bits. Tables may hold any whole numbers: a count outside the 64-bit
// range keeps its meaning, a negative one (an error) or one past every bit.
std::int64_t mask_shift(std::int64_t top, std::int64_t ebit, std::int64_t sbit)
{
    // Computes top - (ebit - sbit) without overflowing. Take top 15, sbit 4 and ebit 7: span 3,
    // result 12, and 0xFFFF >> 12 = 0xF, a 4-bit mask.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    // Here ebit - sbit itself would overflow. When ebit is far above sbit, -1 makes shift_right
    // fail as a negative count. Otherwise the span is hugely negative, and the largest count makes
    // the mask 0.
    if ((sbit < 0 && ebit > most + sbit) || (sbit > 0 && ebit < least + sbit))
        return ebit > sbit ? -1 : most; // ebit - sbit is far outside the range
    const std::int64_t span = ebit - sbit;
    if (span <= least + top)
        return most; // top - span would pass the largest count
    return top - span;
}

// Goes through uint64 so a negative value shifts without undefined behaviour; counts above 47 are
// refused as outside the register.
std::int64_t shift_left(std::int64_t value, std::int64_t shift)
{
    if (shift < 0)
        fail("negative shift count");
    if (shift > 47)
        fail("bit field outside the register");
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << shift);
}

// "sbit" and "ebit" are required for register variables; a missing or non-whole one throws, naming
// the variable.
std::int64_t bit_member(const Json& entry, const char* name, const std::string& var_id)
{
    const auto it = entry.find(name);
    if (it == entry.end())
        fail("variable " + var_id + " has no \"" + name + "\"");
    const auto value = whole(*it);
    if (!value)
        fail("variable " + var_id + ": \"" + name + "\" is not a whole number");
    return *value;
}

// A missing "coff" means 1.0; zero is accepted here and refused only by the write paths.
double coff_of(const Json& entry, const std::string& var_id)
{
    const auto it = entry.find("coff");
    if (it == entry.end())
        return 1.0;
    if (!it->is_number())
        fail("variable " + var_id + ": \"coff\" is not a number");
    return it->get<double>();
}

// --- settings -----------------------------------------------------------------------

struct ModbusSettings {
    std::string mode; // "tcp", "rtu" or "ascii"
    std::string host;
    int tcp_port = 0;
    SerialSettings serial;
    // Kept as raw JSON; the constructor turns it into a unit address, where a bad one becomes
    // nullopt instead of an error.
    std::optional<Json> dev_id;
};

// Throws std::runtime_error with a message for the first bad or missing member; "mode" is lowered,
// so "TCP" and "tcp" select the same branch.
ModbusSettings validate_config(const Json& config)
{
    if (!config.is_object() || !config.contains("mode"))
        fail("Modbus缺少必需参数: mode");
    ModbusSettings s;
    s.mode = to_lower(key_text(config["mode"]));
    if (s.mode == "tcp") {
        if (!config.contains("host"))
            fail("Modbus TCP模式缺少必需参数: host");
        const Json& host = config["host"];
        if (!host.is_string() || trim_space(host.get<std::string>()).empty())
            fail("Modbus TCP模式host参数必须是非空字符串");
        if (!config.contains("port"))
            fail("Modbus TCP模式缺少必需参数: port");
        if (!whole_in(config["port"], 1, 65535))
            fail("Modbus TCP模式port参数必须是1-65535之间的整数");
        s.host = trim_space(host.get<std::string>());
        s.tcp_port = static_cast<int>(*whole(config["port"]));
        if (config.contains("devId"))
            s.dev_id = config["devId"];
        return s;
    }
    if (s.mode == "rtu" || s.mode == "ascii") {
        const std::string mode_upper = to_upper(s.mode);
        const auto missing = [&](const char* member) {
            fail("Modbus " + mode_upper + "模式缺少必需参数: " + member);
        };
        // For the serial modes devId is required and is checked before the port.
        if (!config.contains("devId"))
            fail("Modbus缺少必需参数: devId");
        if (!config.contains("port"))
            missing("port");
        const Json& port = config["port"];
        if (!port.is_string() || trim_space(port.get<std::string>()).empty())
            fail("Modbus串口模式port参数必须是非空字符串");
        if (!config.contains("baudrate"))
            missing("baudrate");
        // First a positive whole number, then, after the other members, one of the rates
        // is_supported_baudrate lists.
        if (!whole_in(config["baudrate"], 1, std::numeric_limits<int>::max()))
            fail("Modbus串口模式baudrate参数必须是正整数");
        if (!config.contains("parity"))
            missing("parity");
        const Json& parity = config["parity"];
        // Only the upper-case letters are accepted; "e" or "even" is refused.
        if (!parity.is_string()
            || (parity.get<std::string>() != "N" && parity.get<std::string>() != "E" && parity.get<std::string>() != "O"))
            fail("Modbus串口模式parity参数必须是'N'(无校验),'E'(偶校验),'O'(奇校验)之一");
        if (!config.contains("stopbits"))
            missing("stopbits");
        const Json& stopbits = config["stopbits"];
        // Compared as numbers, so 1.0 counts as 1, while the text "1" is refused.
        if (!number_equals(stopbits, 1) && !number_equals(stopbits, 1.5) && !number_equals(stopbits, 2))
            fail("Modbus串口模式stopbits参数必须是1或1.5或2");
        if (!config.contains("bytesize"))
            missing("bytesize");
        const Json& bytesize = config["bytesize"];
        if (!number_equals(bytesize, 5) && !number_equals(bytesize, 6) && !number_equals(bytesize, 7)
            && !number_equals(bytesize, 8))
            fail("Modbus串口模式bytesize参数必须是5,6,7,8之一");
        // Settings the line or the library could never use, refused here
        // rather than failing (or, for the rate, running at 9600) unseen.
        if (!is_supported_baudrate(static_cast<int>(*whole(config["baudrate"]))))
            fail("Modbus串口模式baudrate参数不是串口支持的波特率: " + std::to_string(*whole(config["baudrate"])));
        // Only RTU refuses whole devIds from 248 to 255; ASCII keeps the whole byte range, and a
        // devId that is not a whole number passes here and becomes an unusable unit in the
        // constructor.
        if (s.mode == "rtu" && whole_in(config["devId"], MODBUS_RTU_MAX_UNIT + 1, 255))
            fail("Modbus RTU模式devId参数必须是0-" + std::to_string(MODBUS_RTU_MAX_UNIT) + "之间的整数");
        s.dev_id = config["devId"];
        s.serial.port = trim_space(port.get<std::string>());
        s.serial.baudrate = static_cast<int>(*whole(config["baudrate"]));
        // The parity is one of the three accepted letters, so its first character is all of it.
        s.serial.parity = parity.get<std::string>()[0];
        s.serial.stopbits = stopbits.get<double>();
        s.serial.bytesize = static_cast<int>(bytesize.get<double>());
        return s;
    }
    fail("不支持的Modbus模式: " + s.mode);
}

// --- the serial pool ----------------------------------------------------------------

struct SerialPoolEntry {
    // client is shared by every driver on the port, lock serializes whole exchanges on the line,
    // and references counts the SerialPortReference objects that hold the entry.
    std::shared_ptr<ModbusClient> client;
    std::shared_ptr<std::mutex> lock;
    int references = 0;
};

// Guards the pool map and every reference count; as a function-local static it is built
// thread-safely on first use.
std::mutex& pool_lock()
{
    static std::mutex lock;
    return lock;
}

// Keyed by the trimmed port text as configured. The first driver's settings build the client, and
// later drivers with the same key share that client whatever their own settings.
std::map<std::string, SerialPoolEntry>& serial_pool()
{
    static std::map<std::string, SerialPoolEntry> pool;
    return pool;
}

// --- decoding -----------------------------------------------------------------------

float float_of(std::uint16_t high, std::uint16_t low)
{
    // High word first: 0x3F80 then 0x0000 gives 1.0f.
    return std::bit_cast<float>((static_cast<std::uint32_t>(high) << 16) | low);
}

// The raw value of one variable; nullopt when its type is not decoded.
std::optional<double> raw_value(const Json& entry, const std::string& var_id, int offset, const ModbusAnswer& answer)
{
    // A bit function's value is 0 or 1 from answer.bits at the variable's offset; every other
    // variable reads answer.registers.
    const auto r_func = entry.find("rFunc");
    if (r_func != entry.end() && (number_equals(*r_func, 1) || number_equals(*r_func, 2))) {
        if (offset < 0 || static_cast<std::size_t>(offset) >= answer.bits.size())
            fail("variable " + var_id + " lies outside the answer");
        return answer.bits[static_cast<std::size_t>(offset)] ? 1.0 : 0.0;
    }
    const auto type_it = entry.find("type");
    // A missing "type" means uint16_b; a non-text type becomes "", which matches no branch and
    // gives nullopt.
    const std::string type = type_it == entry.end() ? "uint16_b" : (type_it->is_string() ? type_it->get<std::string>() : "");
    const auto& words = answer.registers;
    const auto word = [&](int at) -> std::int64_t {
        if (at < 0 || static_cast<std::size_t>(at) >= words.size())
            fail("variable " + var_id + " lies outside the answer");
        return words[static_cast<std::size_t>(at)];
    };
    if (type == "int16_b" || type == "uint16_b") {
        const std::int64_t w = word(offset);
        const std::int64_t sbit = bit_member(entry, "sbit", var_id);
        const std::int64_t ebit = bit_member(entry, "ebit", var_id);
        // Word 0xABCD with sbit 4 and ebit 7: shifted right by 4 it is 0xABC, masked with 0xF it
        // gives 0xC = 12.
        std::int64_t field = shift_right(w, sbit) & shift_right(0xFFFF, mask_shift(15, ebit, sbit));
        // Only a field that reaches bit 15 can pass 32767, so narrower fields are never made
        // negative.
        if (type == "int16_b" && field > 32767)
            field -= 65536;
        return static_cast<double>(field);
    }
    if (type == "int32_b" || type == "uint32_b") {
        // Two registers, high word first: 0x0001 and 0x0002 give 65538.
        const std::int64_t w = word(offset) * 65536 + word(offset + 1);
        const std::int64_t sbit = bit_member(entry, "sbit", var_id);
        const std::int64_t ebit = bit_member(entry, "ebit", var_id);
        std::int64_t field = shift_right(w, sbit) & shift_right(0xFFFFFFFFLL, mask_shift(31, ebit, sbit));
        if (type == "int32_b" && field > 2147483647LL)
            field -= 4294967296LL;
        return static_cast<double>(field);
    }
    if (type == "float_b") {
        const double value = float_of(static_cast<std::uint16_t>(word(offset)), static_cast<std::uint16_t>(word(offset + 1)));
        // Rounded half to even at two decimals before any scaling.
        return round_half_even(value, 2);
    }
    return std::nullopt;
}

// A bool gives 1 or 0, a text goes through parse_decimal, anything else gives nullopt.
std::optional<double> target_number(const Json& target)
{
    if (target.is_number())
        return target.get<double>();
    if (target.is_boolean())
        return target.get<bool>() ? 1.0 : 0.0;
    if (target.is_string())
        return parse_decimal(target.get<std::string>());
    return std::nullopt;
}

// Cuts toward zero; NaN, infinity and magnitudes of 9e18 or more throw instead.
std::int64_t cut_to_whole(double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18)
        fail("cannot write " + format_float(value));
    return static_cast<std::int64_t>(std::trunc(value));
}

// Both callers check that "wAddr" exists before this reads it.
std::uint16_t write_address(const Json& entry)
{
    const Json& address = entry["wAddr"];
    if (!whole_in(address, 0, 65535))
        fail("\"wAddr\" " + key_text(address) + " is not a register address");
    return static_cast<std::uint16_t>(*whole(address));
}

} // namespace

// --- task list ------------------------------------------------------------------------

std::vector<ModbusReadTask> gen_modbus_task_list(const Json& protocol)
{
    // One variable that can be read: its function, first address and how many registers or bits it
    // covers.
    struct Readable {
        std::string id;
        std::int64_t func;
        std::int64_t addr;
        std::int64_t extent;
    };
    std::vector<Readable> readable;
    std::vector<std::string> unreadable;
    if (!protocol.is_object())
        return {};
    for (const auto& [id, entry] : protocol.items()) {
        if (!entry.is_object())
            continue; // a setting such as "max_regs"
        const auto r_func = entry.find("rFunc");
        // Entries with no rFunc, or one json_truthy rejects, are not polled at all.
        if (r_func == entry.end() || !json_truthy(*r_func))
            continue;
        // -1 marks a member that cannot be read
        const std::int64_t func = r_func->is_number() ? cut_number(*r_func).value_or(-1) : -1;
        const std::int64_t addr = entry.contains("rAddr") ? cut_number(entry["rAddr"]).value_or(-1) : -1;
        // Missing "bytes" means 2; a present but non-number one marks the variable unreadable.
        const std::int64_t size = entry.contains("bytes") ? cut_number(entry["bytes"]).value_or(-1) : kDefaultBytes;
        if (func < 1 || func > 4 || addr < 0 || addr > 65535 || size < 1) {
            unreadable.push_back(id);
            continue;
        }
        const bool bits = func == 1 || func == 2;
        // Registers round up (3 bytes give 2 registers), while for bit functions "bytes" counts
        // bits directly.
        const std::int64_t extent = bits ? size : (size + 1) / 2;
        // A variable running past the last address cannot be read by any
        // request (and its length would not fit one).
        if (extent > 65536 - addr) {
            unreadable.push_back(id);
            continue;
        }
        readable.push_back({id, func, addr, extent});
    }
    // Sorted by function, then address; ties keep table order, so the grouping below sees each
    // function's variables in rising address order.
    std::stable_sort(readable.begin(), readable.end(), [](const Readable& a, const Readable& b) {
        return a.func != b.func ? a.func < b.func : a.addr < b.addr;
    });

    // A limit past the address space acts like one at its edge; held within it,
    // the bit-function limits (16 times larger) cannot overflow.
    const auto limit = [&](const char* name, int fallback) -> std::int64_t {
        // Clamped to ±2^32, so multiplying by 16 for the bit functions stays far inside int64.
        constexpr std::int64_t kBeyondAnyRequest = std::int64_t{1} << 32;
        const auto it = protocol.find(name);
        const auto value = it == protocol.end() ? std::nullopt : cut_number(*it);
        return value ? std::clamp(*value, -kBeyondAnyRequest, kBeyondAnyRequest) : fallback;
    };
    const std::int64_t max_regs = limit("max_regs", kDefaultMaxRegs);
    const std::int64_t max_gap = limit("max_gap", kDefaultMaxGap);

    std::vector<ModbusReadTask> tasks;
    // start, end and count describe the newest task: its first address, last address and span.
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t count = 0;
    for (const auto& var : readable) {
        const bool bits = var.func == 1 || var.func == 2;
        // With the default 125, a bit task may reach 2000 bits, the same as MAX_READ_BITS.
        const std::int64_t max_len = bits ? max_regs * 16 : max_regs;
        const std::int64_t gap = bits ? max_gap * 16 : max_gap;
        const std::int64_t protocol_limit = bits ? MAX_READ_BITS : MAX_READ_REGISTERS;
        const std::int64_t var_end = var.addr + var.extent - 1;
        if (!tasks.empty()) {
            ModbusReadTask& task = tasks.back();
            // A variable lying wholly inside the group leaves end where it is.
            const std::int64_t joined_end = std::max(end, var_end);
            // Joining needs the same function, a start at most gap past end (overlaps give a
            // negative distance), a current span under max_len, and a joined span within the
            // protocol limit. With the defaults, a group at 0 to 9 and a 2-register variable at 15
            // give distance 6 and span 17, so the variable joins at offset 15.
            if (task.mdb_task.func == var.func && var.addr - end <= gap && count < max_len
                && joined_end - start + 1 <= protocol_limit) {
                task.var_id_list.push_back(var.id);
                // Offsets are counted from the task's first address, in registers or bits, as
                // raw_value indexes the answer.
                task.offset_list.push_back(static_cast<int>(var.addr - start));
                end = joined_end;
                count = end - start + 1;
                task.mdb_task.reg_num = static_cast<int>(count);
                continue;
            }
        }
        // A new task starts at this variable.
        start = var.addr;
        end = var_end;
        count = var.extent;
        ModbusReadTask task;
        task.var_id_list.push_back(var.id);
        task.offset_list.push_back(0);
        task.mdb_task = {static_cast<int>(var.func), static_cast<int>(start), static_cast<int>(count)};
        tasks.push_back(std::move(task));
    }
    // Unreadable variables become one-variable tasks with a default mdb_task, after all grouped
    // tasks, so they come last in every pass.
    for (const auto& id : unreadable) {
        ModbusReadTask task;
        task.var_id_list.push_back(id);
        task.offset_list.push_back(0);
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// --- decoding ---------------------------------------------------------------------------

ModbusDecoded process_response_data(const ModbusReadTask& task, const ModbusAnswer& answer, const Json& protocol)
{
    // Stops at the first variable that throws, keeping the values decoded before it together with
    // the error text.
    ModbusDecoded decoded;
    for (std::size_t i = 0; i < task.var_id_list.size(); ++i) {
        const std::string& id = task.var_id_list[i];
        const auto it = protocol.find(id);
        // Ids missing from the table, or not objects there, are skipped.
        if (it == protocol.end() || !it->is_object())
            continue;
        const Json& entry = *it;
        try {
            const double coff = coff_of(entry, id);
            // Without an offset entry the variable is read from the start of the answer.
            const auto raw = raw_value(entry, id, i < task.offset_list.size() ? task.offset_list[i] : 0, answer);
            if (!raw)
                continue; // a type this driver does not decode
            const auto r_func = entry.find("rFunc");
            const bool bit = r_func != entry.end() && (number_equals(*r_func, 1) || number_equals(*r_func, 2));
            // Bit values are never scaled; register values are multiplied by coff.
            double value = bit ? *raw : *raw * coff;
            const auto map = entry.find("map");
            if (map != entry.end() && json_truthy(*map)) {
                if (!map->is_string())
                    fail("variable " + id + ": \"map\" is not a text");
                // The "map" text is applied to the scaled value.
                value = proto_map_analyze(map->get<std::string>(), value);
            }
            // A device that reports "not available" as NaN or infinity in a float
            // register must not stop the other values: such a value is not stored.
            if (!std::isfinite(value))
                continue;
            decoded.values.emplace_back(id, get_real_value(value, coff));
        } catch (const std::exception& e) {
            // The caller stores the values decoded so far and then ends the pass.
            decoded.error = e.what();
            return decoded;
        }
    }
    return decoded;
}

// --- writes -------------------------------------------------------------------------------

std::optional<ModbusRequest> plan_modbus_write(const Json& entry, const Json& target, const DeviceData& store,
                                               std::uint8_t unit)
{
    // Returns nullopt when the variable has no write of its own (no "wAddr", an unknown "wFunc",
    // or a function 16 type it cannot encode), and throws std::runtime_error for a target or
    // setting that cannot be written.
    if (!entry.is_object() || !entry.contains("wAddr"))
        return std::nullopt;
    const std::uint16_t address = write_address(entry);
    const Json func = entry.value("wFunc", Json());
    const double coff = coff_of(entry, "to write");
    const auto number = target_number(target);
    if (!number)
        fail("write target " + key_text(target) + " is not a number");
    if (coff == 0)
        fail("division by zero: \"coff\" is 0");
    // The target is divided by coff and passed through get_real_value before being cut to a whole
    // raw value.
    const Json real = get_real_value(*number / coff, coff);
    const std::int64_t target_raw = cut_to_whole(real.get<double>());

    // Function 6 rewrites a bit field inside one register. With sbit 4 and ebit 7 the mask is
    // 0xF0, and a stored 0x1234 with raw 9 becomes (0x1204) | (0x90) = 0x1294.
    if (number_equals(func, 6)) {
        const std::int64_t sbit = bit_member(entry, "sbit", "to write");
        const std::int64_t ebit = bit_member(entry, "ebit", "to write");
        const std::int64_t mask = shift_left(shift_right(0xFFFF, mask_shift(15, ebit, sbit)), sbit);
        std::int64_t current = 0;
        const auto name = entry.find("name");
        if (name != entry.end() && name->is_string()) {
            // The register's other bits come from the value stored under the entry's "name";
            // without a number there they are written as 0.
            const auto stored = store.get(name->get<std::string>());
            if (stored && stored->is_number())
                current = cut_to_whole(stored->get<double>());
        }
        const std::int64_t word = (current & ~mask) | (shift_left(target_raw, sbit) & mask);
        return ModbusRequest::write_register(unit, address, static_cast<std::uint16_t>(word & 0xFFFF));
    }
    if (number_equals(func, 16)) {
        const auto type = entry.find("type"); // writes take no default type
        const std::string type_name = type != entry.end() && type->is_string() ? type->get<std::string>() : "";
        std::vector<std::uint16_t> words;
        if (type_name == "int16_b" || type_name == "uint16_b") {
            // The low 16 bits are sent, so -1 goes out as 0xFFFF.
            words = {static_cast<std::uint16_t>(target_raw & 0xFFFF)};
        } else if (type_name == "int32_b" || type_name == "uint32_b") {
            // High word first, the same order raw_value reads two registers in.
            const auto w = static_cast<std::uint32_t>(target_raw & 0xFFFFFFFFLL);
            words = {static_cast<std::uint16_t>(w >> 16), static_cast<std::uint16_t>(w & 0xFFFF)};
        } else if (type_name == "float_b") {
            // Uses the unrounded number / coff rather than target_raw, so the fraction survives.
            const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(*number / coff));
            words = {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)};
        } else {
            return std::nullopt;
        }
        return ModbusRequest::write_registers(unit, address, std::move(words));
    }
    // Any value that cuts to a nonzero whole turns the coil on; 0.5 cuts to 0 and turns it off.
    if (number_equals(func, 5))
        return ModbusRequest::write_coil(unit, address, cut_to_whole(*number) != 0);
    if (number_equals(func, 15))
        return ModbusRequest::write_coils(unit, address, {cut_to_whole(*number) != 0});
    return std::nullopt;
}

// Checks a target against a variable's write settings and throws std::invalid_argument saying why
// it cannot be written; it returns normally when the value fits, and sends nothing.
void check_modbus_write(const Json& entry, const Json& target)
{
    const auto refuse = [](const std::string& why) { throw std::invalid_argument(why); };
    if (!entry.is_object() || !entry.contains("wAddr"))
        refuse("the variable cannot be written");
    const auto number = target_number(target);
    if (!number || !std::isfinite(*number))
        refuse("value " + key_text(target) + " is not a number");
    std::int64_t raw = 0;
    double scaled = 0;
    // Runtime errors from the address, "coff" or cutting checks are rethrown as
    // std::invalid_argument.
    try {
        write_address(entry);
        const double coff = coff_of(entry, "to write");
        if (coff == 0)
            fail("\"coff\" is 0");
        scaled = *number / coff;
        raw = cut_to_whole(get_real_value(scaled, coff).get<double>());
    } catch (const std::runtime_error& e) {
        refuse(std::string("the variable cannot be written: ") + e.what());
    }
    const auto within = [&](std::int64_t least, std::int64_t most) {
        if (raw < least || raw > most)
            refuse("value " + key_text(target) + " is out of range");
    };
    const Json func = entry.value("wFunc", Json());
    const auto type = entry.find("type");
    const std::string type_name = type != entry.end() && type->is_string() ? type->get<std::string>() : "";
    if (number_equals(func, 6)) {
        const auto sbit = whole(entry.value("sbit", Json()));
        const auto ebit = whole(entry.value("ebit", Json()));
        // sbit 4 and ebit 7 give width 4, so 0 to 15 is accepted; the signed range applies only to
        // a full 16-bit int16_b field.
        if (!sbit || !ebit || *sbit < 0 || *ebit > 15 || *sbit > *ebit)
            refuse("the variable cannot be written: bad \"sbit\" or \"ebit\"");
        const int width = static_cast<int>(*ebit - *sbit + 1);
        if (width == 16 && type_name == "int16_b")
            within(-32768, 32767);
        else
            within(0, (std::int64_t{1} << width) - 1);
        return;
    }
    if (number_equals(func, 16)) {
        if (type_name == "int16_b")
            within(-32768, 32767);
        else if (type_name == "uint16_b")
            within(0, 65535);
        else if (type_name == "int32_b")
            within(-2147483648LL, 2147483647LL);
        else if (type_name == "uint32_b")
            within(0, 4294967295LL);
        else if (type_name == "float_b") {
            // Compared with the largest float, since the scaled value is written as a float.
            if (std::fabs(scaled) > std::numeric_limits<float>::max())
                refuse("value " + key_text(target) + " is out of range");
        } else
            refuse("the variable cannot be written: no writable \"type\"");
        return;
    }
    if (number_equals(func, 5) || number_equals(func, 15)) {
        // Coils take exactly 0 or 1 here, while plan_modbus_write would turn any nonzero whole
        // value on.
        if (*number != 0 && *number != 1)
            refuse("value " + key_text(target) + " is out of range");
        return;
    }
    refuse("the variable cannot be written: bad \"wFunc\"");
}

// A key not in the table is checked as a null entry and refused as not writable.
void ModbusDriver::check_write(const std::string& key, const Json& value) const
{
    const auto entry = protocol_.find(key);
    check_modbus_write(entry == protocol_.end() ? Json() : *entry, value);
}

// --- the driver -------------------------------------------------------------------------

// One driver's hold on a port of the serial pool, released exactly once.
class ModbusDriver::SerialPortReference {
public:
    // Under the pool lock, finds or creates the port's entry and counts this holder; the client is
    // built here but not opened.
    SerialPortReference(std::string port, const SerialSettings& settings, bool ascii) : port_(std::move(port))
    {
        std::lock_guard lock(pool_lock());
        auto& pool = serial_pool();
        auto it = pool.find(port_);
        if (it == pool.end()) {
            SerialPoolEntry entry;
            entry.client = ascii ? std::shared_ptr<ModbusClient>(make_modbus_ascii_client(settings))
                                 : std::shared_ptr<ModbusClient>(make_modbus_rtu_client(settings));
            entry.lock = std::make_shared<std::mutex>();
            it = pool.emplace(port_, std::move(entry)).first;
        }
        ++it->second.references;
        client = it->second.client;
        lock_of_port = it->second.lock;
    }

    // The last holder closes the client while holding the port's mutex, so no exchange is cut off,
    // and then removes the entry. Both locks are taken pool first, as in close_if_alone.
    ~SerialPortReference()
    {
        std::lock_guard lock(pool_lock());
        auto& pool = serial_pool();
        const auto it = pool.find(port_);
        if (it == pool.end())
            return;
        if (--it->second.references > 0)
            return;
        {
            std::lock_guard line(*it->second.lock);
            it->second.client->close();
        }
        pool.erase(it);
    }

    // Closes the line when nobody else holds it.
    void close_if_alone()
    {
        // With other holders the line stays open, since they are still using it.
        std::lock_guard lock(pool_lock());
        const auto it = serial_pool().find(port_);
        if (it == serial_pool().end() || it->second.references != 1)
            return;
        std::lock_guard line(*it->second.lock);
        it->second.client->close();
    }

    std::shared_ptr<ModbusClient> client;
    std::shared_ptr<std::mutex> lock_of_port;

private:
    const std::string port_;
};

// validate_config throws before any client or pool entry exists.
ModbusDriver::ModbusDriver(const Json& config, const Json& protocol, DeviceData& dev_data)
    : protocol_(protocol), dev_data_(dev_data)
{
    const ModbusSettings settings = validate_config(config);
    // A devId outside 0 to 255 does not stop construction; unit() throws on every request instead.
    const auto unit_of = [](const Json& dev_id) -> std::optional<int> {
        if (!whole_in(dev_id, 0, 255))
            return std::nullopt; // every pass fails: no request can carry it
        return static_cast<int>(*whole(dev_id));
    };
    poll_tasks_ = gen_modbus_task_list(protocol_);
    if (settings.mode == "tcp") {
        // Over TCP devId is optional and the unit defaults to 1.
        device_id_ = settings.dev_id ? unit_of(*settings.dev_id) : std::optional<int>(kDefaultTcpUnit);
        client_ = make_modbus_tcp_client(settings.host, settings.tcp_port);
        return;
    }
    // validate_config always sets dev_id for the serial modes.
    device_id_ = unit_of(*settings.dev_id);
    is_serial_ = true;
    serial_port_ = settings.serial.port;
    pool_reference_ = std::make_unique<SerialPortReference>(serial_port_, settings.serial, settings.mode == "ascii");
    client_ = pool_reference_->client;
    serial_lock_ = pool_reference_->lock_of_port;
}

ModbusDriver::~ModbusDriver()
{
    // Only a TCP client is closed here; a serial client is given back by pool_reference_'s
    // destructor, and errors are reported rather than thrown out of the destructor.
    if (!is_serial_ && client_) {
        try {
            client_->close();
        } catch (...) {
            report_once("Modbus close", current_exception_text());
        }
    }
    // pool_reference_ gives the serial port back as it goes.
}

// Counts the drivers that hold the port; 0 when no entry exists.
int ModbusDriver::serial_pool_references(const std::string& port)
{
    std::lock_guard lock(pool_lock());
    const auto it = serial_pool().find(port);
    return it == serial_pool().end() ? 0 : it->second.references;
}

std::uint8_t ModbusDriver::unit() const
{
    if (!device_id_)
        throw std::invalid_argument("the unit address is not a whole number from 0 to 255");
    return static_cast<std::uint8_t>(*device_id_);
}

// A serial client is opened under the port's mutex because other drivers may be mid-exchange on
// it; an exception is reported and counts as not connected.
bool ModbusDriver::connect()
{
    if (!client_)
        return false;
    try {
        if (is_serial_) {
            std::lock_guard line(*serial_lock_);
            connected_ = client_->open();
        } else {
            connected_ = client_->open();
        }
    } catch (...) {
        report_once("Modbus connect", current_exception_text());
        connected_ = false;
    }
    return connected_;
}

// A serial driver only marks itself disconnected and closes the line when it is the sole holder;
// the result is always true.
bool ModbusDriver::disconnect()
{
    try {
        if (is_serial_) {
            connected_ = false;
            pool_reference_->close_if_alone();
        } else if (client_) {
            client_->close();
            connected_ = false;
        }
    } catch (...) {
        report_once("Modbus disconnect", current_exception_text());
    }
    return true;
}

// The port's mutex stays held for the writes and every read task, so no other driver's frame comes
// between them; a failed write ends the pass before any read.
bool ModbusDriver::sync_data()
{
    if (!connected_ || !client_)
        return false;
    try {
        // Stays empty for TCP, which has no line to share.
        std::unique_lock<std::mutex> line;
        if (is_serial_)
            line = std::unique_lock(*serial_lock_);
        if (!check_set_data())
            return false;
        return execute_poll_tasks();
    } catch (...) {
        report_once("Modbus poll", current_exception_text());
        return false;
    }
}

// Carries out the queued writes, oldest first. False when one failed: the pass
// ends there and the writes behind it wait for the next pass.
bool ModbusDriver::check_set_data()
{
    while (dev_data_.is_need_write()) {
        const auto write = dev_data_.get_need_write_data();
        if (!write)
            break;
        const auto entry = protocol_.find(write->first);
        if (entry == protocol_.end() || !entry->is_object())
            continue;
        std::optional<ModbusRequest> request;
        try {
            // unit() throws std::invalid_argument for a bad devId, and the catch below skips the
            // write.
            request = plan_modbus_write(*entry, write->second, dev_data_, unit());
        } catch (const std::exception&) {
            continue; // a write that cannot be made costs only itself, never the poll
        }
        if (!request)
            continue;
        try {
            client_->transact(*request); // an exception answer is not reported anywhere
        } catch (const ModbusError&) {
            // Only ModbusError ends the pass here; a std::invalid_argument from encoding passes up
            // to sync_data, which reports it and returns false.
            return false;
        }
    }
    return true;
}

// True when at least one task got a normal answer; exception answers and failed tasks do not
// count.
bool ModbusDriver::execute_poll_tasks()
{
    bool any_good = false;
    for (const auto& task : poll_tasks_) {
        const auto& req = task.mdb_task;
        // Reached only by the unreadable tasks, which come last; the exception ends the pass
        // through sync_data's handler.
        if (req.func < 1 || req.func > 4)
            throw std::runtime_error("variable " + task.var_id_list.front() + " cannot be read: bad rFunc, rAddr or bytes");
        ModbusAnswer answer;
        try {
            // With a bad devId unit() throws std::invalid_argument, caught below, so every task of
            // the pass is skipped.
            answer = client_->transact(ModbusRequest::read(unit(), static_cast<std::uint8_t>(req.func),
                                                           static_cast<std::uint16_t>(req.reg_addr),
                                                           static_cast<std::uint16_t>(req.reg_num)));
        } catch (const ModbusError&) {
            continue; // time-out, lost connection, garbled answer: the next task may still work
        } catch (const std::invalid_argument&) {
            // A request no frame can carry (a variable of more registers than
            // one read may ask for): only this task fails, as if the unit had
            // refused it, and the rest of the pass goes on.
            continue;
        }
        if (answer.is_exception())
            continue;
        any_good = true;
        const ModbusDecoded decoded = process_response_data(task, answer, protocol_);
        // Values decoded before an error are still stored before the pass ends.
        for (const auto& [id, value] : decoded.values)
            dev_data_.set(id, value);
        if (decoded.error)
            return false;
    }
    return any_good;
}

} // namespace tessivar
