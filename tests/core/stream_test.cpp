// C streams by path: a new file is never made through whatever bears its name, and
// a failure tells the OS error as the failure mapping knows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/stream.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

void put(platform::Stream& stream, const std::string& text) {
    ASSERT_TRUE(stream);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), stream.get()), text.size());
    stream.reset();
}

}  // namespace

TEST(Stream, ModesWriteAppendAndReadByTheirRules) {
    TempDir dir;
    const fs::path file = dir / "Anna’s iPhone.txt";
    platform::Stream created = platform::open_stream(file, platform::StreamMode::write_new);
    put(created, "one");
    platform::Stream appended = platform::open_stream(file, platform::StreamMode::append);
    put(appended, "two");
    EXPECT_EQ(read_file(file), "onetwo");
    platform::Stream replaced = platform::open_stream(file, platform::StreamMode::write);
    put(replaced, "three");
    EXPECT_EQ(read_file(file), "three");

    platform::Stream read = platform::open_stream(file, platform::StreamMode::read);
    ASSERT_TRUE(read);
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, read.get()), 5u);
    EXPECT_EQ(std::string(buffer, 5), "three");
}

TEST(Stream, ANewFileRefusesAnyNameTakenAndLinksAreNeverFollowed) {
    TempDir dir;
    write_file(dir / "taken", "kept");
    // Dangling: creating through it would make target. Wine cannot make links, so
    // there the taken name alone is tried.
    std::error_code no_links;
    fs::create_symlink(dir / "target", dir / "link", no_links);
    std::vector<const char*> names{"taken"};
    if (!no_links) names.push_back("link");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::open_stream(dir / name, platform::StreamMode::write_new));
        EXPECT_EQ(os_condition(platform::stream_error()), OsCondition::exists);
    }
    EXPECT_EQ(read_file(dir / "taken"), "kept");
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(Stream, AMissingFileIsNotFound) {
    TempDir dir;
    EXPECT_FALSE(platform::open_stream(dir / "missing", platform::StreamMode::read));
    const int error = platform::stream_error();
    EXPECT_EQ(os_condition(error), OsCondition::not_found);
    EXPECT_EQ(failure_kind(os_failure("x", error)), FailureKind::not_found);
}
