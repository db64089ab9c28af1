// The photo backup engine end to end: the simulated iPhone over the real
// libimobiledevice, real files on both sides.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstring>

#include "tests/backend/photos_sim_fixture.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using testing::run_in_private_mounts;
using testing::MAY_2024;
using testing::PhotosSim;
using testing::read_file;
using testing::UDID;

// Tests written with TEST_P on this class run once for each layout name. The TEST_F tests further
// down use PhotosSim itself and run once.
class PhotosSimLayouts : public PhotosSim, public ::testing::WithParamInterface<std::string> {};

// Runs the engine twice with the same options and destination. The second run has to recognise the
// first run's files under the names they were saved with, including the suffixed one.
TEST_P(PhotosSimLayouts, CopiesEachLayoutAndARerunCopiesNothing) {
    const std::string layout = GetParam();
    add("100APPLE/IMG_0001.JPG", "AAAA", MAY_2024);
    // 1536 * 1024 is 1572864 bytes, which the progress line has to show as 1.5 MB.
    add("100APPLE/IMG_0002.MOV", std::string(1536 * 1024, 'm'), MAY_2024 + 60);
    add("110APPLE/IMG_0001.JPG", "BBBB", MAY_2024 + 120);        // same name, same size, other album
    add("110APPLE/IMG_0003.HEIC", "CCCCCC", MAY_2024 + 180);
    add("110APPLE/IMG_0004.JPG", "undated");
    // The phone gives no modification time for this one file, so the date layout has no month to
    // sort it into and must use Undated.
    start({{"no_mtime", {"/DCIM/110APPLE/IMG_0004.JPG"}}});
    Options o;
    o.layout = layout;
    o.delete_after = true;  // to see the verified list

    // The lists share one order with the add calls, contents and the verified list, so index i
    // means the same file in each. The flat and date layouts put both IMG_0001.JPG files into one
    // folder and need the album suffix; the iphone layout keeps the album folders and does not.
    std::map<std::string, std::vector<std::string>> expected{
        {"one", {"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0001 (110APPLE).JPG", "IMG_0003.HEIC", "IMG_0004.JPG"}},
        {"iphone", {"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0002.MOV", "110APPLE/IMG_0001.JPG",
                    "110APPLE/IMG_0003.HEIC", "110APPLE/IMG_0004.JPG"}},
        {"date", {"2024/2024-05/IMG_0001.JPG", "2024/2024-05/IMG_0002.MOV", "2024/2024-05/IMG_0001 (110APPLE).JPG",
                  "2024/2024-05/IMG_0003.HEIC", "Undated/IMG_0004.JPG"}}};
    const std::vector<std::string> contents{"AAAA", std::string(1536 * 1024, 'm'), "BBBB", "CCCCCC", "undated"};

    auto r = run(o);
    EXPECT_EQ(r.copied, 5) << all_lines();
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(has_line("[2/5] Copying " + expected[layout][1] + " (1.5 MB)")) << all_lines();
    // ASSERT rather than EXPECT, since the loop indexes verified[i] and would read past the end of
    // a shorter list.
    ASSERT_EQ(verified.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        auto path = device_dir() / expected[layout][i];
        ASSERT_TRUE(fs::exists(path)) << path;
        // The first four files were added 60 seconds apart, so i = 2 must carry MAY_2024 + 120.
        // The fifth has no phone time to compare with.
        if (i < 4) {
            // The copy carries the phone's time as both its access and modification time.
            EXPECT_NEAR(atime_of(path), MAY_2024 + 60.0 * static_cast<double>(i), 0.001) << path;
            EXPECT_NEAR(mtime_of(path), MAY_2024 + 60.0 * static_cast<double>(i), 0.001);
        }
        // The two IMG_0001.JPG files are both four bytes long, so a size check could not tell AAAA
        // from BBBB; the bytes have to be compared.
        EXPECT_EQ(read_file(path), contents[i]) << path;
        EXPECT_EQ(verified[i].out_path, path);
    }
    EXPECT_TRUE(no_part_files());
    EXPECT_EQ(manifest_file_items().size(), 5u);
    EXPECT_DOUBLE_EQ(final_pct, 100.0);

    clear();
    r = run(o);
    EXPECT_EQ(r.copied, 0);
    EXPECT_EQ(r.skipped, 5);
    // Index 2 is the file whose name clashed. In the flat layout the rerun must find it as
    // IMG_0001 (110APPLE).JPG and not mistake it for the first album's IMG_0001.JPG.
    EXPECT_TRUE(has_line("[3/5] Already backed up: " + expected[layout][2])) << all_lines();
    EXPECT_EQ(verified.size(), 5u);
}

