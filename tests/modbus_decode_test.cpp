// The Modbus driver's pure parts: settings validation, request grouping, answer
// decoding, write encoding and the frame codec. No device is involved.

#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/device_data.h"
#include "drivers/modbus_codec.h"
#include "drivers/modbus_driver.h"

using namespace tessivar;

namespace {

Json parse(const std::string& text)
{
    return Json::parse(text);
}

// Builds a driver from the settings with an empty variable table and returns the text of the
// std::runtime_error its constructor throws, or an empty string when construction succeeds, so an
// empty result means every check passed. Any other exception type is not caught here and fails the
// calling test.
std::string validation_message(const Json& config)
{
    DeviceData data;
    try {
        ModbusDriver driver(config, Json::object(), data);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Lays out a read request as the grouping code does: the ids in request order, each id's starting
// offset within the request, and then the function, first address and count, in that order. It
// serves both as an expected result and as input to process_response_data.
ModbusReadTask task_of(std::vector<std::string> ids, std::vector<int> offsets, int func, int addr, int num)
{
    ModbusReadTask task;
    task.var_id_list = std::move(ids);
    task.offset_list = std::move(offsets);
    task.mdb_task = {func, addr, num};
    return task;
}

// Fills only the register words of an answer. The bit list stays empty, so this suits register
// functions only.
ModbusAnswer registers(std::vector<std::uint16_t> words)
{
    ModbusAnswer answer;
    answer.registers = std::move(words);
    return answer;
}

} // namespace

// Each case breaks one setting of an otherwise valid config, so the expected message shows which
// check runs first. The cases show several rules. Mode is matched without regard to case. Host
// must be a non-blank string. Port must be an integer in 1-65535, so both the string "502" and
// 502.0 fail. devId is checked before the serial settings. A missing member is reported under the
// mode's name, while a bad value gets the shared serial wording.
TEST(ModbusValidation, EachCheckGivesItsMessageInOrder)
{
    // The one complete config here. rtu_with and rtu_without work on copies, so every serial case
    // starts from these seven valid members and changes just one of them.
    const Json rtu = parse(R"({"mode": "RTU", "devId": 1, "port": "/dev/ttyS9", "baudrate": 9600,
                               "parity": "N", "stopbits": 1, "bytesize": 8})");
    const auto rtu_with = [&](const std::string& member, const Json& value) {
        Json c = rtu;
        c[member] = value;
        return c;
    };
    const auto rtu_without = [&](const std::string& member) {
        Json c = rtu;
        c.erase(member);
        return c;
    };
    struct Case {
        Json config;
        std::string message;
    };
    // An unsupported mode is echoed in lower case, so "UDP" shows as udp. A numeric mode is
    // printed as its number.
    const std::vector<Case> cases = {
        {parse(R"({})"), "Modbus缺少必需参数: mode"},
        {parse(R"({"mode": "TCP"})"), "Modbus TCP模式缺少必需参数: host"},
        {parse(R"({"mode": "tcp", "host": "  "})"), "Modbus TCP模式host参数必须是非空字符串"},
        {parse(R"({"mode": "tcp", "host": 127})"), "Modbus TCP模式host参数必须是非空字符串"},
        {parse(R"({"mode": "Tcp", "host": "127.0.0.1"})"), "Modbus TCP模式缺少必需参数: port"},
        {parse(R"({"mode": "tcp", "host": "127.0.0.1", "port": 0})"), "Modbus TCP模式port参数必须是1-65535之间的整数"},
        {parse(R"({"mode": "tcp", "host": "127.0.0.1", "port": 70000})"), "Modbus TCP模式port参数必须是1-65535之间的整数"},
        {parse(R"({"mode": "tcp", "host": "127.0.0.1", "port": "502"})"), "Modbus TCP模式port参数必须是1-65535之间的整数"},
        {parse(R"({"mode": "tcp", "host": "127.0.0.1", "port": 502.0})"), "Modbus TCP模式port参数必须是1-65535之间的整数"},
        {rtu_without("devId"), "Modbus缺少必需参数: devId"},
        {rtu_without("port"), "Modbus RTU模式缺少必需参数: port"},
        {rtu_with("port", " "), "Modbus串口模式port参数必须是非空字符串"},
        {rtu_without("baudrate"), "Modbus RTU模式缺少必需参数: baudrate"},
        {rtu_with("baudrate", 0), "Modbus串口模式baudrate参数必须是正整数"},
        {rtu_with("baudrate", "9600"), "Modbus串口模式baudrate参数必须是正整数"},
        {rtu_without("parity"), "Modbus RTU模式缺少必需参数: parity"},
        {rtu_with("parity", "n"), "Modbus串口模式parity参数必须是'N'(无校验),'E'(偶校验),'O'(奇校验)之一"},
        {rtu_without("stopbits"), "Modbus RTU模式缺少必需参数: stopbits"},
        {rtu_with("stopbits", 3), "Modbus串口模式stopbits参数必须是1或1.5或2"},
        {rtu_without("bytesize"), "Modbus RTU模式缺少必需参数: bytesize"},
        {rtu_with("bytesize", 9), "Modbus串口模式bytesize参数必须是5,6,7,8之一"},
        // A rate the line has no setting for (libmodbus would run at 9600), and
        // unit addresses RTU framing in libmodbus refuses on every request.
        {rtu_with("baudrate", 12345), "Modbus串口模式baudrate参数不是串口支持的波特率: 12345"},
        {rtu_with("baudrate", 9601), "Modbus串口模式baudrate参数不是串口支持的波特率: 9601"},
        {rtu_with("devId", 248), "Modbus RTU模式devId参数必须是0-247之间的整数"},
        {rtu_with("devId", 255), "Modbus RTU模式devId参数必须是0-247之间的整数"},
        {parse(R"({"mode": "UDP"})"), "不支持的Modbus模式: udp"},
        {parse(R"({"mode": 7})"), "不支持的Modbus模式: 7"},
    };
    // The config is printed on failure so the broken case can be found among the many that share
    // this loop.
    for (const auto& c : cases) {
        EXPECT_EQ(validation_message(c.config), c.message) << to_line_json(c.config);
    }
    // ASCII runs the same serial checks. Only the mode name in the missing-member message changes.
    Json ascii = rtu_without("port");
    ascii["mode"] = "ascii";
    EXPECT_EQ(validation_message(ascii), "Modbus ASCII模式缺少必需参数: port");
    // Accepted settings build without touching any device.
    EXPECT_EQ(validation_message(parse(R"({"mode": "TCP", "host": " 127.0.0.1 ", "port": 502})")), "");
    // A stop-bit count of 1.5 is accepted as a float, while the TCP port above had to be an
    // integer.
    EXPECT_EQ(validation_message(rtu_with("stopbits", 1.5)), "");
    // 247 is the highest RTU unit that passes; 248 and 255 fail in the cases above.
    EXPECT_EQ(validation_message(rtu_with("devId", 247)), "");
    EXPECT_EQ(validation_message(rtu_with("baudrate", 115200)), "");
    // ASCII has no 0-247 unit bound, so unit 254 passes where RTU refuses it.
    Json ascii_high_unit = rtu_with("devId", 254);
    ascii_high_unit["mode"] = "ascii";
    EXPECT_EQ(validation_message(ascii_high_unit), "") << "our own ASCII framing takes every unit";
    // The supported-rate check still applies to ASCII, so the same unit fails once the rate is
    // 12345.
    ascii_high_unit["baudrate"] = 12345;
    EXPECT_EQ(validation_message(ascii_high_unit), "Modbus串口模式baudrate参数不是串口支持的波特率: 12345");
}

// The expected groups follow these rules, traced from the cases. Variables are sorted by function,
// then by address. A register variable spans bytes/2 registers and a bit variable spans bytes
// bits, with bytes defaulting to 2. A variable joins the open request when its address lies at
// most max_gap past the request's last address. For registers with no max_gap given, that is 10: b
// at 10 joins a at 0, but c at 21 is 11 past b and does not. A join that would pass 125 registers
// opens a new request instead.
TEST(ModbusTaskList, GroupsAsTheLimitsAllow)
{
    struct Case {
        const char* name;
        std::string table;
        std::vector<ModbusReadTask> expected;
    };
    // Worked first case: a, b and c (c takes registers 5 and 6) form one request of 7 registers
    // from 0, with offsets 0, 1 and 5. d at 30 is 24 past register 6, so it starts its own
    // request. In the max_regs case, a alone is 1 register, under 2, so b joins and the count
    // becomes 3. c then finds 3 already past the limit and starts anew.
    const std::vector<Case> cases = {
        {"consecutive and gapped holding registers",
         R"({"a": {"rFunc": 3, "rAddr": 0}, "b": {"rFunc": 3, "rAddr": 1}, "c": {"rFunc": 3, "rAddr": 5, "bytes": 4},
             "d": {"rFunc": 3, "rAddr": 30}})",
         {task_of({"a", "b", "c"}, {0, 1, 5}, 3, 0, 7), task_of({"d"}, {0}, 3, 30, 1)}},
        {"a gap of max_gap joins, one more opens a new request",
         R"({"a": {"rFunc": 4, "rAddr": 0}, "b": {"rFunc": 4, "rAddr": 10}, "c": {"rFunc": 4, "rAddr": 21}})",
         {task_of({"a", "b"}, {0, 10}, 4, 0, 11), task_of({"c"}, {0}, 4, 21, 1)}},
        {"coils 150 bits apart share a request",
         R"({"x": {"rFunc": 1, "rAddr": 0, "bytes": 1}, "y": {"rFunc": 1, "rAddr": 150, "bytes": 1}})",
         {task_of({"x", "y"}, {0, 150}, 1, 0, 151)}},
        {"32-bit and 16-bit at one address, table order kept",
         R"({"w": {"rFunc": 3, "rAddr": 10, "bytes": 4}, "h": {"rFunc": 3, "rAddr": 10}})",
         {task_of({"w", "h"}, {0, 0}, 3, 10, 2)}},
        {"functions apart, sorted by function then address; settings skipped",
         R"({"max_regs": 125, "i": {"rFunc": 4, "rAddr": 0}, "h": {"rFunc": 3, "rAddr": 9}, "z": {"rFunc": 0, "rAddr": 1},
             "n": {"rAddr": 2}, "d": {"rFunc": 2, "rAddr": 4}})",
         {task_of({"d"}, {0}, 2, 4, 2), task_of({"h"}, {0}, 3, 9, 1), task_of({"i"}, {0}, 4, 0, 1)}},
        {"max_regs is tested before the join",
         R"({"max_regs": 2, "a": {"rFunc": 3, "rAddr": 0}, "b": {"rFunc": 3, "rAddr": 1, "bytes": 4},
             "c": {"rFunc": 3, "rAddr": 3}})",
         {task_of({"a", "b"}, {0, 1}, 3, 0, 3), task_of({"c"}, {0}, 3, 3, 1)}},
        {"a join past 125 registers opens a new request",
         R"({"a": {"rFunc": 3, "rAddr": 0, "bytes": 240}, "b": {"rFunc": 3, "rAddr": 129, "bytes": 4}})",
         {task_of({"a"}, {0}, 3, 0, 120), task_of({"b"}, {0}, 3, 129, 2)}},
        {"limits past the 64-bit range act as none (max_regs) and as ever-apart (max_gap)",
         R"({"max_regs": 9223372036854775807, "max_gap": 9223372036854775807, "x": {"rFunc": 1, "rAddr": 0},
             "y": {"rFunc": 1, "rAddr": 1990, "bytes": 10}, "z": {"rFunc": 2, "rAddr": 0}})",
         {task_of({"x", "y"}, {0, 1990}, 1, 0, 2000), task_of({"z"}, {0}, 2, 0, 2)}},
        {"a most negative gap joins nothing apart",
         R"({"max_gap": -9223372036854775808, "x": {"rFunc": 2, "rAddr": 0}, "y": {"rFunc": 2, "rAddr": 5}})",
         {task_of({"x"}, {0}, 2, 0, 2), task_of({"y"}, {0}, 2, 5, 2)}},
        {"a variable running past the last address is unreadable, however large its size",
         R"({"a": {"rFunc": 3, "rAddr": 65534, "bytes": 4}, "b": {"rFunc": 3, "rAddr": 65535, "bytes": 4},
             "c": {"rFunc": 4, "rAddr": 0, "bytes": 18446744073709551.554}, "d": {"rFunc": 1, "rAddr": 65535, "bytes": 2}})",
         {task_of({"a"}, {0}, 3, 65534, 2), task_of({"b"}, {0}, 0, 0, 0), task_of({"c"}, {0}, 0, 0, 0),
          task_of({"d"}, {0}, 0, 0, 0)}},
        {"unreadable variables come last, one request each",
         R"({"t": {"rFunc": "3", "rAddr": 0}, "a": {"rFunc": 3, "rAddr": 0}, "u": {"rFunc": 3},
             "v": {"rFunc": 9, "rAddr": 0}})",
         {task_of({"a"}, {0}, 3, 0, 1), task_of({"t"}, {0}, 0, 0, 0), task_of({"u"}, {0}, 0, 0, 0),
          task_of({"v"}, {0}, 0, 0, 0)}},
    };
    // Unreadable variables come last, one request each, with function, address and count all 0.
    // These are variables that run past address 65535, have a non-numeric or unknown rFunc, or
    // lack rAddr. An rFunc of 0 or no rFunc at all, and setting keys such as max_regs, produce no
    // task.
    for (const auto& c : cases) {
        const auto tasks = gen_modbus_task_list(parse(c.table));
        // The sizes must match before the vectors are indexed, hence ASSERT. Each field is
        // compared on its own, so a failure names the case, the task index and the field.
        ASSERT_EQ(tasks.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            EXPECT_EQ(tasks[i].var_id_list, c.expected[i].var_id_list) << c.name << " task " << i;
            EXPECT_EQ(tasks[i].offset_list, c.expected[i].offset_list) << c.name << " task " << i;
            EXPECT_EQ(tasks[i].mdb_task.func, c.expected[i].mdb_task.func) << c.name << " task " << i;
            EXPECT_EQ(tasks[i].mdb_task.reg_addr, c.expected[i].mdb_task.reg_addr) << c.name << " task " << i;
            EXPECT_EQ(tasks[i].mdb_task.reg_num, c.expected[i].mdb_task.reg_num) << c.name << " task " << i;
        }
    }
}

