#pragma once

// A stand-in for hidapi in the test program: a table of simulated USB HID
// devices that answer feature reports from recordings. Tests set the table up
// and switch failures on and off through FakeHid; the hid_* functions the
// driver calls read it. Everything here is safe to use from several threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessivar::test {

struct FakeHidUnit {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::wstring serial_number;
    // The answer to a feature-report request, by report number: the bytes the
    // device returns, report number first (truncated to the requested length).
    // A number without an answer fails the request, as a device that stalls it.
    std::map<int, std::vector<std::uint8_t>> reports;

    bool open_denied = false;     // present, but opening fails (no access rights)
    bool unplugged = false;       // not found by open; open handles fail for good
    std::set<int> failing_fetches; // feature requests of these numbers fail
    bool send_fails = false;      // every sent feature report fails
};

// One feature-report request as the device saw it.
struct FakeHidFetch {
    int unit;
    int report_number;
    std::size_t length;
};

class FakeHid {
public:
    // Empties the table and the records of past calls; tests call it first.
    static void reset();

    // Adds a unit and returns its index. Units are searched in the order added.
    static int add(FakeHidUnit unit);

    // Changes a unit under the table's lock (plug, unplug, new recordings).
    static void update(int unit, const std::function<void(FakeHidUnit&)>& change);
    static void set_report(int unit, int report_number, std::vector<std::uint8_t> answer);
    // Unplugging ends every handle open on the unit, also after it is plugged in
    // again: a new open is needed, as with a real re-enumerated device.
    static void set_unplugged(int unit, bool unplugged);

    static std::vector<FakeHidFetch> fetches();
    static std::vector<std::vector<std::uint8_t>> sent(int unit);
    static int open_attempts();      // every hid_open call, found or not
    static int opens(int unit);      // successful opens of the unit
    static int open_handles();       // handles not yet closed
    static int stray_closes();       // closes of handles that were not open
    // hid_init calls, opens made before the first of them, and opens that ran
    // while another was still running; counted for the whole process.
    static int init_calls();
    static int opens_before_init();
    static int overlapping_opens();
    static bool nonblocking(int unit); // the last handle opened on the unit was switched to non-blocking
};

} // namespace tessivar::test
