// Local time across the changes of daylight saving time, with the time zone set
// for the test (a POSIX rule, so no time zone database is needed). Linux only:
// Windows' C runtime takes the zone from TZ but not its daylight-saving rule.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "platform/local_time.h"
#include "tests/support/time_zone.h"
#include "velmora/format.h"

using namespace velmora;

TEST(LocalTime, FollowsDaylightSavingAndConvertsBack) {
    velmora::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        std::time_t utc;
        int day, hour, minute, second;
        bool summer;
    } cases[] = {
        {1711846799, 31, 1, 59, 59, false},  // 2024-03-31 00:59:59 UTC: the last second of winter time
        {1711846800, 31, 3, 0, 0, true},     // one second later the clocks show 03:00
        {1729990799, 27, 2, 59, 59, true},   // 2024-10-27 00:59:59 UTC: the last second of summer time
        {1729990800, 27, 2, 0, 0, false},    // one second later 02:00 comes again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utc);
        std::optional<std::tm> local = platform::local_time(c.utc);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->tm_year, 124);
        EXPECT_EQ(local->tm_mday, c.day);
        EXPECT_EQ(local->tm_hour, c.hour);
        EXPECT_EQ(local->tm_min, c.minute);
        EXPECT_EQ(local->tm_sec, c.second);
        EXPECT_EQ(local->tm_isdst > 0, c.summer);
        // The fields, with their daylight-saving flag, name exactly that moment.
        std::tm back = *local;
        EXPECT_EQ(std::mktime(&back), c.utc);
        // The formatting helpers read the same fields.
        const std::tm formatted = format::local_tm(c.utc);
        EXPECT_EQ(formatted.tm_hour, c.hour);
        EXPECT_EQ(formatted.tm_isdst, local->tm_isdst);
    }
}
