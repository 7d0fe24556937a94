// Modbus answer decoding: the variable table (JSON text up to the first NUL byte)
// is grouped into read requests, and the bytes after it answer them one by one as
// TCP, RTU or ASCII frames, either raw from the input or as well-formed answers
// carrying input data (so the decoding of values is reached past the checksums).
// The table's writes are planned as well.
//
// Input: <variable table JSON> NUL (<kind byte> <length byte> <bytes>)*

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "data/device_data.h"
#include "drivers/modbus_codec.h"
#include "drivers/modbus_driver.h"
#include "support/fuzz_support.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

constexpr std::uint8_t kUnit = 1;
constexpr std::uint16_t kTransaction = 0x1234;

void check_tasks(const Json& table, const std::vector<ModbusReadTask>& tasks)
{
    std::map<std::string, int> seen;
    bool unreadable_seen = false;
    for (const auto& task : tasks) {
        check(!task.var_id_list.empty() && task.var_id_list.size() == task.offset_list.size(),
              "a task's variables and offsets do not pair up");
        for (const auto& id : task.var_id_list)
            ++seen[id];
        const auto& req = task.mdb_task;
        if (req.func == 0) {
            unreadable_seen = true;
            check(task.var_id_list.size() == 1, "an unreadable variable shares its task");
            continue;
        }
        check(!unreadable_seen, "a readable task follows an unreadable one");
        check(req.func >= 1 && req.func <= 4, "a task reads with function " + std::to_string(req.func));
        check(req.reg_addr >= 0 && req.reg_addr <= 65535 && req.reg_num >= 1, "a task's range is impossible");
        for (const int offset : task.offset_list)
            check(offset >= 0 && offset < req.reg_num, "a variable lies outside its task");
        // Joining never takes a request past what one Modbus request carries.
        const int limit = req.func <= 2 ? MAX_READ_BITS : MAX_READ_REGISTERS;
        if (task.var_id_list.size() > 1)
            check(req.reg_num <= limit, "joined variables overflow one request: " + std::to_string(req.reg_num));
    }
    for (const auto& [id, entry] : table.items()) {
        if (!entry.is_object() || !entry.contains("rFunc") || !json_truthy(entry["rFunc"]))
            continue;
        check(seen[id] == 1, "variable " + id + " is not read exactly once");
    }
}

// A frame that parses must be exactly what the framing writes for its contents.
void check_frames(ByteView bytes)
{
    try {
        const TcpFrame frame = parse_tcp_frame(bytes);
        check(frame_tcp(frame.transaction_id, frame.unit, frame.pdu) == Bytes(bytes.begin(), bytes.end()),
              "a TCP frame does not re-frame to itself");
    } catch (const ModbusError&) {
    }
    try {
        const SerialFrame frame = parse_rtu_frame(bytes);
        check(frame_rtu(frame.unit, frame.pdu) == Bytes(bytes.begin(), bytes.end()),
              "an RTU frame does not re-frame to itself");
    } catch (const ModbusError&) {
    }
    const std::string text(bytes.begin(), bytes.end());
    try {
        const SerialFrame frame = parse_ascii_frame(text);
        std::string upper = text;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        check(frame_ascii(frame.unit, frame.pdu) == upper, "an ASCII frame does not re-frame to itself");
    } catch (const ModbusError&) {
    }
}

// A well-formed answer to request whose data bytes come from the input.
Bytes answer_pdu(const ModbusRequest& request, FuzzedDataProvider& input)
{
    const bool bits = request.function <= 2;
    const std::size_t length = bits ? (request.count + 7u) / 8u : request.count * 2u;
    Bytes pdu{request.function, static_cast<std::uint8_t>(length)};
    for (std::size_t i = 0; i < length; ++i)
        pdu.push_back(input.ConsumeIntegral<std::uint8_t>());
    return pdu;
}

void check_answer(const ModbusRequest& request, const ModbusAnswer& answer)
{
    if (answer.is_exception())
        return;
    if (request.function <= 2)
        check(answer.bits.size() == request.count && answer.registers.empty(), "a bit answer holds other than asked");
    else
        check(answer.registers.size() == request.count && answer.bits.empty(), "a register answer holds other than asked");
}