// Each case decodes one variable "v" at offset 0 of a function-3 answer holding the given words.
// Bits 4 to 7 of 0x1234 give 3. A cut field is not sign-extended: bits 0 to 7 of 0x00FF give 255,
// and bits 16 to 31 of 0x80000000 give 32768. 32-bit types take the first register as the high
// word, so 0x0001, 0x0002 gives 65538. coff multiplies the raw value: 2301 gives 230.1, and 0xFF85
// (int16 -123) gives -12.3.
TEST(ModbusDecode, EveryTypeScaleCutSignAndMap)
{
    struct Case {
        const char* entry;
        std::vector<std::uint16_t> words;
        Json expected;
    };
    // Float cases: 0x4148 0x0000 is IEEE single 12.5. It is expected as the integer 12 with no
    // coff and as 0.12 with coff 0.01. 0x3F9D70A4 is about 1.23 and gives 0.001 at coff 0.001. Map
    // entries read value:result. Entries that do not parse ("x:5", "3:1:2") are ignored, and an
    // unmatched value gives 0. The ! entry matches 5 here, which differs from its key 0. The last
    // three cases show that extreme bit numbers yield 0 rather than an error.
    const std::vector<Case> cases = {
        {R"({"sbit": 4, "ebit": 7})", {0x1234}, 3},
        {R"({"type": "int16_b", "sbit": 0, "ebit": 15})", {0xFFFF}, -1},
        {R"({"type": "int16_b", "sbit": 0, "ebit": 7})", {0x00FF}, 255},
        {R"({"type": "uint16_b", "sbit": 0, "ebit": 15, "coff": 0.1})", {2301}, 230.1},
        {R"({"type": "int16_b", "sbit": 0, "ebit": 15, "coff": 0.1})", {0xFF85}, -12.3},
        {R"({"type": "int32_b", "sbit": 0, "ebit": 31})", {0xFFFF, 0xFFFE}, -2},
        {R"({"type": "uint32_b", "sbit": 0, "ebit": 31})", {0x0001, 0x0002}, 65538},
        {R"({"type": "uint32_b", "sbit": 0, "ebit": 31, "coff": 0.01})", {0xFFFF, 0xFFFF}, 42949672.95},
        {R"({"type": "int32_b", "sbit": 16, "ebit": 31})", {0x8000, 0x0000}, 32768},
        {R"({"type": "float_b"})", {0x4148, 0x0000}, 12},
        {R"({"type": "float_b", "coff": 0.01})", {0x4148, 0x0000}, 0.12}, // 0.125: the tie goes to even
        {R"({"type": "float_b", "coff": 0.001})", {0x3F9D, 0x70A4}, 0.001},
        {R"({"sbit": 0, "ebit": 3, "map": "2:1; x:5; 3:1:2; 4:2"})", {4}, 2},
        {R"({"sbit": 0, "ebit": 3, "map": "2:1;4:2"})", {7}, 0},
        {R"({"sbit": 0, "ebit": 15, "map": "!0:9"})", {5}, 9},
        // Bit numbers at the ends of the 64-bit range: a last bit far below the
        // first cuts an empty field; a first bit past the register leaves nothing.
        {R"({"sbit": 0, "ebit": -9223372036854775808})", {0x1234}, 0},
        {R"({"sbit": 9223372036854775807, "ebit": -9223372036854775808})", {0x1234}, 0},
        {R"({"type": "uint32_b", "sbit": 0, "ebit": -9223372036854775808})", {1, 2}, 0},
    };
    for (const auto& c : cases) {
        const Json table = {{"v", parse(c.entry)}};
        // Every case uses the same two-register function-3 task. The one-word cases show that the
        // decoder reads only the words its variable needs.
        const auto decoded = process_response_data(task_of({"v"}, {0}, 3, 0, 2), registers(c.words), table);
        // decoded.error is dereferenced only in the failure message, which gtest evaluates only
        // when the assertion fails.
        ASSERT_FALSE(decoded.error) << c.entry << ": " << *decoded.error;
        ASSERT_EQ(decoded.values.size(), 1u) << c.entry;
        EXPECT_EQ(decoded.values[0].second, c.expected) << c.entry;
        // Equality of numbers may not tell 12 from 12.0, so the integer kind is compared too. A
        // whole expected result must come back as an integer.
        EXPECT_EQ(decoded.values[0].second.is_number_integer(), c.expected.is_number_integer()) << c.entry;
    }
}

