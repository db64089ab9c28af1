/*
 * Runs the Linux file layer against real folders and mounts: where the home and data folders come
 * from, which mount a path belongs to, how much space is free, and whether a failed write leaves
 * the old file whole. Small tmpfs mounts inside a temporary folder play the part of removable
 * drives, and each test that makes one passes VELMORA_REQUIRE_MOUNT before it relies on the mount.
 * Environment changes go through a scope object that undoes them, so one case cannot colour the
 * next.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "tests/core/core_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::TempDir;
using velmora::testing::TmpfsMount;

namespace {

// Sets or clears environment variables for one scope.
class Env {
public:
    // Null clears the variable. The old value is recorded first, and copied, since the pointer
    // from getenv may not outlast the change.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~Env() {
        // Backwards, so a variable set twice ends at its first value: with "a" outside, then "b"
        // and "c" set, the records are "a", "b", and undoing them in order would leave "b".
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    // One record for each call of set, in call order; an empty optional marks a variable that was
    // unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(FsLinux, HomeAndDataBaseFolders) {
    // LOCALAPPDATA wins over XDG_DATA_HOME, and an empty value counts as unset, so the last row
    // falls through to the folder below HOME.
    struct Case { const char* local; const char* xdg; const char* expected; } cases[] = {
        {"/data/local", "/data/xdg", "/data/local"},
        {nullptr, "/data/xdg", "/data/xdg"},
        {nullptr, "relative/xdg", "/home/u/.local/share"},  // XDG ignores relative values
        {nullptr, nullptr, "/home/u/.local/share"},
        {"", nullptr, "/home/u/.local/share"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the values of the last one are undone before the next are
        // set.
        Env env;
        env.set("HOME", "/home/u");
        env.set("LOCALAPPDATA", c.local);
        env.set("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(platform::home_dir(), fs::path("/home/u"));
        EXPECT_EQ(platform::data_base_dir(), fs::path(c.expected));
    }
    Env env;
    env.set("HOME", nullptr);
    EXPECT_TRUE(platform::home_dir().is_absolute());  // from the password database
}

TEST(FsLinux, VolumeOfIsTheMountPointOfTheNearestExistingFolder) {
    TempDir root;
    EXPECT_EQ(platform::volume_of("/"), "/");
    EXPECT_TRUE(platform::volume_attached("/"));

    TmpfsMount drive(root / "drive");
    VELMORA_REQUIRE_MOUNT(drive);
    // Volume names end in a separator, and the comparisons below are exact text.
    const std::string volume = (root / "drive").string() + "/";
    fs::create_directories(root / "drive" / "Photos");
    velmora::testing::write_file(root / "drive" / "Photos" / "a.jpg", "x");
    EXPECT_EQ(platform::volume_of(root / "drive" / "Photos" / "a.jpg"), volume);
    // Neither "not" nor "yet" exists, so the search climbs to the mount itself, which lets a
    // destination be judged before it is made.
    EXPECT_EQ(platform::volume_of(root / "drive" / "not" / "yet" / "b.jpg"), volume);
    EXPECT_EQ(platform::volume_of(root / "drive"), volume);
    // A folder beside the mount lies on the volume holding the temporary folder.
    EXPECT_EQ(platform::volume_of(root / "other" / "c.jpg"), platform::volume_of(root.path()));
    // Tells the two volumes apart; without it, the comparison above would also hold if both paths
    // were wrongly placed on the mount.
    EXPECT_NE(platform::volume_of(root.path()), volume);
}

TEST(FsLinux, VolumeAttachedOnlyWhileMounted) {
    TempDir root;
    TmpfsMount drive(root / "drive");
    VELMORA_REQUIRE_MOUNT(drive);
    const std::string volume = (root / "drive").string() + "/";
    EXPECT_TRUE(platform::volume_attached(volume));
    EXPECT_TRUE(platform::volume_attached((root / "drive").string()));  // without the separator too
    drive.unmount();
    // The empty folder left behind is not the drive.
    ASSERT_TRUE(fs::is_directory(root / "drive"));
    EXPECT_FALSE(platform::volume_attached(volume));
    // Absent, empty and Windows-style names give a plain false, not an exception.
    EXPECT_FALSE(platform::volume_attached((root / "missing").string() + "/"));
    EXPECT_FALSE(platform::volume_attached(""));
    EXPECT_FALSE(platform::volume_attached("D:\\"));
}

TEST(FsLinux, FreeBytesOfAVolumeAndOfNothing) {
    TempDir root;
    TmpfsMount drive(root / "drive");
    VELMORA_REQUIRE_MOUNT(drive);
    auto free_before = platform::free_bytes(root / "drive");
    // The mount holds 4 MiB, of which a little may go to bookkeeping, hence a range and not an
    // exact figure.
    EXPECT_GT(free_before, 3u * 1024 * 1024);
    EXPECT_LE(free_before, 4u * 1024 * 1024);
    velmora::testing::write_file(root / "drive" / "big", std::string(1024 * 1024, 'x'));
    EXPECT_LT(platform::free_bytes(root / "drive"), free_before);
    // A missing path is an error, so it cannot be mistaken for a full volume with 0 bytes free.
    EXPECT_THROW(platform::free_bytes(root / "missing"), fs::filesystem_error);
}

TEST(FsLinux, WriteFileAtomicReplacesOrLeavesTheOldFile) {
    TempDir root;
    // The temporary file sits beside its target because a rename works only within one file
    // system.
    const fs::path target = root / "m.json", tmp = root / "m.tmp";
    platform::write_file_atomic(target, tmp, "first");
    platform::write_file_atomic(target, tmp, "second");
    EXPECT_EQ(velmora::testing::read_file(target), "second");
    EXPECT_FALSE(fs::exists(tmp));

    // A rename that cannot happen (a non-empty folder in the way): error, no leftovers.
    velmora::testing::write_file(root / "taken" / "inside", "keep");
    EXPECT_THROW(platform::write_file_atomic(root / "taken", root / "taken.tmp", "new"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "taken.tmp"));
    EXPECT_EQ(velmora::testing::read_file(root / "taken" / "inside"), "keep");

    // A full disk: the old file stays whole.
    TmpfsMount drive(root / "drive");
    VELMORA_REQUIRE_MOUNT(drive);
    platform::write_file_atomic(root / "drive" / "m.json", root / "drive" / "m.tmp", "old");
    // 5 MiB cannot fit on the 4 MiB mount, so the failure comes while the temporary file is
    // written, before the rename could touch the target.
    EXPECT_THROW(platform::write_file_atomic(root / "drive" / "m.json", root / "drive" / "m.tmp",
                                             std::string(5 * 1024 * 1024, 'x')),
                 fs::filesystem_error);
    EXPECT_EQ(velmora::testing::read_file(root / "drive" / "m.json"), "old");
    // A partial file left here would go on holding the space that ran out.
    EXPECT_FALSE(fs::exists(root / "drive" / "m.tmp"));
}
