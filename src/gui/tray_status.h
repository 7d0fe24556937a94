#pragma once

// What the tray tells: a snapshot of every device (name, communication, mains,
// charge) and of the countdown, the worst state among them, the tooltip text, and
// the balloons that a change between two snapshots calls for.

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessivar {
class DataMonitor;
class DeviceManager;
} // namespace tessivar

namespace tessivar::gui {

// From the least to the most urgent: the icon shows the most urgent of all
// devices. An offline device ranks above one on battery because a mains failure
// there can no longer be seen; a running countdown ranks above everything.
enum class TrayState { Normal = 0, OnBattery = 1, Offline = 2, Countdown = 3 };

struct TrayDevice {
    std::string device_id;
    QString name;
    bool online = false;
    bool mains_failed = false; // "1004" non-zero; meaningful only while online
    QString charge;            // the charge as the dashboard prints it ("80", "79.5"), empty when not read yet
};

struct TraySnapshot {
    std::vector<TrayDevice> devices;
    std::optional<long long> remaining_seconds; // absent when no countdown runs
};

// Reads the device list (in its order), each device's values and the countdown.
TraySnapshot read_tray_snapshot(const DeviceManager& device_manager, const DataMonitor& data_monitor);

TrayState worst_state(const TraySnapshot& snapshot);

// The state's name in the current language ("On battery").
QString state_text(TrayState state);

// "Tessivar: On battery", then one line per device: its name, mains state and charge.
QString tooltip_text(const TraySnapshot& snapshot);

// The state in fixed English words, for the program's output:
// "tray: countdown | Office: on battery | Server room: normal".
std::string report_line(const TraySnapshot& snapshot);

struct TrayBalloon {
    QString title;
    QString text;
    bool critical = false;
    std::string device_id; // the device it is about; empty for the countdown
};

// The news of a balloon still on the screen with the news just due: what the
// new news makes untrue goes (a device's earlier news, the countdown's once it
// ended), and at most the six newest lines stay.
std::vector<TrayBalloon> merge_balloons(std::vector<TrayBalloon> on_screen, const std::vector<TrayBalloon>& due,
                                        bool countdown_running);
// One balloon for them all: their common title and their texts one a line, or
// the program's name and "title - text" lines; critical when any is.
TrayBalloon combined_balloon(const std::vector<TrayBalloon>& balloons);

// Follows the snapshots and says which balloons to show: a mains failure that
// begins or ends on a device, and a countdown that starts. A device's mains
// state is the last one read while it was online, normal until then: losing
// and regaining communication alone raises no balloon.
class TrayBalloonTracker {
public:
    std::vector<TrayBalloon> update(const TraySnapshot& snapshot);

private:
    std::map<std::string, bool> mains_failed; // by device identifier
    bool countdown_running = false;
};

} // namespace tessivar::gui