// Each value must also be a key of the expected map: operator[] would add an empty list for an
// unknown layout, and indexing into that is undefined.
INSTANTIATE_TEST_SUITE_P(Layouts, PhotosSimLayouts, ::testing::Values("one", "iphone", "date"));

TEST_F(PhotosSim, BytesReportedAreOnlyThoseReadFromThePhoneInThisRun) {
    add("100APPLE/IMG_0001.JPG", std::string(3 << 20, '1'));
    add("100APPLE/IMG_0002.JPG", std::string(2 << 20, '2'));
    start();
    ASSERT_EQ(run().copied, 2);
    // Two saved, one new: speed, copied size and time left count the new one only,
    // while the percentage still covers all three.
    add("100APPLE/IMG_0003.JPG", std::string(1 << 20, '3'));
    std::int64_t most = 0;
    // Keeps the highest byte count reported during the second run. If the two saved files were
    // counted too, it would reach 6 << 20 instead of 1 << 20.
    on_chunk = [&](std::int64_t done) { most = std::max(most, done); };
    auto r = run();
    EXPECT_EQ(r.copied, 1);
    EXPECT_EQ(r.skipped, 2);
    EXPECT_EQ(most, 1 << 20);
    EXPECT_EQ(final_pct, 100.0);
}

TEST_F(PhotosSim, TrialOfOneTakesTheNewestLivePhoto) {
    add("100APPLE/IMG_0001.JPG", "older", MAY_2024);
    // The photo and the video share the name IMG_0005 but lie in different album folders, 100
    // seconds apart. They still form one item, so a limit of one copies both files and leaves out
    // the older IMG_0001.JPG.
    add("100APPLE/IMG_0005.HEIC", std::string(2 << 20, 'h'), MAY_2024 + 500);
    add("101APPLE/IMG_0005.MOV", std::string(3 << 20, 'v'), MAY_2024 + 400);
    start();
    Options o;
    o.recent = 1;
    auto r = run(o);
    EXPECT_EQ(r.copied, 2);
    EXPECT_TRUE(has_line_containing("Trial run: the most recent item (2 files, ")) << all_lines();
    EXPECT_TRUE(fs::exists(device_dir() / "IMG_0005.MOV"));
    EXPECT_FALSE(fs::exists(device_dir() / "IMG_0001.JPG"));
}

// With Free up on, the trial's items leave the phone too: its first line says so.
TEST_F(PhotosSim, ATrialWithFreeUpSaysItFreesUpItsItems) {
    add("100APPLE/IMG_0001.JPG", "older", MAY_2024);
    add("100APPLE/IMG_0002.JPG", "newer", MAY_2024 + 500);
    start();
    Options o;
    o.recent = 1;
    o.delete_after = true;
    run(o);
    // The size is that of "newer", five bytes, and both counts of one take the singular.
    EXPECT_TRUE(has_line("Trial run: copy and free up the newest 1 item (1 file, 5 bytes).")) << all_lines();
}

// Five bytes against thirteen under one name must end as two files. The first keeps the plain name
// and the later one gets its own album folder as suffix.
TEST_F(PhotosSim, NameClashOfAnotherSizeGetsTheAlbumSuffix) {
    add("100APPLE/IMG_0001.JPG", "short");
    add("101APPLE/IMG_0001.JPG", "a longer file");
    // With no extension to stand in front of, the suffix goes at the very end of the name.
    add("101APPLE/NOTES", "n");
    add("102APPLE/NOTES", "nn");
    start();
    auto r = run();
    EXPECT_EQ(r.copied, 4);
    EXPECT_EQ(read_file(device_dir() / "IMG_0001 (101APPLE).JPG"), "a longer file");
    EXPECT_EQ(read_file(device_dir() / "NOTES (102APPLE)"), "nn");
}

