#include <gtest/gtest.h>

#include "utils/value_conversion.h"

using namespace tessivar;

TEST(ValueConversion, RealValueRoundsByTheScaleFactor)
{
    struct Case {
        double value;
        double coff;
        Json expected;
    };
    const Case cases[] = {
        {229.7, 1, 229},          // cut toward zero, a whole number
        {-2.9, 1, -2},
        {2.9, 0.5, 2},            // anything above 0.1 cuts
        {229.75, 0.1, 229.8},     // exactly half-way: the even digit
        {229.65, 0.1, 229.7},     // 229.65 lies above the half in binary
        {1.2345, 0.01, 1.23},     // 0.01 is not above 0.01: two decimals
        {2.675, 0.01, 2.67},      // 2.675 lies below the half in binary
        {0.12345, 0.001, 0.123},
        {0.0005, 0.001, 0.001},   // 0.0005 lies just above the half in binary
        {0.125, 0.01, 0.12},      // exactly half-way: the even digit
        {12.3456, 0, 12.346},     // zero and negative factors: three decimals
        {12.3456, -1, 12.346},
    };
    for (const auto& c : cases) {
        const Json got = get_real_value(c.value, c.coff);
        EXPECT_EQ(got, c.expected) << c.value << " coff " << c.coff;
        EXPECT_EQ(got.is_number_integer(), c.expected.is_number_integer()) << c.value << " coff " << c.coff;
    }
}

TEST(ValueConversion, MapRules)
{
    struct Case {
        const char* map;
        double value;
        double expected;
    };
    const Case cases[] = {
        {"0:1;1:2;!2:3", 0, 1},
        {"0:1;1:2;!2:3", 1, 2},
        {"0:1;1:2;!2:3", 2, 0},  // no rule matches
        {"0:1;1:2;!2:3", 7, 3},
        {" 0 : 5 ; x:9 ; 1:2:3 ; 2 : 7 ", 2, 7},  // blanks go, faulty rules are skipped
        {"!0:9", 0, 0},
        {"!0:9", 4, 9},
        {"5:1", 5.0000001, 0},   // exact comparison
        {"", 1, 0},
        {";;;", 1, 0},
        {"1.5:2.5", 1.5, 2.5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proto_map_analyze(c.map, c.value), c.expected) << c.map << " @ " << c.value;
}
