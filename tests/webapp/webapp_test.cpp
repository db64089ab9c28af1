// Start-up pieces that need no window: the window's size, the page's place, the
// last-backup stamp.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "tests/support/time_zone.h"
#include "velmora/webapp/backup_run.h"
#include "velmora/webapp/webapp.h"

namespace velmora::webapp {
namespace {

TEST(Window, SizeIsReducedToTheWorkArea) {
    struct Case {
        std::optional<std::pair<int, int>> work_area;
        std::pair<int, int> size;
    };
    const Case cases[] = {
        {std::nullopt, {1440, 1100}},           // the query is unavailable
        {{{1280, 800}}, {1280, 800}},           // smaller both ways
        {{{2560, 1400}}, {1440, 1100}},         // larger
        {{{1920, 1040}}, {1440, 1040}},         // wide but low
    };
    for (const auto& c : cases) EXPECT_EQ(window_size(c.work_area), c.size);
}

TEST(Window, ThePageIsFound) {
    auto page = ui_path();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->filename(), "index.html");
    EXPECT_TRUE(std::filesystem::is_regular_file(*page));
}

TEST(LastBackup, StampReadsInEnglishWithA12HourClock) {
    testing::ScopedTimeZone utc("UTC");
    EXPECT_EQ(last_backup_when(1716029520), "May 18, 2024 - 10:52 AM");  // 10:52:00 UTC
    EXPECT_EQ(last_backup_when(1716000000), "May 18, 2024 - 02:40 AM");
    EXPECT_EQ(last_backup_when(1704067200), "Jan 01, 2024 - 12:00 AM");  // midnight
    EXPECT_EQ(last_backup_when(1704110400), "Jan 01, 2024 - 12:00 PM");  // noon
}

}  // namespace
}  // namespace velmora::webapp
