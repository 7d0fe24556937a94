/*
 * Gathers the device list, each device's online flag, mains and charge, and the shutdown countdown
 * into a TraySnapshot, then derives everything the tray shows from it. worst_state, tooltip_text
 * and report_line each read a single snapshot. TrayBalloonTracker::update compares each snapshot
 * with what its map and flag remember from earlier ones and returns the balloons due.
 * merge_balloons and combined_balloon then fold those with the balloon still on the screen into
 * one message.
 */
#include "gui/tray_status.h"

#include <algorithm>

#include "data_monitor.h"
#include "device_manager.h"
#include "gui/gui_text.h"
#include "gui/main_window.h"
#include "monitor_vocabulary.h"
#include "utils/number_text.h"

namespace tessivar::gui {

namespace {

// A value taken as a truth value, as the monitor reads alarm variables; absent is 0.
bool is_set(const std::optional<Json>& value)
{
    // Absent counts as not set; a present value is judged by json_truthy.
    return value && json_truthy(*value);
}

QString number_text(const std::optional<Json>& value)
{
    // Unsigned, then signed, then floating numbers are formatted as such; any other kind of value
    // gives an empty text, which the tooltip prints as "-".
    if (!value)
        return {};
    if (value->is_number_unsigned())
        return QString::fromStdString(format_unsigned(value->get<std::uint64_t>()));
    if (value->is_number_integer())
        return QString::fromStdString(format_integer(value->get<std::int64_t>()));
    if (value->is_number_float())
        return QString::fromStdString(format_float(value->get<double>()));
    return {};
}

TrayState device_state(const TrayDevice& device)
{
    // Offline outranks the mains flag, which is only read while the device is online.
    if (!device.online)
        return TrayState::Offline;
    return device.mains_failed ? TrayState::OnBattery : TrayState::Normal;
}

} // namespace

TraySnapshot read_tray_snapshot(const DeviceManager& device_manager, const DataMonitor& data_monitor)
{
    TraySnapshot snapshot;
    const Json devices = device_manager.get_devices();
    // A device list that is not an array gives a snapshot with no devices, but the countdown is
    // still read.
    if (devices.is_array()) {
        for (const auto& entry : devices) {
            if (!entry.is_object())
                continue;
            const auto id = entry.find("device_id");
            // Entries without a string identifier are skipped; a missing or non-string name falls
            // back to the identifier.
            if (id == entry.end() || !id->is_string())
                continue;
            TrayDevice device;
            device.device_id = id->get<std::string>();
            const auto name = entry.find("name");
            device.name = QString::fromStdString(name != entry.end() && name->is_string() ? name->get<std::string>()
                                                                                        : device.device_id);
            device.online = device_manager.get_is_online(device.device_id);
            // For an offline device mains_failed stays false and charge stays empty.
            if (device.online) {
                device.mains_failed = is_set(device_manager.get_data(device.device_id, VId::POWER_ERROR));
                device.charge = number_text(device_manager.get_data(device.device_id, VId::BATTERY_CAPACITY));
            }
            snapshot.devices.push_back(std::move(device));
        }
    }
    snapshot.remaining_seconds = data_monitor.get_remaining_seconds();
    return snapshot;
}

TrayState worst_state(const TraySnapshot& snapshot)
{
    // A running countdown wins even over an empty device list.
    if (snapshot.remaining_seconds)
        return TrayState::Countdown;
    TrayState worst = TrayState::Normal;
    for (const auto& device : snapshot.devices) {
        // The enumerators' values 0 to 3 order the states, so max keeps the most urgent; with no
        // devices the result is Normal.
        worst = std::max(worst, device_state(device));
    }
    return worst;
}

QString state_text(TrayState state)
{
    switch (state) {
    case TrayState::Normal:
        return qtr("strTrayAllNormal");
    case TrayState::OnBattery:
        return qtr("strTrayOnBattery");
    case TrayState::Offline:
        return qtr("strTrayOffline");
    case TrayState::Countdown:
        return qtr("strShutCountdown");
    }
    return {};
}

QString tooltip_text(const TraySnapshot& snapshot)
{
    QString head = qtr("strAppName") + QStringLiteral(": ") + state_text(worst_state(snapshot));
    // The countdown's text follows the state name on the first line.
    if (snapshot.remaining_seconds)
        head += QStringLiteral(" ") + MainWindow::countdown_text(*snapshot.remaining_seconds);
    QStringList lines{head};
    for (const auto& device : snapshot.devices) {
        QString line = device.name + QStringLiteral(": ");
        if (!device.online) {
            line += qtr("strComm") + QLatin1Char(' ') + qtr("strDisconnected");
        } else {
            // The conditional binds looser than +, so a failed mains adds only the on-battery text
            // and a normal one adds the AC power text, a space and the normal text.
            line += device.mains_failed ? qtr("strTrayOnBattery") : qtr("strACPower") + QLatin1Char(' ') + qtr("strNormal");
            line += QStringLiteral(", ") + qtr("strBattery") + QLatin1Char(' ')
                + (device.charge.isEmpty() ? QStringLiteral("-") : device.charge) + QLatin1Char('%');
        }
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

std::string report_line(const TraySnapshot& snapshot)
{
    const auto state_word = [](TrayState state) {
        switch (state) {
        case TrayState::Normal:
            return "normal";
        case TrayState::OnBattery:
            return "on battery";
        case TrayState::Offline:
            return "offline";
        case TrayState::Countdown:
            return "countdown";
        }
        return "";
    };
    std::string line = std::string("tray: ") + state_word(worst_state(snapshot));
    for (const auto& device : snapshot.devices) {
        line += " | " + device.name.toStdString() + ": " + state_word(device_state(device));
    }
    return line;
}

std::vector<TrayBalloon> merge_balloons(std::vector<TrayBalloon> on_screen, const std::vector<TrayBalloon>& due,
                                        bool countdown_running)
{
    // A countdown line survives only while the countdown runs; a device's line goes when fresh
    // news for the same device is due.
    std::erase_if(on_screen, [&](const TrayBalloon& shown) {
        if (shown.device_id.empty())
            return !countdown_running;
        return std::any_of(due.begin(), due.end(),
                           [&](const TrayBalloon& fresh) { return fresh.device_id == shown.device_id; });
    });
    // Fresh news goes after the surviving lines, so the newest are last.
    on_screen.insert(on_screen.end(), due.begin(), due.end());
    constexpr std::size_t MOST_LINES = 6; // a mains that flickers must not grow the balloon off the screen
    if (on_screen.size() > MOST_LINES)
        on_screen.erase(on_screen.begin(), on_screen.end() - MOST_LINES);
    return on_screen;
}

TrayBalloon combined_balloon(const std::vector<TrayBalloon>& balloons)
{
    if (balloons.empty())
        return {};
    const bool one_title = std::all_of(balloons.begin(), balloons.end(),
                                       [&](const TrayBalloon& b) { return b.title == balloons.front().title; });
    TrayBalloon combined;
    combined.title = one_title ? balloons.front().title : qtr("strAppName");
    QStringList texts;
    for (const auto& balloon : balloons) {
        // With differing titles each line carries its own, for example "Title - text", under the
        // program's name.
        texts << (one_title ? balloon.text : balloon.title + QStringLiteral(" - ") + balloon.text);
        combined.critical = combined.critical || balloon.critical;
    }
    combined.text = texts.join(QLatin1Char('\n'));
    return combined;
}

std::vector<TrayBalloon> TrayBalloonTracker::update(const TraySnapshot& snapshot)
{
    std::vector<TrayBalloon> balloons;
    for (const auto& device : snapshot.devices) {
        // An offline device is skipped, so its remembered mains state stays the last one read
        // while online.
        if (!device.online)
            continue;
        // operator[] starts an unseen device at false: a first reading of failure raises a
        // balloon, a first reading of normal does not.
        bool& was_failed = mains_failed[device.device_id];
        if (device.mains_failed == was_failed)
            continue;
        was_failed = device.mains_failed;
        if (device.mains_failed)
            balloons.push_back({qtr("strTrayMainsFailed"), device.name + QStringLiteral(": ") + qtr("strTrayOnBattery"),
                                true, device.device_id});
        else
            balloons.push_back({qtr("strTrayMainsReturned"), device.name + QStringLiteral(": ") + qtr("strACPower")
                                    + QLatin1Char(' ') + qtr("strNormal"),
                                false, device.device_id});
    }
    // Devices that left the list are forgotten, so that one added again starts afresh.
    for (auto it = mains_failed.begin(); it != mains_failed.end();) {
        const bool listed = std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                                        [&](const TrayDevice& device) { return device.device_id == it->first; });
        it = listed ? std::next(it) : mains_failed.erase(it);
    }
    const bool running = snapshot.remaining_seconds.has_value();
    // Only the step from not running to running raises a balloon; the end of a countdown raises
    // none here.
    if (running && !countdown_running)
        balloons.push_back({qtr("strShutCountdown"),
                            qtr("strSysShutdown") + MainWindow::countdown_text(*snapshot.remaining_seconds), true, {}});
    // Stored after the check, so a countdown that keeps running is announced once.
    countdown_running = running;
    return balloons;
}

} // namespace tessivar::gui
