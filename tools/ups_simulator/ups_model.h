#pragma once

// The physics of one simulated UPS: mains present or absent, bypass, load, and a
// battery that charges and discharges with its state of charge, voltage and
// current. The alarms follow the state. Every state transition is reported to
// the listener, one short text each ("mains failed", "battery low"...).

#include <functional>
#include <map>
#include <string>

namespace tessivar::sim {

struct UpsRating {
    bool three_phase = false;
    double kva = 3.0;
    double battery_blocks = 6; // 12 V blocks in series
    double battery_ah = 9.0;
};

// Device work modes as the status word carries them.
enum class WorkMode { PowerOn = 0, Standby = 1, Line = 2, Battery = 3, Bypass = 4, Fault = 5, Eco = 6, BatteryTest = 7 };

class UpsModel {
public:
    using Listener = std::function<void(const std::string& event)>;

    explicit UpsModel(UpsRating rating);

    void set_listener(Listener listener) { listener_ = std::move(listener); }

    // Advances the simulation by this many simulated seconds.
    void step(double seconds);

    // Scenario control.
    void fail_mains();
    void restore_mains();
    void force_battery_low(); // drains the battery to just below its low-voltage point
    void set_bypass(bool on);
    void set_load(double percent);
    void set_state_of_charge(double percent);

    // A setting written by a client (identifier of the variable table and its
    // decoded value). False for an identifier that is not a setting.
    bool apply_setting(const std::string& id, double value);

    // Every value by variable identifier, alarms ("1004"...) as 0 or 1.
    std::map<std::string, double> values() const;

    bool mains_ok() const { return mains_ok_; }
    double state_of_charge() const { return soc_; }
    WorkMode work_mode() const;

private:
    void emit(const std::string& event);
    double output_kva() const;
    double battery_power_w() const; // drawn from the battery while it supplies the load
    double battery_voltage() const;
    void update_alarms();

    const UpsRating rating_;
    Listener listener_;
    double clock_ = 0;       // simulated seconds since start
    bool mains_ok_ = true;
    bool bypass_ = false;
    bool output_on_ = true;
    double load_percent_ = 40;
    double soc_ = 1.0;       // state of charge 0..1
    double test_left_ = 0;   // seconds left of a battery test
    bool battery_low_ = false;
    bool depleted_ = false;

    // Settings the clients may write.
    bool buzzer_mute_ = false;
    double shutdown_delay_s_ = 60;
    double restart_delay_s_ = 0;
    double low_voltage_setpoint_;
    bool eco_mode_ = false;
    bool auto_restart_ = true;
};

} // namespace tessivar::sim