// The bit answer {true, false, true} gives "on" (offset 2) the value 1, with its coff of 0.1 not
// applied. "off" (offset 1) gets 0. A variable of unknown type ("bcd") yields no value and no
// error, unlike the broken entries of the next test.
TEST(ModbusDecode, BitsTakeNoCoefficientAndUnknownTypesAreSkipped)
{
    const Json table = parse(R"({"on": {"rFunc": 2, "coff": 0.1}, "off": {"rFunc": 2}, "odd": {"rFunc": 3, "type": "bcd"}})");
    ModbusAnswer answer;
    answer.bits = {true, false, true};
    auto decoded = process_response_data(task_of({"on", "off"}, {2, 1}, 2, 0, 3), answer, table);
    ASSERT_FALSE(decoded.error);
    ASSERT_EQ(decoded.values.size(), 2u);
    EXPECT_EQ(decoded.values[0].second, 1.0);
    EXPECT_EQ(decoded.values[1].second, 0);
    decoded = process_response_data(task_of({"odd"}, {0}, 3, 0, 1), registers({7}), table);
    EXPECT_FALSE(decoded.error);
    EXPECT_TRUE(decoded.values.empty());
}

// Decoding stops at the first variable it cannot decode. "good" is kept and the error is set, but
// "after" is never decoded, although it is valid. The breaks tested are: a typed entry with no bit
// numbers; a 32-bit or float value needing a second register the one-word answer lacks; a last bit
// past the value's width; a negative first bit; and a non-numeric coff. An empty field, by
// contrast, decodes to 0 in the test above.
TEST(ModbusDecode, BrokenVariableEndsTheTaskAfterTheGoodOnes)
{
    struct Case {
        const char* why;
        const char* entry;
        std::vector<std::uint16_t> words;
    };
    const std::vector<Case> cases = {
        {"no sbit/ebit", R"({"type": "uint16_b"})", {1, 2}},
        {"32-bit on the last register", R"({"type": "uint32_b", "sbit": 0, "ebit": 31})", {1}},
        {"float on the last register", R"({"type": "float_b"})", {1}},
        {"negative shift", R"({"sbit": 0, "ebit": 40})", {1, 2}},
        {"negative shift, far", R"({"sbit": 0, "ebit": 9223372036854775807})", {1, 2}},
        {"negative first bit", R"({"sbit": -9223372036854775808, "ebit": 9223372036854775807})", {1, 2}},
        {"coff not a number", R"({"sbit": 0, "ebit": 15, "coff": "x"})", {1, 2}},
    };
    for (const auto& c : cases) {
        const Json table = {{"good", parse(R"({"sbit": 0, "ebit": 15})")}, {"bad", parse(c.entry)},
                            {"after", parse(R"({"sbit": 0, "ebit": 15})")}};
        const auto decoded =
            process_response_data(task_of({"good", "bad", "after"}, {0, 0, 0}, 3, 0, 1), registers(c.words), table);
        EXPECT_TRUE(decoded.error) << c.why;
        ASSERT_EQ(decoded.values.size(), 1u) << c.why;
        EXPECT_EQ(decoded.values[0].first, "good") << c.why;
    }
}