// A file the phone will not describe is not copied, but counted and named as failed
// (never left out in silence), like a file it will not read.
TEST_F(PhotosSim, FailingStatAndReadAreCountedAsFailed) {
    add("100APPLE/IMG_0001.JPG", "fine");
    add("100APPLE/IMG_0002.JPG", "no details");
    add("100APPLE/IMG_0003.JPG", "unreadable");
    start({{"fail_stat", {"/DCIM/100APPLE/IMG_0002.JPG"}}, {"fail_read", {"/DCIM/100APPLE/IMG_0003.JPG"}}});
    auto r = run();
    EXPECT_EQ(r.copied, 1);
    EXPECT_EQ(r.failed, 2);
    // The file without details is left out of the number found, yet it is part of the failed
    // count: one failure comes from the scan, the other from the copying, and the two are added
    // up.
    EXPECT_TRUE(has_line("Scanning... 2 photos/videos found")) << all_lines();
    EXPECT_TRUE(has_line_containing("    FAILED IMG_0003.JPG: ")) << all_lines();
    EXPECT_TRUE(has_line("    FAILED 100APPLE/IMG_0002.JPG: the iPhone would not give the file's details"))
        << all_lines();
    EXPECT_TRUE(has_line("Photos done: 1 copied, 0 already backed up, 2 failed."));
    EXPECT_TRUE(no_part_files());
    EXPECT_EQ(manifest_file_items().size(), 1u);
}

TEST_F(PhotosSim, LockedAtTheStartWaitsThenCopies) {
    add("100APPLE/IMG_0001.JPG", "x");
    // The lock ends by itself after three calls, so nothing here sends an unlock; the run has to
    // keep trying until the phone answers.
    start({{"locked_for_first_n_afc_calls", 3}});
    auto r = run();
    EXPECT_EQ(r.copied, 1) << all_lines();
    EXPECT_TRUE(has_line("iPhone is locked - unlock it to start the backup."));
    EXPECT_TRUE(has_line("iPhone locked - waiting for you to unlock it (20s)"));
    EXPECT_TRUE(has_line("iPhone unlocked - resuming backup."));
}

TEST_F(PhotosSim, LockedInTheMiddleRetriesTheItemAfterTheUnlock) {
    add("100APPLE/IMG_0001.JPG", std::string(2 << 20, '1'));
    add("100APPLE/IMG_0002.JPG", std::string(3 << 20, '2'));
    add("100APPLE/IMG_0003.JPG", "3");
    start();
    bool locked = false;
    on_chunk = [&](std::int64_t done) {
        // The count runs on across files. The first file accounts for 2 << 20, so passing 3 << 20
        // means more than 1 MiB of the second has arrived. The flag keeps the lock to one time, as
        // the retried file may pass the same mark again.
        if (!locked && done > (3 << 20)) {  // inside the second file
            locked = true;
            sim->command("lock " + UDID);
        }
    };
    on_message = [&](const std::string& m) {
        // The unlock is tied to the waiting message and not to a timer, so the phone stays locked
        // until the run has noticed. The text must match the engine's message exactly.
        if (m == "iPhone locked - waiting for you to unlock it (20s)") sim->command("unlock " + UDID);
    };
    auto r = run();
    EXPECT_EQ(r.copied, 3) << all_lines();
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(has_line("iPhone unlocked - resuming backup."));
    // Comparing the whole content shows that the retry did not append to the bytes received before
    // the lock.
    EXPECT_EQ(read_file(device_dir() / "IMG_0002.JPG"), std::string(3 << 20, '2'));
    EXPECT_TRUE(no_part_files());
}

