// The hid_* functions of hidapi, answered from the FakeHid table. Only the calls
// the program makes are provided; a new one fails to link, which is the cue to
// add it here.

#include "fakes/fake_hidapi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <hidapi.h>

struct hid_device_ {
    int unit;
    int generation; // the unit's plug generation when this handle was opened
    bool nonblocking = false;
};

namespace tessivar::test {
namespace {

struct UnitState {
    FakeHidUnit unit;
    int generation = 0;
    int opens = 0;
    bool last_nonblocking = false;
    std::vector<std::vector<std::uint8_t>> sent;
};

struct Table {
    std::mutex mutex;
    std::vector<UnitState> units;
    std::vector<FakeHidFetch> fetches;
    // Handles handed out by hid_open and not yet closed; owned here, as the
    // library owns them until hid_close.
    std::map<const hid_device*, std::unique_ptr<hid_device>> handles;
    int open_attempts = 0;
    int stray_closes = 0;
    // Like the library itself these live for the whole process; reset() keeps them.
    int init_calls = 0;
    int opens_before_init = 0;
    int overlapping_opens = 0;
    std::atomic<int> opens_running{0};
};

Table& table()
{
    static Table instance;
    return instance;
}

// The unit behind a handle while that handle still reaches it.
UnitState* live_unit(Table& t, const hid_device* device)
{
    if (t.handles.count(device) == 0) // never opened, or already closed
        return nullptr;
    UnitState& state = t.units[device->unit];
    if (state.unit.unplugged || state.generation != device->generation)
        return nullptr;
    return &state;
}

} // namespace

void FakeHid::reset()
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.units.clear();
    t.fetches.clear();
    t.handles.clear();
    t.open_attempts = 0;
    t.stray_closes = 0;
}

int FakeHid::add(FakeHidUnit unit)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.units.push_back(UnitState{std::move(unit)});
    return static_cast<int>(t.units.size()) - 1;
}

void FakeHid::update(int unit, const std::function<void(FakeHidUnit&)>& change)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    change(t.units.at(unit).unit);
}

void FakeHid::set_report(int unit, int report_number, std::vector<std::uint8_t> answer)
{
    update(unit, [&](FakeHidUnit& u) { u.reports[report_number] = std::move(answer); });
}

void FakeHid::set_unplugged(int unit, bool unplugged)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    UnitState& state = t.units.at(unit);
    if (unplugged && !state.unit.unplugged)
        ++state.generation;
    state.unit.unplugged = unplugged;
}

std::vector<FakeHidFetch> FakeHid::fetches()
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.fetches;
}

std::vector<std::vector<std::uint8_t>> FakeHid::sent(int unit)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.units.at(unit).sent;
}

int FakeHid::open_attempts()
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.open_attempts;
}

int FakeHid::opens(int unit)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.units.at(unit).opens;
}

int FakeHid::open_handles()
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return static_cast<int>(t.handles.size());
}

int FakeHid::stray_closes()
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.stray_closes;
}

int FakeHid::init_calls()
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.init_calls;
}

int FakeHid::opens_before_init()
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.opens_before_init;
}

int FakeHid::overlapping_opens()
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.overlapping_opens;
}

bool FakeHid::nonblocking(int unit)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.units.at(unit).last_nonblocking;
}

} // namespace tessivar::test

using tessivar::test::FakeHidFetch;
using tessivar::test::table;

extern "C" {

int HID_API_CALL hid_init(void)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    ++t.init_calls;
    return 0;
}

int HID_API_CALL hid_exit(void)
{
    return 0;
}

hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    auto& t = table();
    // hidapi's open path keeps its last error in one global, so callers must not
    // run two opens at once. Hold the call open for a moment to catch overlaps.
    const bool overlapped = t.opens_running.fetch_add(1) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t.opens_running.fetch_sub(1);

    std::lock_guard lock(t.mutex);
    if (overlapped)
        ++t.overlapping_opens;
    if (t.init_calls == 0)
        ++t.opens_before_init;
    ++t.open_attempts;
    for (std::size_t i = 0; i < t.units.size(); ++i) {
        auto& state = t.units[i];
        const auto& unit = state.unit;
        if (unit.unplugged || unit.vendor_id != vendor_id || unit.product_id != product_id)
            continue;
        if (serial_number != nullptr && unit.serial_number != serial_number)
            continue;
        // Like hidapi: the first matching unit is the one opened, or the open fails.
        if (unit.open_denied)
            return nullptr;
        ++state.opens;
        state.last_nonblocking = false;
        auto handle = std::make_unique<hid_device>(hid_device{static_cast<int>(i), state.generation});
        hid_device* raw = handle.get();
        t.handles.emplace(raw, std::move(handle));
        return raw;
    }
    return nullptr;
}

int HID_API_CALL hid_set_nonblocking(hid_device* device, int nonblock)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (t.handles.count(device) == 0)
        return -1;
    device->nonblocking = nonblock != 0;
    t.units.at(device->unit).last_nonblocking = device->nonblocking;
    return 0;
}

int HID_API_CALL hid_get_feature_report(hid_device* device, unsigned char* data, size_t length)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (t.handles.count(device) == 0 || data == nullptr || length == 0)
        return -1;
    const int number = data[0];
    t.fetches.push_back(FakeHidFetch{device->unit, number, length});
    auto* state = tessivar::test::live_unit(t, device);
    if (state == nullptr || state->unit.failing_fetches.count(number) != 0)
        return -1;
    const auto it = state->unit.reports.find(number);
    if (it == state->unit.reports.end())
        return -1;
    const std::size_t count = std::min(length, it->second.size());
    std::memcpy(data, it->second.data(), count);
    return static_cast<int>(count);
}

int HID_API_CALL hid_send_feature_report(hid_device* device, const unsigned char* data, size_t length)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto* state = tessivar::test::live_unit(t, device);
    if (state == nullptr || data == nullptr || state->unit.send_fails)
        return -1;
    state->sent.emplace_back(data, data + length);
    return static_cast<int>(length);
}

void HID_API_CALL hid_close(hid_device* device)
{
    if (device == nullptr)
        return;
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (t.handles.erase(device) == 0)
        ++t.stray_closes; // closed twice, or never opened here
}

const wchar_t* HID_API_CALL hid_error(hid_device*)
{
    return L"fake hidapi: operation failed";
}

} // extern "C"