// 0x7FC00000 is an IEEE single-precision NaN. That variable gets no value and no error is raised,
// while "next" at offset 2 still decodes as 42.
TEST(ModbusDecode, NotANumberFromAFloatRegisterIsNotStored)
{
    const Json table = parse(R"({"nan": {"type": "float_b", "coff": 0.1}, "next": {"sbit": 0, "ebit": 15}})");
    const auto decoded = process_response_data(task_of({"nan", "next"}, {0, 2}, 3, 0, 3),
                                               registers({0x7FC0, 0x0000, 42}), table);
    EXPECT_FALSE(decoded.error);
    ASSERT_EQ(decoded.values.size(), 1u);
    EXPECT_EQ(decoded.values[0], (std::pair<std::string, Json>{"next", 42}));
}

TEST(ModbusWrite, RequestsForEachWriteFunction)
{
    DeviceData store;
    // "ctrl" holds 0x00F1 so that function-6 cases naming it show a read-modify-write: writing 10
    // into bits 4 to 7 of 0x00F1 gives 0x00A1.
    store.set("ctrl", 0x00F1);
    struct Case {
        const char* entry;
        Json target;
        std::uint8_t function;
        std::vector<std::uint16_t> words; // fc 6: {value}; fc 5: {0xFF00 or 0}
        std::vector<bool> bits;
    };
    // Without a name, the bits outside the field are 0 (0x00A0). A name missing from the store
    // also counts as 0, and 255 is cut to the field's 4 bits, giving 0x00F0. Function 5 sends
    // 0xFF00 for true and 0 for 0.5. Function 15 sends one bit per value.
    const std::vector<Case> cases = {
        {R"({"wAddr": 7, "wFunc": 16, "type": "uint16_b", "coff": 0.1})", 23.45, 16, {234}, {}},
        {R"({"wAddr": 7, "wFunc": 16, "type": "int16_b"})", -2, 16, {0xFFFE}, {}},
        {R"({"wAddr": 7, "wFunc": 16, "type": "uint32_b"})", 65538, 16, {1, 2}, {}},
        {R"({"wAddr": 7, "wFunc": 16, "type": "int32_b"})", "-2", 16, {0xFFFF, 0xFFFE}, {}},
        {R"({"wAddr": 7, "wFunc": 16, "type": "float_b", "coff": 0.1})", 1.25, 16, {0x4148, 0x0000}, {}},
        {R"({"wAddr": 7, "wFunc": 6, "sbit": 4, "ebit": 7, "name": "ctrl"})", 10, 6, {0x00A1}, {}},
        {R"({"wAddr": 7, "wFunc": 6, "sbit": 4, "ebit": 7})", 10, 6, {0x00A0}, {}},
        {R"({"wAddr": 7, "wFunc": 6, "sbit": 4, "ebit": 7, "name": "missing"})", 255, 6, {0x00F0}, {}},
        {R"({"wAddr": 7, "wFunc": 6, "sbit": 0, "ebit": 15, "coff": 0.1})", 230.5, 6, {2305}, {}},
        // An empty field (last bit far below the first) leaves the register as it was.
        {R"({"wAddr": 7, "wFunc": 6, "sbit": 0, "ebit": -9223372036854775808, "name": "ctrl"})", 10, 6, {0x00F1}, {}},
        {R"({"wAddr": 7, "wFunc": 5})", 0.5, 5, {0x0000}, {}},
        {R"({"wAddr": 7, "wFunc": 5})", true, 5, {0xFF00}, {}},
        {R"({"wAddr": 7, "wFunc": 15})", 1, 15, {}, {true}},
    };
    for (const auto& c : cases) {
        const auto request = plan_modbus_write(parse(c.entry), c.target, store, 3);
        ASSERT_TRUE(request) << c.entry;
        EXPECT_EQ(request->unit, 3);
        EXPECT_EQ(request->address, 7) << c.entry;
        EXPECT_EQ(request->function, c.function) << c.entry;
        // Which payload member is checked depends on the function: words for 16, bits for 15, and
        // the single value for 5 and 6.
        if (c.function == 16)
            EXPECT_EQ(request->words, c.words) << c.entry;
        else if (c.function == 15)
            EXPECT_EQ(request->bits, c.bits) << c.entry;
        else
            EXPECT_EQ(request->value, c.words.at(0)) << c.entry;
    }
}

