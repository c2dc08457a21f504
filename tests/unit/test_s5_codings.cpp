#include "convert/s5_codings.h"
#include "platform/ticks.h"

#include <gtest/gtest.h>

using namespace sondrik;

TEST(S5Time, ToWord)
{
    const std::pair<double, int32_t> cases[] = {
        {0, 0},          {0.5, 0x0050},   {2.5, 0x0250},    {10, 0x1100},   {15, 0x1150},
        {100, 0x2100},   {999, 0x2999},   {1000, 0x3100},   {9990, 0x3999}, {10000, 0x3999},
        {0.29, 0x0028},  {0.05, 0x0005},  {9.99, 0x0999},   {-3, 0},        {1e300, 0x3999},
    };
    for (const auto &[t, w] : cases)
        EXPECT_EQ(TimeToS5Time(t), w) << t;
}

TEST(S5Time, FromWord)
{
    const std::pair<int32_t, double> cases[] = {
        {0x0123, 1.23}, {0x1234, 23.4}, {0x2999, 999}, {0x3999, 9990},
        {0x0FFF, 16.65}, {0xC123, 1.23}, {0x0005, 0.05}, {0x0050, 0.5}, {0x3100, 1000},
    };
    for (const auto &[w, t] : cases)
        EXPECT_DOUBLE_EQ(S5TimeToTime(w), t) << std::hex << w;
}

TEST(S5Count, BothWays)
{
    const std::pair<int32_t, int32_t> to[] = {{-5, 0}, {500, 0x500}, {1000, 0x999}, {70000, 0x999}, {65535, 0}, {123, 0x123}};
    for (const auto &[c, w] : to)
        EXPECT_EQ(CountToS5Count(c), w) << c;
    const std::pair<int32_t, int32_t> from[] = {{0x500, 500}, {0x1F4, 254}, {0xF999, 999}, {0xFFF, 1665}, {0x123, 123}};
    for (const auto &[w, c] : from)
        EXPECT_EQ(S5CountToCount(w), c) << std::hex << w;
}

TEST(Bcd, BothDirections)
{
    const std::pair<int32_t, int32_t> dec[] = {{4660, 1234}, {153, 99}, {26, 1}, {255, 0}, {-1, 0}, {0, 0}};
    for (const auto &[v, r] : dec)
        EXPECT_EQ(DecimalToBCD(v), r) << v;
    const std::pair<int32_t, int32_t> bcd[] = {{1234, 4660},          {99, 153},
                                               {-12, -18},            {12345678, 305419896},
                                               {80000000, INT32_MAX}, {123456789, INT32_MAX},
                                               {-80000001, INT32_MIN}};
    for (const auto &[v, r] : bcd)
        EXPECT_EQ(BCDToDecimal(v), r) << v;
}

TEST(Ticks, ElapsedWrapsAround)
{
    EXPECT_EQ(ElapsedMs(100, 350), 250u);
    EXPECT_EQ(ElapsedMs(UINT32_MAX - 15, 16), 31u);
    EXPECT_EQ(ElapsedMs(5, 5), 0u);
}