// A destination whose drive is unplugged (its mount folder gone with it) is never
// made again on the system disk: the engine refuses before making anything.
TEST_F(PhotosSim, ADestinationWhoseDriveIsGoneIsNotMadeAgain) {
    add("100APPLE/IMG_0001.JPG", "1");
    start();
    // Not even the parent folder exists, as when a mount point disappears with its drive. Creating
    // the destination with its parents would succeed here, which is what the checks below rule
    // out.
    dest = root / "unplugged" / "Velmora Backups";
    EXPECT_THROW(run(), DestinationMissing);
    EXPECT_FALSE(fs::exists(root / "unplugged"));
    // The refusal has to come before the manifest is written too, so a failed start leaves no
    // record for this phone.
    EXPECT_FALSE(fs::exists(manifest::manifest_path(UDID)));
}

// The phone vanishes mid-file and stays away: the run waits for it, says it is
// disconnected (not locked), then stops with every finished copy on record.
TEST_F(PhotosSim, UnpluggedForGoodStopsTheRunAndKeepsTheCopies) {
    add("100APPLE/IMG_0001.JPG", std::string(2 << 20, '1'));
    add("100APPLE/IMG_0002.JPG", std::string(3 << 20, '2'));
    add("100APPLE/IMG_0003.JPG", "3");
    // The limit is reached 1 MiB into the second file: the first is complete at 2 << 20, and the
    // third is not reached.
    start({{"disappear_after_bytes", (3 << 20)}});
    try {
        run();
        ADD_FAILURE() << "the run ended without the phone\n" << all_lines();
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "iPhone disconnected - plug it back in and start the backup again.");
    }
    EXPECT_TRUE(has_line("iPhone disconnected - plug it back in to continue (30s)")) << all_lines();
    EXPECT_FALSE(has_line_containing("iPhone locked"));
    EXPECT_TRUE(no_part_files());
    // The one entry is IMG_0001.JPG. It must be in the manifest file although the run ended with
    // an exception.
    EXPECT_EQ(manifest_file_items().size(), 1u);
    EXPECT_TRUE(fs::exists(device_dir() / "IMG_0001.JPG"));
    EXPECT_FALSE(fs::exists(device_dir() / "IMG_0002.JPG"));
}

TEST_F(PhotosSim, StopDuringALargeFileLeavesNoPartAndSavesEveryFinishedCopy) {
    for (int i = 1; i <= 3; ++i) add("100APPLE/IMG_000" + std::to_string(i) + ".JPG", "photo " + std::to_string(i));
    add("100APPLE/IMG_0009.MOV", std::string(12 << 20, 'v'));
    start();
    bool stop = false;
    // The three photos add up to 21 bytes, so the 5 MiB mark lies inside the 12 MiB video. Once
    // set, stop stays set, whatever later progress reports say.
    on_chunk = [&](std::int64_t done) { stop = stop || done > (5 << 20); };
    Options o;
    o.should_stop = [&] { return stop; };
    EXPECT_THROW(run(o), BackupCancelled);
    EXPECT_TRUE(no_part_files());
    EXPECT_FALSE(fs::exists(device_dir() / "IMG_0009.MOV"));
    auto items = manifest_file_items();
    EXPECT_EQ(items.size(), 3u);
    EXPECT_FALSE(items.contains("/DCIM/100APPLE/IMG_0009.MOV"));
}