// There are two outcomes. An entry that cannot describe a write yields no request and no
// exception: no wAddr, no type for function 16, an unknown type, a read function, or no wFunc. A
// described write whose value or entry is unusable throws std::runtime_error: a non-numeric or
// null target, the string "nan", a coff of 0, function 6 without bit numbers, or a wAddr that is
// not a number.
TEST(ModbusWrite, DroppedOrRefused)
{
    DeviceData store;
    for (const char* dropped : {R"({"wFunc": 16, "type": "uint16_b"})", R"({"wAddr": 1, "wFunc": 16})",
                                R"({"wAddr": 1, "wFunc": 16, "type": "bcd"})", R"({"wAddr": 1, "wFunc": 3})",
                                R"({"wAddr": 1})"})
        EXPECT_FALSE(plan_modbus_write(parse(dropped), 1, store, 1)) << dropped;
    for (const auto& [entry, target] : std::vector<std::pair<const char*, Json>>{
             {R"({"wAddr": 1, "wFunc": 16, "type": "uint16_b"})", "abc"},
             {R"({"wAddr": 1, "wFunc": 16, "type": "uint16_b"})", nullptr},
             {R"({"wAddr": 1, "wFunc": 16, "type": "uint16_b", "coff": 0})", 5},
             {R"({"wAddr": 1, "wFunc": 16, "type": "uint16_b"})", "nan"},
             {R"({"wAddr": 1, "wFunc": 6})", 5},
             {R"({"wAddr": "one", "wFunc": 6, "sbit": 0, "ebit": 15})", 5}})
        EXPECT_THROW(plan_modbus_write(parse(entry), target, store, 1), std::runtime_error) << entry;
}

