// Value conversion of the protocol tables: the scale-factor rounding
// (get_real_value), the value maps (proto_map_analyze) and the number reader
// under both (parse_decimal), with raw doubles, scale factors and map texts from
// the input.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "support/fuzz_support.h"
#include "utils/number_text.h"
#include "utils/value_conversion.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

bool same_double(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

double take_double(FuzzedDataProvider& input)
{
    // Now and then a value of the tables' usual size, mostly any bit pattern.
    if (input.ConsumeBool())
        return input.ConsumeIntegralInRange<int>(-70000, 70000) / std::pow(10.0, input.ConsumeIntegralInRange(0, 4));
    return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
}

double take_coff(FuzzedDataProvider& input)
{
    static constexpr double kUsual[] = {1, 0.1, 0.01, 0.001, 0.0001, 10, 0.5, 0, -1, 0.11, 0.011, 0.0011};
    if (input.ConsumeBool())
        return kUsual[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kUsual) - 1)];
    return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
}

void check_real_value(double value, double coff)
{
    const Json real = get_real_value(value, coff);
    check(real.is_number(), "get_real_value gave no number");
    if (coff > 0.1) {
        const double cut = std::trunc(value);
        if (real.is_number_integer()) {
            check(std::isfinite(cut) && static_cast<double>(real.get<std::int64_t>()) == cut,
                  "a cut value is not the whole part of " + format_float(value));
        } else {
            check(!std::isfinite(cut) || std::fabs(cut) > 9.2e18, "a cut value of ordinary size is not an integer");
            check(same_double(real.get<double>(), cut), "a cut value is not the whole part of " + format_float(value));
        }
        return;
    }
    check(real.is_number_float(), "a rounded value is not a float");
    const int decimals = coff > 0.01 ? 1 : coff > 0.001 ? 2 : 3;
    const double rounded = real.get<double>();
    if (!std::isfinite(value)) {
        check(same_double(rounded, value), "rounding changed a value that is not finite");
        return;
    }
    // Within half a unit of the last decimal kept (and the doubles' own spacing).
    const double half_unit = 0.5 * std::pow(10.0, -decimals);
    check(std::fabs(rounded - value) <= half_unit + 4 * std::fabs(std::nextafter(value, HUGE_VAL) - value),
          format_float(value) + " rounds to " + format_float(rounded) + ", too far away");
    check(same_double(round_half_even(rounded, decimals), rounded),
          "rounding " + format_float(rounded) + " again changes it");
}

void check_map(FuzzedDataProvider& input, double value)
{
    const std::string rest = input.ConsumeRandomLengthString(256);

    // The first rule that matches decides, whatever follows it.
    if (std::isfinite(value)) {
        const double target = take_double(input);
        const std::string rule = format_float(value) + ":" + format_float(target);
        check(same_double(proto_map_analyze(rule + ";" + rest, value), target),
              "rule " + rule + " does not map its own key");
        check(same_double(proto_map_analyze("!" + rule + ";", value), 0.0),
              "negated rule !" + rule + " maps its own key");
        // Blanks anywhere are ignored.
        std::string spaced;
        for (const char c : rule)
            spaced.append(" ").push_back(c);
        check(same_double(proto_map_analyze(spaced + " ;", value), target), "blanks change rule " + rule);
    }
    // Faulty rules are skipped without harm; the result is then 0 or a target.
    const double mapped = proto_map_analyze(rest, value);
    (void)mapped;
}

void check_decimal(FuzzedDataProvider& input, double value)
{
    const std::string text = format_float(value);
    const auto back = parse_decimal(text);
    check(back && same_double(*back, value), "number text " + text + " does not read back");

    const std::string other = input.ConsumeRandomLengthString(64);
    if (const auto parsed = parse_decimal(other)) {
        // Python's float() never reads hexadecimal.
        check(other.find_first_of("xX") == std::string::npos, "a hexadecimal text was read: " + other);
        const auto again = parse_decimal(format_float(*parsed));
        check(again && same_double(*again, *parsed), "the number read from " + other + " does not read back");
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
    FuzzedDataProvider input(data, size);
    const double value = take_double(input);
    const double coff = take_coff(input);
    check_real_value(value, coff);
    check_real_value(value * coff, coff);
    check_decimal(input, value);
    check_map(input, value);
    return 0;
}
