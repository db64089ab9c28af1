// The photo backup engine over the in-memory phone, with real files on the PC side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "velmora/device/afc_status.h"
#include "tests/backend/backend_fixture.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using testing::FakeFile;
using testing::read_file;

// 2024-05-15 12:00 UTC: mid-month, so the local month is May in any time zone.
constexpr double MAY_2024 = 1715774400.0;

// Runs the photo backup against a phone held in memory. A test fills the phone first and then
// calls run, which can be repeated to see what a second backup makes of the first one's files and
// manifest.
class PhotosFake : public testing::BackendFixture {
protected:
    void SetUp() override {
        phone = std::make_shared<testing::FakePhone>();
        // The services share the phone with the test, so files, values and a lock set on it later
        // are seen by the next run.
        services.phones.push_back(phone);
    }
    PhotoBackupResult run(Options o = {}) { return run_with(services, phone->udid, o); }

    std::shared_ptr<testing::FakePhone> phone;
    testing::FakeDeviceServices services;
};

// One pair of options and the paths they must lead to. An empty flatten means the flag was not
// given, which is different from false.
struct LayoutCase {
    std::string layout;
    std::optional<bool> flatten;
    std::vector<std::string> expected;  // copy paths below the device folder, in scan order
};

// PhotosFake is a plain fixture, so the parameter comes in through WithParamInterface, which
// TEST_P needs.
class PhotosLayouts : public PhotosFake, public ::testing::WithParamInterface<LayoutCase> {};

// The legacy `flatten` flag and unknown layouts (the three layouts run end to end
// against the simulator).
TEST_P(PhotosLayouts, ResolvesTheLayoutAndARerunCopiesNothing) {
    // The three files are 60 seconds apart, so the loop below can expect the time of file i as
    // MAY_2024 + 60 * i, and a copy stamped with another file's time is noticed.
    phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", "first", MAY_2024);
    phone->add_file("/DCIM/100APPLE/IMG_0002.MOV", "second!", MAY_2024 + 60);
    phone->add_file("/DCIM/101APPLE/IMG_0003.HEIC", "third", MAY_2024 + 120);
    Options o;
    o.layout = GetParam().layout;
    o.flatten = GetParam().flatten;

    auto first = run(o);
    EXPECT_EQ(first.copied, 3);
    EXPECT_EQ(first.skipped, 0);
    EXPECT_EQ(first.failed, 0);
    EXPECT_EQ(first.dest, device_dir().string());
    const std::vector<std::string> contents{"first", "second!", "third"};
    const std::vector<std::string> sizes{"5 bytes", "7 bytes", "5 bytes"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto path = device_dir() / GetParam().expected[i];
        ASSERT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(read_file(path), contents[i]);
        EXPECT_NEAR(mtime_of(path), MAY_2024 + 60.0 * static_cast<double>(i), 0.001);
        EXPECT_TRUE(has_line("[" + std::to_string(i + 1) + "/3] Copying " + GetParam().expected[i] + " (" + sizes[i] + ")"));
    }
    EXPECT_TRUE(has_line("Photos done: 3 copied, 0 already backed up, 0 failed."));
    EXPECT_EQ(manifest_file_items().size(), 3u);
    EXPECT_TRUE(no_part_files());

    // Forgets the first run's lines but leaves its copies and manifest in place, so the lines
    // checked below can only come from the rerun.
    clear();
    auto again = run(o);
    EXPECT_EQ(again.copied, 0);
    EXPECT_EQ(again.skipped, 3);
    EXPECT_TRUE(has_line("[2/3] Already backed up: " + GetParam().expected[1]));
    EXPECT_FALSE(has_line_containing(" new to copy, "));  // nothing needs copying
    EXPECT_TRUE(has_line("Photos done: 0 copied, 3 already backed up, 0 failed."));
}

// An unknown layout puts everything into one folder. A given flatten wins over the layout: true
// flattens "iphone", and false turns "date" into the phone's album folders.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PhotosLayouts,
    ::testing::Values(LayoutCase{"bogus", {}, {"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.HEIC"}},
                      LayoutCase{"iphone", true, {"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.HEIC"}},
                      LayoutCase{"date", false, {"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0002.MOV",
                                                 "101APPLE/IMG_0003.HEIC"}}));