// The request reads 2 holding registers from 0x10 at unit 5. The answer PDU is function 3, byte
// count 4, then the words 0x1234 and 0xABCD. Each framing must carry that PDU back to the same
// words.
TEST(ModbusCodec, FramesRoundTripAndEveryCorruptionIsCaught)
{
    const auto request = ModbusRequest::read(5, 3, 0x10, 2);
    const Bytes answer_pdu = {3, 4, 0x12, 0x34, 0xAB, 0xCD};
    const std::vector<std::uint16_t> words = {0x1234, 0xABCD};

    // The request PDU is the function code, then the address and the count as big-endian 16-bit
    // values.
    EXPECT_EQ(encode_request_pdu(request), (Bytes{3, 0x00, 0x10, 0x00, 0x02}));
    // frame_tcp takes the transaction id before the unit. The decoder is given the id it expects
    // and refuses any other (the "other transaction" case below).
    EXPECT_EQ(decode_tcp_answer(request, 9, frame_tcp(9, 5, answer_pdu)).registers, words);
    EXPECT_EQ(decode_rtu_answer(request, frame_rtu(5, answer_pdu)).registers, words);
    EXPECT_EQ(decode_ascii_answer(request, frame_ascii(5, answer_pdu)).registers, words);
    // Hex digits in lower case must decode as well.
    std::string lower_case = frame_ascii(5, answer_pdu);
    for (auto& c : lower_case)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(decode_ascii_answer(request, lower_case).registers, words);
    // A known RTU frame: unit 1, read 2 holding registers from 0.
    EXPECT_EQ(frame_rtu(1, Bytes{3, 0, 0, 0, 2}), (Bytes{1, 3, 0, 0, 0, 2, 0xC4, 0x0B}));
    // The RTU frame above ends in its CRC, low byte first. In the ASCII frame, 01+03+00+00+00+0A
    // is 0x0E, and its two's complement 0xF2 is the LRC before CR LF.
    EXPECT_EQ(frame_ascii(1, Bytes{3, 0, 0, 0, 10}), ":01030000000AF2\r\n");

    // An exception answer has the function's high bit set (0x83 for function 3) followed by a code
    // byte. It is returned, not thrown.
    const auto exception = decode_rtu_answer(request, frame_rtu(5, Bytes{0x83, 0x02}));
    ASSERT_TRUE(exception.is_exception());
    EXPECT_EQ(*exception.exception_code, 2);

    Bytes bad_crc = frame_rtu(5, answer_pdu);
    // Inverting every bit of the last CRC byte.
    bad_crc.back() ^= 0xFF;
    std::string bad_lrc = frame_ascii(5, answer_pdu);
    // The third-last character is the LRC's second hex digit, just before CR LF. Swapping it
    // between 0 and 1 always changes the LRC.
    bad_lrc[bad_lrc.size() - 3] = bad_lrc[bad_lrc.size() - 3] == '0' ? '1' : '0';
    // Each frame must throw ModbusError of kind Garbled. The cases cover: a frame cut inside its
    // hex; a non-hex digit; a reply from another unit; fewer registers than asked (byte count 2);
    // a byte count larger than the data; another function; a frame one byte shorter than its MBAP
    // length; and a write echo whose value 8 differs from the 9 sent.
    const std::vector<std::pair<const char*, std::function<void()>>> garbled = {
        {"bad CRC", [&] { decode_rtu_answer(request, bad_crc); }},
        {"bad LRC", [&] { decode_ascii_answer(request, bad_lrc); }},
        {"no CRLF", [&] { decode_ascii_answer(request, frame_ascii(5, answer_pdu).substr(0, 15)); }},
        {"not hex", [&] { decode_ascii_answer(request, ":05G3\r\n00000\r\n"); }},
        {"other unit", [&] { decode_rtu_answer(request, frame_rtu(6, answer_pdu)); }},
        {"other transaction", [&] { decode_tcp_answer(request, 8, frame_tcp(9, 5, answer_pdu)); }},
        {"short answer", [&] { decode_rtu_answer(request, frame_rtu(5, Bytes{3, 2, 0x12, 0x34})); }},
        {"byte count lies", [&] { decode_rtu_answer(request, frame_rtu(5, Bytes{3, 6, 0x12, 0x34, 0xAB, 0xCD})); }},
        {"other function", [&] { decode_rtu_answer(request, frame_rtu(5, Bytes{4, 4, 0x12, 0x34, 0xAB, 0xCD})); }},
        {"MBAP length", [&] { auto f = frame_tcp(9, 5, answer_pdu); f.pop_back(); decode_tcp_answer(request, 9, f); }},
        {"write echo", [&] {
             decode_rtu_answer(ModbusRequest::write_register(5, 7, 9), frame_rtu(5, Bytes{6, 0, 7, 0, 8}));
         }},
    };
    // A call that returns is reported as accepted. An exception other than ModbusError is not
    // caught and fails the test.
    for (const auto& [why, call] : garbled) {
        try {
            call();
            ADD_FAILURE() << why << ": accepted";
        } catch (const ModbusError& e) {
            EXPECT_EQ(e.kind(), ModbusError::Kind::Garbled) << why;
        }
    }
}

