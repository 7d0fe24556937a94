#include "ups_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tessivar::sim {
namespace {

constexpr double kNominalVoltage = 230.0;
constexpr double kNominalFrequency = 50.0;
constexpr double kPowerFactor = 0.9;
constexpr double kInverterEfficiency = 0.92;
constexpr double kFullChargeSeconds = 3 * 3600.0; // empty to full on mains
constexpr double kBatteryTestSeconds = 10.0;
constexpr double kCutoffPerBlock = 10.5;          // below this the output goes off
constexpr double kDefaultLowPerBlock = 11.0;
constexpr double kBoostUntil = 0.95;              // charging ends in float above this

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

UpsModel::UpsModel(UpsRating rating)
    : rating_(rating), low_voltage_setpoint_(rating.battery_blocks * kDefaultLowPerBlock)
{
}

void UpsModel::emit(const std::string& event)
{
    if (listener_)
        listener_(event);
}

WorkMode UpsModel::work_mode() const
{
    if (!output_on_)
        return WorkMode::Standby;
    if (!mains_ok_)
        return WorkMode::Battery;
    if (test_left_ > 0)
        return WorkMode::BatteryTest;
    if (bypass_)
        return WorkMode::Bypass;
    if (eco_mode_)
        return WorkMode::Eco;
    return WorkMode::Line;
}

double UpsModel::output_kva() const
{
    return output_on_ ? rating_.kva * load_percent_ / 100.0 : 0.0;
}

double UpsModel::battery_power_w() const
{
    const WorkMode mode = work_mode();
    if (mode != WorkMode::Battery && mode != WorkMode::BatteryTest)
        return 0.0;
    return output_kva() * 1000.0 * kPowerFactor / kInverterEfficiency;
}

double UpsModel::battery_voltage() const
{
    const double load_fraction = load_percent_ / 100.0;
    double per_block;
    if (battery_power_w() > 0)
        per_block = 10.6 + 2.0 * soc_ - 0.5 * load_fraction; // sags under load
    else if (mains_ok_)
        per_block = soc_ < kBoostUntil ? 14.1 : 13.6;        // boost, then float charge
    else
        per_block = 11.6 + 1.2 * soc_;                       // resting
    return per_block * rating_.battery_blocks;
}

void UpsModel::step(double seconds)
{
    if (seconds <= 0)
        return;
    clock_ += seconds;
    if (test_left_ > 0) {
        test_left_ -= seconds;
        if (test_left_ <= 0) {
            test_left_ = 0;
            emit("battery test ended");
        }
    }
    const double capacity_ws = rating_.battery_blocks * 12.0 * rating_.battery_ah * 3600.0;
    const double drawn = battery_power_w();
    if (drawn > 0)
        soc_ = std::max(0.0, soc_ - drawn * seconds / capacity_ws);
    else if (mains_ok_)
        soc_ = std::min(1.0, soc_ + seconds / kFullChargeSeconds);

    if (output_on_ && drawn > 0 && (soc_ <= 0.0 || battery_voltage() < kCutoffPerBlock * rating_.battery_blocks)) {
        output_on_ = false;
        depleted_ = true;
        test_left_ = 0;
        emit("battery depleted, output off");
    }
    update_alarms();
}

void UpsModel::update_alarms()
{
    const bool low = battery_power_w() > 0 && battery_voltage() < low_voltage_setpoint_;
    if (low != battery_low_) {
        battery_low_ = low;
        emit(low ? "battery low" : "battery low cleared");
    }
}

void UpsModel::fail_mains()
{
    if (!mains_ok_)
        return;
    mains_ok_ = false;
    emit("mains failed");
    update_alarms();
}

void UpsModel::restore_mains()
{
    if (mains_ok_)
        return;
    mains_ok_ = true;
    emit("mains restored");
    if (!output_on_ && auto_restart_) {
        output_on_ = true;
        depleted_ = false;
        emit("output on");
    }
    update_alarms();
}

void UpsModel::force_battery_low()
{
    // Just below the low-voltage point as soon as the battery carries the load.
    const double per_block = low_voltage_setpoint_ / rating_.battery_blocks;
    const double soc = (per_block - 10.6 + 0.5 * load_percent_ / 100.0) / 2.0 - 0.01;
    soc_ = std::clamp(soc, 0.01, 1.0);
    emit("battery drained to " + number(std::round(soc_ * 1000) / 10) + "%");
    update_alarms();
}

void UpsModel::set_bypass(bool on)
{
    if (bypass_ == on)
        return;
    bypass_ = on;
    emit(on ? "on bypass" : "bypass off");
}

void UpsModel::set_load(double percent)
{
    load_percent_ = std::clamp(percent, 0.0, 150.0);
    emit("load " + number(load_percent_) + "%");
    update_alarms();
}

void UpsModel::set_state_of_charge(double percent)
{
    soc_ = std::clamp(percent / 100.0, 0.0, 1.0);
    emit("state of charge " + number(soc_ * 100) + "%");
    update_alarms();
}

bool UpsModel::apply_setting(const std::string& id, double value)
{
    if (id == "ups.buzzer_mute") {
        buzzer_mute_ = value != 0;
    } else if (id == "ups.battery_test") {
        if (value != 0 && test_left_ <= 0 && mains_ok_ && output_on_) {
            test_left_ = kBatteryTestSeconds;
            emit("battery test started");
            return true;
        }
        return true; // a test cannot be started now, or the command was a 0: nothing to do
    } else if (id == "ups.shutdown_delay") {
        shutdown_delay_s_ = value;
    } else if (id == "ups.restart_delay") {
        restart_delay_s_ = value;
    } else if (id == "battery.low_voltage_setpoint") {
        low_voltage_setpoint_ = value;
    } else if (id == "ups.eco_mode") {
        eco_mode_ = value != 0;
    } else if (id == "ups.auto_restart") {
        auto_restart_ = value != 0;
    } else {
        return false;
    }
    emit("setting " + id + "=" + number(value));
    update_alarms();
    return true;
}

std::map<std::string, double> UpsModel::values() const
{
    std::map<std::string, double> v;
    const double ripple = std::sin(clock_ / 7.0);
    const double in_v = mains_ok_ ? kNominalVoltage + 1.5 * ripple : 0.0;
    const double in_f = mains_ok_ ? kNominalFrequency + 0.02 * ripple : 0.0;
    const double out_v = output_on_ ? kNominalVoltage : 0.0;
    const double out_f = output_on_ ? kNominalFrequency : 0.0;
    const int phases = rating_.three_phase ? 3 : 1;
    const double kva_phase = output_kva() / phases;
    const double out_i = out_v > 0 ? kva_phase * 1000.0 / out_v : 0.0;
    const double charging_w = mains_ok_ && soc_ < 1.0 ? rating_.battery_blocks * 12.0 * rating_.battery_ah * 0.1 : 0.0;
    const double in_i = mains_ok_ ? ((battery_power_w() > 0 ? 0.0 : output_kva() * 1000.0 / kInverterEfficiency) + charging_w)
                                        / phases / kNominalVoltage
                                  : 0.0;
    const double load = output_on_ ? load_percent_ : 0.0;

    const auto per_phase = [&](const std::string& base, double value, double spread) {
        if (!rating_.three_phase) {
            v[base] = value;
            return;
        }
        v[base + ".A"] = value;
        v[base + ".B"] = value > 0 ? value + spread : 0.0;
        v[base + ".C"] = value > 0 ? value - spread : 0.0;
    };
    per_phase("input.voltage", in_v, 0.8);
    per_phase("input.current", in_i, 0.1);
    per_phase("input.frequency", in_f, 0.0);
    per_phase("output.voltage", out_v, 0.3);
    per_phase("output.current", out_i, 0.2);
    per_phase("output.frequency", out_f, 0.0);
    per_phase("output.kva_phase", kva_phase, 0.0);
    per_phase("output.load_percentage", load, 1.0);

    const double battery_v = battery_voltage();
    const double drawn = battery_power_w();
    v["battery.voltage"] = battery_v;
    v["battery.current"] = drawn > 0 ? -drawn / battery_v : (charging_w > 0 ? charging_w / battery_v : 0.0);
    v["battery.capacity"] = std::round(soc_ * 100.0);
    v["battery.temperature"] = 25.0 + 0.1 * load;
    const double runtime_w = output_kva() * 1000.0 * kPowerFactor / kInverterEfficiency;
    const double stored_wh = soc_ * rating_.battery_blocks * 12.0 * rating_.battery_ah;
    v["battery.remaining_time"] = runtime_w > 0 ? std::floor(stored_wh / runtime_w * 60.0) : 9999.0;
    v["output.active_power"] = output_kva() * 1000.0 * kPowerFactor;

    const WorkMode mode = work_mode();
    v["ups.work_mode"] = static_cast<int>(mode);
    v["supply.source"] = mode == WorkMode::Standby ? 0 : (mode == WorkMode::Bypass || mode == WorkMode::Eco ? 2 : 1);
    v["battery.status"] = drawn > 0 ? 3 : (mains_ok_ ? (soc_ < kBoostUntil ? 2 : 1) : 0);

    v["ups.buzzer_mute"] = buzzer_mute_ ? 1 : 0;
    v["ups.battery_test"] = test_left_ > 0 ? 1 : 0;
    v["ups.shutdown_delay"] = shutdown_delay_s_;
    v["ups.restart_delay"] = restart_delay_s_;
    v["battery.low_voltage_setpoint"] = low_voltage_setpoint_;
    v["ups.eco_mode"] = eco_mode_ ? 1 : 0;
    v["ups.auto_restart"] = auto_restart_ ? 1 : 0;

    for (int code = 1001; code <= 1017; ++code)
        v[std::to_string(code)] = 0;
    v["1003"] = mains_ok_ ? 0 : 1;
    v["1004"] = mains_ok_ ? 0 : 1;
    v["1005"] = load_percent_ > 100 ? 1 : 0;
    v["1006"] = v["battery.temperature"] > 45 ? 1 : 0;
    v["1009"] = battery_low_ ? 1 : 0;
    v["1010"] = mode == WorkMode::Bypass ? 1 : 0;
    v["1016"] = output_on_ ? 0 : 1;
    v["1017"] = depleted_ ? 1 : 0;
    return v;
}

} // namespace tessivar::sim
