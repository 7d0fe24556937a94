#include "drivers/hid_driver.h"

#include <algorithm>
#include <mutex>
#include <span>

#include <hidapi.h>

#include "data/device_data.h"
#include "utils/report_once.h"

namespace tessivar {
namespace {

// Serialises hidapi's process-wide state: its initialisation, and the open and
// close paths (opening keeps its last error in one global string that two
// threads opening at once would free twice). Reading and writing reports of open
// devices needs no lock: each handle is used by one device's poll at a time.
std::mutex& hid_library_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Initialises the library once per process, before the first open; a failed
// initialisation is tried again at the next connect. Caller holds the mutex.
bool hid_library_ready()
{
    static bool ready = false;
    if (!ready)
        ready = hid_init() == 0;
    return ready;
}

std::optional<std::uint16_t> usb_number(const Json& config, const char* member)
{
    if (!config.is_object())
        return std::nullopt;
    const auto it = config.find(member);
    if (it == config.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value <= 0xFFFF ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(value)) : std::nullopt;
    }
    const auto value = it->get<std::int64_t>();
    if (value < 0 || value > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// UTF-8 to the platform's wide characters (UTF-32, or UTF-16 where wchar_t has
// 16 bits), as hidapi compares serial numbers. Malformed sequences become U+FFFD.
std::wstring utf8_to_wide(const std::string& text)
{
    std::wstring out;
    const auto emit = [&out](char32_t cp) {
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
                return;
            }
        }
        out.push_back(static_cast<wchar_t>(cp));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, least = 0x10000;
        } else {
            emit(0xFFFD);
            ++i;
            continue;
        }
        std::size_t used = 1;
        bool valid = true;
        for (; used <= extra; ++used) {
            if (i + used >= text.size() || (static_cast<unsigned char>(text[i + used]) & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + used]) & 0x3F);
        }
        const bool scalar = valid && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        emit(scalar ? cp : 0xFFFD);
        i += used; // a broken sequence resumes at the byte that broke it
    }
    return out;
}

} // namespace

void HIDDriver::DeviceCloser::operator()(hid_device_* device) const noexcept
{
    std::lock_guard lock(hid_library_mutex());
    hid_close(device);
}

HIDDriver::HIDDriver(const Json& config, const Json& protocol, DeviceData& dev_data)
    : vendor_id_(usb_number(config, "vendor_id")),
      product_id_(usb_number(config, "product_id")),
      serial_number_(config.is_object() ? config.value("serial_number", Json()) : Json()),
      dev_data_(dev_data),
      report_group_(group_hid_reports(protocol))
{
    for (const auto& report : report_group_) {
        for (const auto& variable : report.variables)
            command_targets_.emplace(variable.id, report.number);
    }
}

HIDDriver::~HIDDriver() = default;

bool HIDDriver::connect()
{
    device_.reset(); // every connect opens a fresh handle

    // Unusable settings never reach the library: the device just stays offline.
    if (!vendor_id_ || !product_id_)
        return false;
    std::wstring serial;
    if (!serial_number_.is_null()) {
        if (!serial_number_.is_string())
            return false;
        serial = utf8_to_wide(serial_number_.get<std::string>());
    }

    hid_device* opened = nullptr;
    {
        std::lock_guard lock(hid_library_mutex());
        if (!hid_library_ready())
            return false;
        opened = hid_open(*vendor_id_, *product_id_, serial.empty() ? nullptr : serial.c_str());
    }
    if (opened == nullptr)
        return false;
    device_.reset(opened);
    hid_set_nonblocking(opened, 1);
    return true;
}

bool HIDDriver::disconnect()
{
    device_.reset();
    return true;
}

bool HIDDriver::sync_data()
{
    try {
        if (!device_)
            return false;
        if (!check_set_data())
            return false;
        return execute_poll_tasks();
    } catch (...) {
        report_once("HID poll", current_exception_text());
        return false; // a poll never throws into the schedule
    }
}

bool HIDDriver::check_set_data()
{
    while (dev_data_.is_need_write()) {
        const auto write = dev_data_.get_need_write_data();
        if (!write)
            break;
        const auto target = command_targets_.find(write->first);
        // Not a variable of this table, or one without a report number to send
        // to: nothing can carry the write, so it is dropped.
        if (target == command_targets_.end() || !target->second)
            continue;
        const auto report = hid_command_report(*target->second);
        if (hid_send_feature_report(device_.get(), report.data(), report.size()) < 0)
            return false;
    }
    return true;
}

bool HIDDriver::execute_poll_tasks()
{
    bool decoded = false;
    std::vector<std::uint8_t> buffer;
    for (const auto& report : report_group_) {
        if (!report.readable())
            continue;
        buffer.assign(report.length, 0);
        buffer[0] = *report.number;
        const int read = hid_get_feature_report(device_.get(), buffer.data(), buffer.size());
        if (read < 0)
            continue; // this report keeps its old values; the next one is still read
        const auto answer = std::span<const std::uint8_t>(buffer).first(std::min<std::size_t>(read, buffer.size()));
        auto result = decode_hid_report(report, answer);
        for (auto& [id, value] : result.values)
            dev_data_.set(id, std::move(value));
        decoded = decoded || result.decoded;
    }
    return decoded;
}

} // namespace tessivar
