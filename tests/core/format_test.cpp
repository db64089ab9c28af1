/*
 * Pins the exact text made from numbers, times and byte counts, each with a table of inputs and
 * expected strings. The rows sit on the edges where a form changes: rounding ties, the first
 * comma, midnight and noon, and the step from one unit to the next. Size texts follow the same tie
 * rule as plain decimals: 1280 bytes is exactly 1.25 KB and reads 1.2 KB.
 */
#include <gtest/gtest.h>

#include "velmora/format.h"

using namespace velmora;

TEST(Format, FixedRoundsTheExactBinaryValueTiesToEven) {
    struct Case { double value; int decimals; const char* text; } cases[] = {
        {0.05, 1, "0.1"},      // 0.05 is a little above the half
        {2.675, 2, "2.67"},    // 2.675 is a little below
        {0.125, 2, "0.12"},    // an exact tie goes to the even digit
        {0.375, 2, "0.38"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {0.0, 1, "0.0"},
        {1023.999, 1, "1024.0"},
        {46.0, 1, "46.0"},
        {-1.25, 1, "-1.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(format::fixed(c.value, c.decimals), c.text) << c.value;
    EXPECT_DOUBLE_EQ(format::round_to(2.675, 2), 2.67);
    // The same rounding, returned as a number: 46.04999 lies below the half at 46.05.
    EXPECT_DOUBLE_EQ(format::round_to(46.04999, 1), 46.0);
}

TEST(Format, ThousandsSeparators) {
    // Grouping counts digits only, so neither a minus sign nor a full group of three brings a
    // leading comma.
    struct Case { std::int64_t value; const char* text; } cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"}, {100000, "100,000"}};
    for (const auto& c : cases) EXPECT_EQ(format::thousands(c.value), c.text);
}

TEST(Format, ClockAndStampForms) {
    auto at = [](int h, int m, int s) {
        std::tm t{};
        // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
        t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 5, t.tm_hour = h, t.tm_min = m, t.tm_sec = s;
        return t;
    };
    // Hour 0 and hour 12 both read 12 on the short clock, which pads minutes and seconds but not
    // the hour.
    struct Case { int h, m, s; const char* twelve; const char* day; } cases[] = {
        {0, 30, 0, "12:30:00 AM", "00:30:00"}, {21, 5, 7, "9:05:07 PM", "21:05:07"},
        {12, 0, 0, "12:00:00 PM", "12:00:00"}, {9, 59, 59, "9:59:59 AM", "09:59:59"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format::clock12(at(c.h, c.m, c.s)), c.twelve);
        EXPECT_EQ(format::clock24(at(c.h, c.m, c.s)), c.day);
    }
    EXPECT_EQ(format::iso_local(at(21, 5, 7)), "2026-12-05T21:05:07");
    EXPECT_EQ(format::file_stamp(at(21, 5, 7)), "20261205-210507");
}

// The same table is checked against the page's fmtSize in the browser suite.
TEST(Format, SizesTakeTheUnitThatFits) {
    // One decimal below 100, none from there on. The unit is chosen after rounding: 1048063 bytes
    // is 1023.499 KB and stays, while 1048100 is 1023.54, would read 1024 KB, and moves up to 1.0
    // MB. GB is the last unit, and negative counts read as zero.
    struct Case { std::int64_t bytes; const char* text; } cases[] = {
        {0, "0 bytes"},           {1, "1 byte"},          {1023, "1023 bytes"},     {-5, "0 bytes"},
        {1024, "1.0 KB"},         {1280, "1.2 KB"},       {1536, "1.5 KB"},         {102348, "99.9 KB"},
        {102400, "100 KB"},       {1048063, "1023 KB"},   {1048100, "1.0 MB"},      {225443840, "215 MB"},
        {1073741823, "1.0 GB"},   {1342177280, "1.2 GB"}, {5497558138880, "5120 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format::size_text(c.bytes), c.text) << c.bytes;
}