// Two different phone files with one name and one size must never pass for copies
// of each other, however the PC file got there.
TEST_F(PhotosFake, SameNameAndSizeInTwoAlbumsAreBothCopied) {
    phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", "AAAA", MAY_2024);
    phone->add_file("/DCIM/110APPLE/IMG_0001.JPG", "BBBB", MAY_2024);
    Options o;
    // Asking for deletion makes the run hand over its pairs of phone file and PC copy, which the
    // fixture records in verified. A wrong pair here would let a photo be deleted on the strength
    // of another photo's copy.
    o.delete_after = true;
    auto r = run(o);
    EXPECT_EQ(r.copied, 2);
    EXPECT_EQ(read_file(device_dir() / "IMG_0001.JPG"), "AAAA");
    // The second file finds its name taken by different content, so its album is added before the
    // extension: IMG_0001.JPG from 110APPLE becomes IMG_0001 (110APPLE).JPG.
    EXPECT_EQ(read_file(device_dir() / "IMG_0001 (110APPLE).JPG"), "BBBB");
    ASSERT_EQ(verified.size(), 2u);
    for (const auto& v : verified) EXPECT_EQ(read_file(v.out_path), v.dev_path.find("110") != std::string::npos ? "BBBB" : "AAAA");

    // Again from the manifest: each is its own copy, none is taken for the other.
    clear();
    r = run(o);
    EXPECT_EQ(r.skipped, 2);
    EXPECT_TRUE(has_line("[2/2] Already backed up: IMG_0001 (110APPLE).JPG"));
    // Two again, not four. Files that are skipped are handed over for deletion too, each with its
    // own copy.
    ASSERT_EQ(verified.size(), 2u);
    EXPECT_EQ(verified[1].out_path, device_dir() / "IMG_0001 (110APPLE).JPG");
}

// A same-size file nobody recorded (an earlier install's copy, another phone of
// the same name) counts only when its content is the phone file's, in any layout.
TEST_F(PhotosFake, AnUnrecordedFileOfTheSameSizeCountsOnlyWithTheSameContent) {
    phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", "AAAA", MAY_2024);
    phone->add_file("/DCIM/100APPLE/IMG_0002.JPG", "CCCC", MAY_2024);
    for (std::string layout : {"one", "iphone"}) {
        // Each layout starts without the other's copies and records, so its two planted files are
        // again unknown to the manifest.
        fresh_destination();
        std::string in = layout == "iphone" ? "100APPLE/" : "";
        testing::write_file(device_dir() / (in + "IMG_0001.JPG"), "AAAA");
        // Four bytes like the phone's CCCC, so a comparison by size alone would take it for the
        // copy and the real photo would never be saved.
        testing::write_file(device_dir() / (in + "IMG_0002.JPG"), "ZZZZ");
        Options o;
        o.layout = layout;
        o.delete_after = true;
        auto r = run(o);
        EXPECT_EQ(r.skipped, 1) << layout;
        EXPECT_EQ(r.copied, 1) << layout;
        EXPECT_TRUE(has_line("[1/2] Already backed up: " + in + "IMG_0001.JPG")) << all_lines();
        EXPECT_TRUE(has_line("[2/2] Copying " + in + "IMG_0002 (100APPLE).JPG (4 bytes)")) << all_lines();
        // The stranger's file must keep its content; the phone's file goes beside it under the
        // name with the album.
        EXPECT_EQ(read_file(device_dir() / (in + "IMG_0002.JPG")), "ZZZZ");
        EXPECT_EQ(read_file(device_dir() / (in + "IMG_0002 (100APPLE).JPG")), "CCCC");
        ASSERT_EQ(verified.size(), 2u);
        EXPECT_EQ(verified[1].out_path, device_dir() / (in + "IMG_0002 (100APPLE).JPG"));
        // The matching file is adopted: it gets a manifest entry under its phone path although
        // nothing was copied.
        auto items = manifest_file_items();
        EXPECT_EQ(items["/DCIM/100APPLE/IMG_0001.JPG"]["dest"], (device_dir() / (in + "IMG_0001.JPG")).string());
    }
}