void check_decoded(const ModbusReadTask& task, const ModbusDecoded& decoded)
{
    std::size_t next = 0;
    for (const auto& [id, value] : decoded.values) {
        while (next < task.var_id_list.size() && task.var_id_list[next] != id)
            ++next;
        check(next < task.var_id_list.size(), "decoded " + id + " out of the task's order");
        ++next;
        check(value.is_number() && std::isfinite(value.get<double>()), "variable " + id + " decoded to no finite number");
    }
}

void answer_task(const Json& table, const ModbusReadTask& task, FuzzedDataProvider& input)
{
    const auto& req = task.mdb_task;
    const ModbusRequest request = ModbusRequest::read(kUnit, static_cast<std::uint8_t>(req.func),
                                                      static_cast<std::uint16_t>(req.reg_addr),
                                                      static_cast<std::uint16_t>(req.reg_num));
    try {
        encode_request_pdu(request);
    } catch (const std::invalid_argument&) {
        return; // a variable too long for one request: the driver's pass fails on it
    }

    const auto kind = input.ConsumeIntegral<std::uint8_t>();
    ModbusAnswer answer;
    try {
        if (kind & 0x80) {
            // A well-formed answer (or an exception answer), framed the chosen way.
            Bytes pdu = (kind & 0x40) ? Bytes{static_cast<std::uint8_t>(request.function | 0x80),
                                              input.ConsumeIntegral<std::uint8_t>()}
                                      : answer_pdu(request, input);
            switch (kind % 3) {
            case 0: answer = decode_tcp_answer(request, kTransaction, frame_tcp(kTransaction, kUnit, pdu)); break;
            case 1: answer = decode_rtu_answer(request, frame_rtu(kUnit, pdu)); break;
            default: answer = decode_ascii_answer(request, frame_ascii(kUnit, pdu)); break;
            }
        } else {
            const Bytes raw = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegral<std::uint8_t>());
            check_frames(raw);
            switch (kind % 3) {
            case 0: answer = decode_tcp_answer(request, kTransaction, raw); break;
            case 1: answer = decode_rtu_answer(request, raw); break;
            default: answer = decode_ascii_answer(request, std::string(raw.begin(), raw.end())); break;
            }
        }
    } catch (const ModbusError& e) {
        check(!(kind & 0x80), std::string("a well-formed answer was refused: ") + e.what());
        return;
    }
    check_answer(request, answer);
    if (answer.is_exception())
        return;
    check_decoded(task, process_response_data(task, answer, table));
}

void plan_writes(const Json& table, FuzzedDataProvider& input)
{
    DeviceData store;
    for (const auto& [id, entry] : table.items()) {
        if (!entry.is_object() || !entry.contains("wAddr") || input.remaining_bytes() == 0)
            continue;
        // The stored value of a bit field's register, then the target.
        if (entry.contains("name") && entry["name"].is_string())
            store.set(entry["name"].get<std::string>(), input.ConsumeIntegralInRange<int>(-70000, 70000));
        Json target;
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: target = input.ConsumeIntegral<int>(); break;
        case 1: target = input.ConsumeIntegralInRange<int>(-100000, 100000) / 100.0; break;
        case 2: target = input.ConsumeRandomLengthString(24); break;
        default: target = input.ConsumeBool(); break;
        }
        std::optional<ModbusRequest> request;
        try {
            request = plan_modbus_write(entry, target, store, kUnit);
        } catch (const std::runtime_error&) {
            continue; // refused: an address or target that cannot be written
        }
        if (!request)
            continue;
        try {
            encode_request_pdu(*request);
        } catch (const std::invalid_argument& e) {
            fuzz::fail(std::string("a planned write cannot be sent: ") + e.what());
        }
        check(request->address == entry["wAddr"].get<std::int64_t>(), "a write goes to another address");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto split = fuzz::split_at_nul(data, size);
    const Json table = Json::parse(split.text, nullptr, false);
    if (table.is_discarded() || !table.is_object())
        return 0;
    FuzzedDataProvider input(split.rest.data(), split.rest.size());

    const auto tasks = gen_modbus_task_list(table);
    check_tasks(table, tasks);
    for (const auto& task : tasks) {
        if (task.mdb_task.func == 0 || input.remaining_bytes() == 0)
            continue;
        answer_task(table, task, input);
    }
    plan_writes(table, input);
    return 0;
}