// Function 5 encodes "on" as 0xFF00. For function 15, nine coils need two bytes, packed lowest bit
// first: true, false, true, true gives 0x0D, and the ninth true gives 0x01. Function 16 carries
// the count, a byte count of 4, and then each word big-endian.
TEST(ModbusCodec, WriteRequestsPackAsTheProtocolSays)
{
    EXPECT_EQ(encode_request_pdu(ModbusRequest::write_coil(1, 3, true)), (Bytes{5, 0, 3, 0xFF, 0}));
    EXPECT_EQ(encode_request_pdu(ModbusRequest::write_coils(1, 8, {true, false, true, true, false, false, false, false, true})),
              (Bytes{15, 0, 8, 0, 9, 2, 0x0D, 0x01}));
    EXPECT_EQ(encode_request_pdu(ModbusRequest::write_registers(1, 20, {0x0102, 0x0304})),
              (Bytes{16, 0, 20, 0, 2, 4, 1, 2, 3, 4}));
    // Reads past the protocol limits, 125 registers or 2000 coils, are refused at encoding with
    // std::invalid_argument.
    EXPECT_THROW(encode_request_pdu(ModbusRequest::read(1, 3, 0, 126)), std::invalid_argument);
    EXPECT_THROW(encode_request_pdu(ModbusRequest::read(1, 1, 0, 2001)), std::invalid_argument);
}
