#include <gtest/gtest.h>

#include "data/device_data.h"

using namespace tessivar;

TEST(DeviceData, ValuesKeepFirstStoredOrderAndAreCopies)
{
    DeviceData data;
    data.set("b", 1);
    data.set("a", 2.5);
    data.set("b", 3);
    EXPECT_EQ(data.get_keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(data.get("b"), Json(3));
    EXPECT_FALSE(data.get("missing").has_value());
    EXPECT_EQ(data.get("missing", Json("fallback")), Json("fallback"));
}

TEST(DeviceData, WritesOnlyForReadVariablesInOrder)
{
    DeviceData data;
    EXPECT_FALSE(data.write_data("volt", 1));
    EXPECT_FALSE(data.is_need_write());

    data.set("volt", 230);
    EXPECT_TRUE(data.write_data("volt", 1));
    EXPECT_TRUE(data.write_data("volt", 2));
    EXPECT_TRUE(data.is_need_write());
    EXPECT_EQ(data.get_need_write_data()->second, Json(1));
    EXPECT_EQ(data.get_need_write_data()->second, Json(2));
    EXPECT_FALSE(data.get_need_write_data().has_value());
}

TEST(DeviceData, ClearEmptiesValuesAndQueue)
{
    DeviceData data;
    data.set("volt", 230);
    data.write_data("volt", 1);
    data.clear();
    EXPECT_TRUE(data.get_keys().empty());
    EXPECT_FALSE(data.is_need_write());
    EXPECT_FALSE(data.write_data("volt", 1));
}