// The phone file shrank after the scan: what came is not the scanned file, so the
// item fails and nothing is kept or recorded; the next run copies the file whole.
TEST_F(PhotosSim, AFileThatShrankAfterTheScanFailsAndIsCopiedNextTime) {
    add("100APPLE/IMG_0001.MOV", std::string(3 << 20, 'v'));
    start();
    on_message = [&](const std::string& m) {
        // This message comes after the scan, so the engine already holds the size 3 << 20 when the
        // file is cut to 2097152 + 5 = 2097157 bytes. Shrinking it earlier would just give the
        // scan the smaller size.
        if (m.rfind("[1/1] Copying", 0) == 0) fs::resize_file(dcim / "100APPLE/IMG_0001.MOV", (2 << 20) + 5);
    };
    auto r = run();
    EXPECT_EQ(r.copied, 0) << all_lines();
    EXPECT_EQ(r.failed, 1);
    EXPECT_TRUE(has_line("    FAILED IMG_0001.MOV: the iPhone sent only 2097157 of 3145728 bytes of this file"))
        << all_lines();
    EXPECT_FALSE(fs::exists(device_dir() / "IMG_0001.MOV"));
    EXPECT_TRUE(no_part_files());
    EXPECT_FALSE(manifest_file_items().contains("/DCIM/100APPLE/IMG_0001.MOV"));

    clear();
    on_message = nullptr;
    // This scan sees 2097157 bytes, the phone sends as many, and the same item now succeeds.
    r = run();
    EXPECT_EQ(r.copied, 1) << all_lines();
    EXPECT_EQ(read_file(device_dir() / "IMG_0001.MOV"), std::string((2 << 20) + 5, 'v'));
}

TEST_F(PhotosSim, DiskFullStopsThenASecondDriveFinishesWithoutRecopying) {
    for (int i = 1; i <= 5; ++i)
        add("100APPLE/IMG_000" + std::to_string(i) + ".JPG", std::string(3 << 20, static_cast<char>('0' + i)));
    // The body runs in a child process, where a gtest expectation would not reach the parent.
    // Problems are therefore gathered as text and returned; an empty string means success.
    run_in_private_mounts([&]() -> std::string {
        std::string problems;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) problems += what + "\n";
        };
        // The child ends with _exit: stop the simulator on every way out.
        struct Stop {
            std::function<void()> fn;
            // The destructor covers the early returns as well, both the skip and the missing
            // DiskFull.
            ~Stop() { fn(); }
        } stop_sim{[&] {
            services.reset();
            sim.reset();
        }};
        fs::path small = root / "small";
        fs::create_directories(small);
        // Five files of 3 MiB make 15 MiB. On an 8 MiB disk two of them fit, about 2 MiB stay free
        // and the third cannot be finished.
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0)
            return std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
        start();
        dest = small;
        try {
            run();
            return "no DiskFull\n" + all_lines();
        } catch (const DiskFull& e) {
            check(e.copied == 2, "copied " + std::to_string(e.copied));
            // The unfinished third file counts in full: three files of 3 << 20 bytes remain,
            // 9437184 in all.
            check(e.remaining_bytes == 3 * (3 << 20), "remaining " + std::to_string(e.remaining_bytes));
            check(e.dest == device_dir().string(), "dest " + e.dest);
            check(e.free_bytes < (3 << 20), "free " + std::to_string(e.free_bytes));
            check(std::string(e.what()) == "No space left on " + device_dir().string(), e.what());
        }
        // The shortage is known before copying, but it is only a warning: the run still saves the
        // two files that fit.
        check(has_line_containing("Heads up: 15.0 MB still to copy but only 8.0 MB free."), "no heads-up\n" + all_lines());
        check(no_part_files(small), ".part left on the small disk");
        check(manifest_file_items().size() == 2, "manifest file: " + manifest_file_items().dump());
        std::string volume = fs::canonical(small).string() + "/";

        ::umount2(small.c_str(), MNT_DETACH);
        clear();
        // device_dir() follows dest, so from here on it means the folder on the second drive.
        dest = root / "second";
        auto r = run();
        // The two skipped files are known from the manifest alone, which lies outside the
        // destination and so outlives the unmounted disk.
        check(r.copied == 3 && r.skipped == 2, "second drive: " + all_lines());
        check(has_line("[1/5] Already on " + volume + " (not connected): IMG_0001.JPG"), "no offline line\n" + all_lines());
        check(kind_of("[2/5] Already on " + volume + " (not connected): IMG_0002.JPG") == "done", "offline kind");
        check(!fs::exists(device_dir() / "IMG_0001.JPG"), "recopied a saved file");
        check(read_file(device_dir() / "IMG_0005.JPG") == std::string(3 << 20, '5'), "fifth file");
        return problems;
    });
}

}  // namespace
}  // namespace velmora::backend