// Characters that cannot be in a file name are dropped first, then outer white space, and a rest
// that is empty or only dots becomes "iPhone". So " ../.. " loses its slash, is trimmed to "...."
// and ends as "iPhone", while the dots inside "a../..b" stay. The text with a zero byte is given
// its length, since the literal alone would end at "a".
TEST(PhotosNames, SafeNameKeepsTheDeviceFolderInside) {
    const std::pair<std::string, std::string> cases[] = {
        {"Anna's iPhone", "Anna's iPhone"}, {"  Bob: 15/Pro  ", "Bob 15Pro"}, {"..", "iPhone"}, {".", "iPhone"},
        {" ../.. ", "iPhone"}, {"a../..b", "a....b"}, {"\\/:*?\"<>|", "iPhone"}, {"", "iPhone"}, {std::string("a\0b", 3), "ab"},
        {" ... ", "iPhone"},
        // White space as Unicode has it: no-break, ideographic, en and thin spaces, line separator.
        {"\u00a0Anna's iPhone\u3000", "Anna's iPhone"}, {"\u2002\u2009 Bob \u2028", "Bob"},
        {"Cat\u00a0\u00a0Phone", "Cat\u00a0\u00a0Phone"}, {"\u00a0\u3000", "iPhone"}, {"\u00a0..\u00a0", "iPhone"},
        // Letters that merely look like space stay, as do bytes that are not UTF-8.
        {"\u3164Dot", "\u3164Dot"}, {"Ed\xff ", "Ed\xff"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(detail::safe_name(in), out) << in;
}

// The device name and three of the files try to climb out: by a name of dots, by backslashes,
// which separate folders on Windows, and by a parent folder in the path. Each bad file fails by
// itself, so the good one is still copied.
TEST_F(PhotosFake, NamesFromThePhoneNeverLeaveTheDeviceFolder) {
    phone->values["DeviceName"] = "..";
    phone->add_file("/DCIM/100APPLE/..", "dots", MAY_2024);
    phone->add_file("/DCIM/100APPLE/..\\..\\evil.jpg", "backslashes", MAY_2024);
    phone->add_file("/DCIM/../escape.jpg", "parent folder", MAY_2024);
    phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", "fine", MAY_2024);
    for (std::string layout : {"one", "iphone", "date"}) {
        fresh_destination();
        Options o;
        o.layout = layout;
        auto r = run(o);
        EXPECT_EQ(r.dest, (dest / "Photos" / "iPhone").string());
        EXPECT_EQ(r.copied, 1) << layout;
        EXPECT_EQ(r.failed, 3) << layout;
        EXPECT_TRUE(has_line("    FAILED 100APPLE/..: the name from the phone is not a safe file name"));
        // Nothing but the one good file was written anywhere under the temporary root.
        std::size_t regular = 0;
        // Counts files under the whole temporary root and not just the destination, so one that
        // climbed out of the device folder is found as well. Paths containing appdata are left
        // out.
        for (auto& e : fs::recursive_directory_iterator(root.path()))
            if (e.is_regular_file() && e.path().string().find("appdata") == std::string::npos) ++regular;
        EXPECT_EQ(regular, 1u) << layout;
    }
}

TEST_F(PhotosFake, StayingLockedGivesUpAfterTheTries) {
    phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", "x", MAY_2024);
    phone->set_locked(true);
    Options o;
    // The waiting message goes up to 30s and never shows 40s, so three tries are announced as ten
    // seconds each.
    o.unlock.tries = 3;
    try {
        run(o);
        // FAIL returns from the test, so a run that ends normally cannot slip past the checks in
        // the handler.
        FAIL() << "no failure";
    } catch (const Failure& e) {
        // The kind is other and not locked, although a lock is what ended the run.
        EXPECT_EQ(e.kind(), FailureKind::other);
        EXPECT_STREQ(e.what(), "iPhone stayed locked - unlock it and try again.");
    }
    EXPECT_TRUE(has_line("iPhone locked - waiting for you to unlock it (30s)"));
    EXPECT_FALSE(has_line("iPhone locked - waiting for you to unlock it (40s)"));
}

// Both cases use one destination, so the second run finds everything backed up and still offers
// both files for deletion. The outcome is supplied by the test and need not add up: 2 deleted and
// 1 kept are reported for two files. The part about kept files is left out when there are none.
TEST_F(PhotosFake, DeletionOwnsTheLastTenthAndEndsTheSummary) {
    phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", "one", MAY_2024);
    phone->add_file("/DCIM/100APPLE/IMG_0002.JPG", "two", MAY_2024);
    const std::pair<DeletionOutcome, std::string> cases[] = {
        {{2, 1}, "Photos done: 2 copied, 0 already backed up, 0 failed. Deleted 2 from the iPhone (1 kept)."},
        {{0, 0}, "Photos done: 0 copied, 2 already backed up, 0 failed. Deleted 0 from the iPhone."}};
    for (const auto& [outcome, summary] : cases) {
        clear();
        Options o;
        o.delete_after = true;
        deletion_outcome = outcome;
        auto r = run(o);
        EXPECT_EQ(r.deleted, outcome.deleted);
        EXPECT_TRUE(has_line(summary)) << summary;
        // The copying may fill the bar only up to 90 when a deletion follows.
        EXPECT_LE(loop_max_pct, 90.0);
        EXPECT_EQ(deletion_total, 2);
    }
}

TEST_F(PhotosFake, AnEmptyCameraRollSavesNoManifest) {
    // The folder exists but is empty, so the run has something to list and finds no photos in it.
    phone->add_folder("/DCIM");
    auto r = run();
    EXPECT_EQ(r.copied + r.skipped + r.failed + r.deleted, 0);
    EXPECT_TRUE(has_line("No photos found on the device (is the phone unlocked?)."));
    EXPECT_EQ(final_pct, 100.0);
    EXPECT_FALSE(fs::exists(manifest::manifest_path(phone->udid)));
}

TEST_F(PhotosFake, DeviceInfoReadsTheRawName) {
    phone->values["DeviceName"] = "Anna: iPhone";
    auto info = get_device_info(services, phone->udid);
    // The colon stays, whereas safe_name would drop it; the cleaned name is for folders only.
    EXPECT_EQ(info.name, "Anna: iPhone");
    EXPECT_EQ(info.ios, "17.5");
    EXPECT_EQ(info.udid, phone->udid);
}

// One failure can arrive as an errno, a file-system exception or a status from the phone's file
// service, and each form has to be recognised. Among the statuses tried here, 18 counts as a full
// disk, 10 and 30 count as a locked phone, and 20 does not.
TEST(PhotosFailures, DiskFullAndLockRecognition) {
    EXPECT_TRUE(detail::disk_is_full(os_failure("write failed", ENOSPC)));
    EXPECT_TRUE(detail::disk_is_full(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_space_on_device))));
    EXPECT_TRUE(detail::disk_is_full(device::afc_failure(18, "write a file")));
    // A quota running out is the Linux form of a full disk.
    EXPECT_TRUE(detail::disk_is_full(os_failure("Disk quota exceeded", EDQUOT)));
    EXPECT_TRUE(detail::disk_is_full(std::filesystem::filesystem_error("x", std::error_code(EDQUOT, std::generic_category()))));
    EXPECT_FALSE(detail::disk_is_full(os_failure("Permission denied", EACCES)));
    EXPECT_TRUE(detail::looks_locked(device::afc_failure(10, "open a file")));
    EXPECT_TRUE(detail::looks_locked(Failure(FailureSource::lockdown, FailureKind::locked, "x")));
    // A lost connection counts as looking locked even though its kind is link_lost and not locked.
    EXPECT_TRUE(detail::looks_locked(Failure(FailureSource::usbmux, FailureKind::link_lost, "Connection Reset by peer")));
    EXPECT_FALSE(detail::looks_locked(device::afc_failure(20, "read a file")));
    EXPECT_TRUE(detail::looks_locked(device::afc_failure(30, "read a file")));
    // The kind decides, never the words: a phone file may be named like anything.
    EXPECT_FALSE(detail::looks_locked(runtime_error("Could not copy locked.jpg: connection closed, passcode denied")));
    // The words sit in a file name here, so searching the message for them would report a full
    // disk that is not there.
    EXPECT_FALSE(detail::disk_is_full(runtime_error("Could not copy no space left - the disk is full.jpg")));
}

}  // namespace
}  // namespace velmora::backend
