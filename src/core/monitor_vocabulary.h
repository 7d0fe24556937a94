#pragma once

// The words the monitoring subsystem and the windows share: alarm and shutdown
// constants, the well-known variable identifiers, the supply source, phase and
// alarm level enumerations, and the shutdown settings' defaults.

#include <optional>
#include <string>
#include <string_view>

#include "utils/json_util.h"

namespace tessivar {

// Minutes from the moment the low-charge condition is seen to the shutdown.
inline constexpr int CLOSE_SOC_WAIT_TIME = 10;
// The highest numeric variable identifier that counts as an alarm variable.
inline constexpr long ALARM_END_ID = 9999;

// The well-known variable identifiers.
namespace VId {
inline constexpr const char* SUPPLY_SOURCE = "supply.source";
inline constexpr const char* POWER_ERROR = "1004";
inline constexpr const char* BATTERY_VOLT_LOW = "1009";
inline constexpr const char* BATTERY_VOLTAGE = "battery.voltage";
inline constexpr const char* BATTERY_CURRENT = "battery.current";
inline constexpr const char* BATTERY_CAPACITY = "battery.capacity";
inline constexpr const char* BATTERY_TEMPERATURE = "battery.temperature";
inline constexpr const char* BATTERY_REMAINING_TIME = "battery.remaining_time";
inline constexpr const char* BATTERY_STATUS = "battery.status";
inline constexpr const char* INPUT_VOLTAGE = "input.voltage";
inline constexpr const char* INPUT_CURRENT = "input.current";
inline constexpr const char* INPUT_FREQUENCY = "input.frequency";
inline constexpr const char* OUTPUT_VOLTAGE = "output.voltage";
inline constexpr const char* OUTPUT_CURRENT = "output.current";
inline constexpr const char* OUTPUT_FREQUENCY = "output.frequency";
inline constexpr const char* OUTPUT_KVA_PHASE = "output.kva_phase";
inline constexpr const char* OUTPUT_LOAD_PERCENTAGE = "output.load_percentage";
inline constexpr const char* PHASE_A = "A";
inline constexpr const char* PHASE_B = "B";
inline constexpr const char* PHASE_C = "C";

// The three-phase form of a base identifier: "output.voltage" + "A" → "output.voltage.A".
std::string phase(std::string_view base, std::string_view phase_letter);
} // namespace VId

enum class PowerSource { NONE = 0, UPS = 1, BYPASS = 2 };
enum class PhaseType { SINGLE = 1, THREE = 3 };

// The input and output phase arrangement, held as text ("1-1", "3-1", "1-3", "3-3").
class UpsPhaseMode {
public:
    static const UpsPhaseMode SINGLE_IN_SINGLE_OUT;
    static const UpsPhaseMode THREE_IN_SINGLE_OUT;
    static const UpsPhaseMode SINGLE_IN_THREE_OUT;
    static const UpsPhaseMode THREE_IN_THREE_OUT;

    // nullopt for a text that is not one of the four.
    static std::optional<UpsPhaseMode> from_text(std::string_view text);

    const std::string& text() const { return text_; }
    PhaseType in_phase() const;
    PhaseType out_phase() const;
    bool operator==(const UpsPhaseMode&) const = default;

private:
    explicit UpsPhaseMode(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace AlarmLevel {
inline constexpr int NONE = 0;
inline constexpr int LOG_ONLY = 1;
inline constexpr int LOG_BOTH = 2;
inline constexpr int WARNING = 3;
inline constexpr int CRITICAL = 4;
} // namespace AlarmLevel

// Decimal digits only, with a value of at most ALARM_END_ID ("1004", "0007").
bool is_alarm_variable(std::string_view vid);

// The shutdown settings with their defaults, in the order a default file is written.
Json default_shutdown_config();

// Checks one member of the shutdown settings: the reason it cannot be used
// ("must be a number of minutes"), or nullopt when it can. Waits are finite
// numbers, limits and intervals finite numbers not below 0, "close_soc" any finite
// number (-1 switches the rule off), "close_way" a whole number, "alarm_enabled" true or false, "run_program" a
// list of command texts or argument lists, "esxi" an object. Members it does not
// know are accepted as they are.
std::optional<std::string> check_shutdown_setting(std::string_view member, const Json& value);
Json default_esxi_config();

} // namespace tessivar
