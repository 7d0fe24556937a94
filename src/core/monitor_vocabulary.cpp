#include "monitor_vocabulary.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace tessivar {

std::string VId::phase(std::string_view base, std::string_view phase_letter)
{
    return std::string(base) + "." + std::string(phase_letter);
}

const UpsPhaseMode UpsPhaseMode::SINGLE_IN_SINGLE_OUT{"1-1"};
const UpsPhaseMode UpsPhaseMode::THREE_IN_SINGLE_OUT{"3-1"};
const UpsPhaseMode UpsPhaseMode::SINGLE_IN_THREE_OUT{"1-3"};
const UpsPhaseMode UpsPhaseMode::THREE_IN_THREE_OUT{"3-3"};

std::optional<UpsPhaseMode> UpsPhaseMode::from_text(std::string_view text)
{
    for (const auto* mode : {&SINGLE_IN_SINGLE_OUT, &THREE_IN_SINGLE_OUT, &SINGLE_IN_THREE_OUT, &THREE_IN_THREE_OUT}) {
        if (mode->text() == text)
            return *mode;
    }
    return std::nullopt;
}

PhaseType UpsPhaseMode::in_phase() const
{
    return text_.front() == '3' ? PhaseType::THREE : PhaseType::SINGLE;
}

PhaseType UpsPhaseMode::out_phase() const
{
    return text_.back() == '3' ? PhaseType::THREE : PhaseType::SINGLE;
}

bool is_alarm_variable(std::string_view vid)
{
    if (vid.empty() || !std::all_of(vid.begin(), vid.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    const auto first = vid.find_first_not_of('0');
    if (first == std::string_view::npos)
        return true; // all zeros
    const auto significant = vid.substr(first);
    if (significant.size() > 4)
        return false;
    return std::stol(std::string(significant)) <= ALARM_END_ID;
}

Json default_esxi_config()
{
    Json esxi = Json::object();
    esxi["enabled"] = false;
    esxi["host"] = "";
    esxi["username"] = "";
    esxi["password"] = "";
    esxi["run_mode"] = "external";
    esxi["agent_vm_name"] = "";
    esxi["close_way"] = "shutdown";
    esxi["vm_shutdown_order"] = Json::array();
    esxi["graceful_timeout"] = 180;
    esxi["force_timeout"] = 120;
    return esxi;
}

Json default_shutdown_config()
{
    Json config = Json::object();
    config["close_way"] = 1;
    config["mains_dis_wait_time"] = 10;
    config["battery_low_wait_time"] = 5;
    config["close_soc"] = 10;
    config["run_program"] = Json::array({""});
    config["program_max_run_time"] = 15;
    config["alarm_interval"] = 5;
    config["alarm_enabled"] = true;
    config["esxi"] = default_esxi_config();
    return config;
}

namespace {

bool is_finite_number(const Json& value)
{
    return value.is_number() && std::isfinite(value.get<double>());
}

// Waits beyond a century are held there where they are used (data_monitor.cpp).
bool is_minutes(const Json& value, double lowest)
{
    return is_finite_number(value) && value.get<double>() >= lowest;
}

bool is_whole_number(const Json& value)
{
    return value.is_number_integer() || (is_finite_number(value) && std::trunc(value.get<double>()) == value.get<double>());
}

bool is_program(const Json& program)
{
    if (program.is_string())
        return true;
    return program.is_array()
        && std::all_of(program.begin(), program.end(), [](const Json& argument) { return argument.is_string(); });
}

} // namespace

std::optional<std::string> check_shutdown_setting(std::string_view member, const Json& value)
{
    if (member == "mains_dis_wait_time" || member == "battery_low_wait_time") {
        if (!is_minutes(value, -std::numeric_limits<double>::infinity()))
            return "must be a number of minutes";
    } else if (member == "program_max_run_time" || member == "alarm_interval") {
        if (!is_minutes(value, 0))
            return "must be a number of minutes, not negative";
    } else if (member == "close_soc") {
        if (!is_finite_number(value))
            return "must be a number (percent of charge)";
    } else if (member == "close_way") {
        if (!is_whole_number(value))
            return "must be a whole number (0 sleep, 1 shut down)";
    } else if (member == "alarm_enabled") {
        if (!value.is_boolean())
            return "must be true or false";
    } else if (member == "run_program") {
        if (!value.is_array() || !std::all_of(value.begin(), value.end(), is_program))
            return "must be a list of command texts or lists of argument texts";
    } else if (member == "esxi") {
        if (!value.is_object())
            return "must be an object";
        for (const char* timeout : {"graceful_timeout", "force_timeout"}) {
            const auto found = value.find(timeout);
            if (found != value.end() && !(is_finite_number(*found) && found->get<double>() >= 0))
                return std::string("member \"") + timeout + "\" must be a number of seconds, not negative";
        }
    }
    return std::nullopt;
}

} // namespace tessivar
