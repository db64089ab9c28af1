// The photo copy under attack, through the simulated iPhone and the real
// libimobiledevice: cable pulls mid-transfer, a phone that vanishes after N bytes.
// Whatever happens, every copy on record and every file under a final name must
// hold exactly its phone file's bytes, and a later run must finish the job.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "platform/files.h"
#include "tests/backend/photos_sim_fixture.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using testing::PhotosSim;
using testing::UDID;

// Bytes that differ from file to file and from place to place inside a file, so a
// copy made of another file's bytes, of zeros or of a shifted range shows.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

class PhotosSimFaults : public PhotosSim {
protected:
    // `count` photos of 20-300 KB, names unique over the albums.
    void add_photos(int count, std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        for (int i = 1; i <= count; ++i) {
            char rel[64];
            std::snprintf(rel, sizeof rel, "%dAPPLE/IMG_%04d.JPG", 100 + i / 30, i);
            add(rel, random_bytes(20 * 1024 + rng() % (280 * 1024), rng()));
        }
    }

    // After a run that met a fault: the phone comes back without it and a second run
    // copies everything that is missing; all copies are then whole and right.
    void finish_and_check(int files) {
        SCOPED_TRACE(all_lines());
        EXPECT_EQ(wrong_copies(), "");
        start();
        clear();
        auto r = run();
        EXPECT_EQ(r.failed, 0) << all_lines();
        EXPECT_EQ(r.copied + r.skipped, files);
        EXPECT_EQ(manifest_file_items().size(), static_cast<std::size_t>(files));
        EXPECT_EQ(wrong_copies(), "");
        EXPECT_TRUE(no_part_files());
    }
};

// The cable is pulled while a slow phone sends a file; the phone comes back and the
// user stops the run. Nothing half-sent may be kept, whichever part of the reply
// the pull cuts.
TEST_F(PhotosSimFaults, CablePulledMidTransferKeepsNoDamagedCopy) {
    struct Case {
        int item;       // pulled while this item is being sent
        int after_ms;   // this long after its "Copying" line
    };
    const std::vector<Case> cases{{3, 20}, {4, 150}, {6, 320}, {9, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE("pulled " + std::to_string(c.after_ms) + " ms into item " + std::to_string(c.item));
        fresh_destination();
        fs::remove_all(dcim);
        add_photos(12, 7 + static_cast<std::uint64_t>(c.item));
        start({{"throughput_mbps", 0.5}});

        std::atomic<bool> stop{false};
        std::thread puller;
        const std::string trigger = "[" + std::to_string(c.item) + "/12] Copying";
        on_message = [&](const std::string& m) {
            if (m.rfind(trigger, 0) != 0 || puller.joinable()) return;
            puller = std::thread([&, c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
                sim->command("unplug " + UDID);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sim->command("plug " + UDID);
                stop = true;
            });
        };
        Options o;
        o.unlock = {std::chrono::milliseconds(50), 40};
        o.should_stop = [&] { return stop.load(); };
        try {
            run(o);
        } catch (const BackupCancelled&) {
        }
        if (puller.joinable()) puller.join();
        on_message = nullptr;
        EXPECT_TRUE(no_part_files());
        finish_and_check(12);
    }
}

// The phone vanishes once N bytes were read: inside the first file, at the exact
// end of a file, inside a multi-chunk file, at a chunk boundary.
TEST_F(PhotosSimFaults, PhoneVanishingAfterNBytesKeepsNoDamagedCopy) {
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"100APPLE/IMG_0001.JPG", 300 * 1024},
        {"100APPLE/IMG_0002.JPG", 20 * 1024},
        {"100APPLE/IMG_0003.MOV", 3 * 1048576 + 12345},
        {"101APPLE/IMG_0004.JPG", 150 * 1024},
        {"101APPLE/IMG_0005.MOV", 1048576},
    };
    const std::size_t third_start = 320 * 1024;
    const std::vector<std::size_t> offsets{
        1,
        100 * 1024,                       // inside the first file
        300 * 1024,                       // the first file's last byte
        third_start + 1048576,            // a chunk boundary of the multi-chunk file
        third_start + 2 * 1048576 + 777,  // inside its third chunk
        third_start + 3 * 1048576 + 12345 + 150 * 1024 + 1048576 - 1,  // one byte short of the end
    };
    for (std::size_t n : offsets) {
        SCOPED_TRACE("vanished after " + std::to_string(n) + " bytes");
        fresh_destination();
        fs::remove_all(dcim);
        std::uint64_t seed = n;
        for (const auto& [rel, size] : files) add(rel, random_bytes(size, ++seed));
        start({{"disappear_after_bytes", n}});
        Options o;
        o.unlock = {std::chrono::milliseconds(1), 3};
        // The phone stays away: the run waits, then stops.
        EXPECT_THROW(run(o), Failure) << all_lines();
        EXPECT_TRUE(no_part_files());
        finish_and_check(static_cast<int>(files.size()));
    }
}

// The phone is unplugged mid-copy and plugged back in while the run waits: the wait
// says it is disconnected (not locked), opens a new connection and the copy goes on
// from the item it stopped at.
TEST_F(PhotosSimFaults, UnpluggedThenPluggedBackResumesWhereItStopped) {
    add("100APPLE/IMG_0001.JPG", random_bytes(2 << 20, 1));
    add("100APPLE/IMG_0002.JPG", random_bytes(3 << 20, 2));
    add("100APPLE/IMG_0003.JPG", random_bytes(5000, 3));
    start({{"disappear_after_bytes", (3 << 20)}});
    on_message = [&](const std::string& m) {
        if (m == "iPhone disconnected - plug it back in to continue (20s)") sim->command("plug " + UDID);
    };
    Options o;
    o.unlock = {std::chrono::milliseconds(20), 10};
    auto r = run(o);
    EXPECT_EQ(r.copied, 3) << all_lines();
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(has_line("iPhone disconnected - plug it back in to continue (10s)")) << all_lines();
    EXPECT_TRUE(has_line("iPhone reconnected - resuming backup."));
    EXPECT_FALSE(has_line_containing("iPhone locked"));
    EXPECT_EQ(wrong_copies(), "");
    EXPECT_TRUE(no_part_files());
}

// Whatever already stands where a copy would go is never replaced unless the
// manifest gives it to that very item: another size in the phone's own layout (a
// reset phone reusing a name), in the phone's layout and in the flat one.
TEST_F(PhotosSimFaults, ACopyNeverReplacesAnotherPhotosFile) {
    struct Case {
        std::string layout;
        std::string first_rel, first_bytes;    // copied by the first run
        std::string second_rel, second_bytes;  // on the phone for the second run
        std::string second_copy;               // where the second must land
    };
    const std::vector<Case> cases{
        // The phone was reset and reuses the name for a new photo of another size.
        {"iphone", "100APPLE/IMG_0001.JPG", "old photo", "100APPLE/IMG_0001.JPG", "a new photo, longer",
         "100APPLE/IMG_0001 (100APPLE).JPG"},
        {"one", "100APPLE/IMG_0001.JPG", "old photo", "100APPLE/IMG_0001.JPG", "a new photo, longer",
         "IMG_0001 (100APPLE).JPG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout + ": " + c.first_rel + " then " + c.second_rel);
        fresh_destination();
        fs::remove_all(dcim);
        add(c.first_rel, c.first_bytes);
        start();
        Options o;
        o.layout = c.layout;
        ASSERT_EQ(run(o).copied, 1) << all_lines();
        const fs::path first_copy = store(udid).find("/DCIM/" + c.first_rel)->dest;

        fs::remove_all(dcim);
        add(c.second_rel, c.second_bytes);
        add("100APPLE/IMG_0100.JPG", "x");  // a stranger in the folder
        clear();
        auto r = run(o);
        EXPECT_EQ(r.failed, 0) << all_lines();
        EXPECT_EQ(testing::read_file(first_copy), c.first_bytes) << all_lines();
        EXPECT_EQ(testing::read_file(device_dir() / c.second_copy), c.second_bytes) << all_lines();
        EXPECT_EQ(store(udid).find("/DCIM/" + c.second_rel)->dest, (device_dir() / c.second_copy).string());
    }
}

// Three phone files that meet at one name in the flat layout, one of them named like
// another's album-suffixed copy: each gets its own file, and a re-run copies nothing.
TEST_F(PhotosSimFaults, NamesThatMeetInTheFlatLayoutAllFindAPlace) {
    add("100APPLE/IMG_2.JPG", "first, in 100APPLE");
    add("100APPLE/IMG_2 (101APPLE).JPG", "named like the suffix");
    add("101APPLE/IMG_2.JPG", "second, in 101APPLE, longer");
    add("102APPLE/IMG_2.JPG", "third, in 102APPLE, longer still");
    start();
    auto r = run();
    EXPECT_EQ(r.copied, 4) << all_lines();
    EXPECT_EQ(r.failed, 0);
    std::set<std::string> contents;
    for (auto& e : fs::directory_iterator(device_dir())) contents.insert(testing::read_file(e.path()));
    EXPECT_EQ(contents.size(), 4u);
    store(udid).for_each([&](const std::string& dev_path, const manifest::ManifestEntry& e) {
        EXPECT_EQ(testing::read_file(e.dest), testing::read_file(dcim / dev_path.substr(6))) << dev_path;
    });
    clear();
    r = run();
    EXPECT_EQ(r.skipped, 4) << all_lines();
    EXPECT_EQ(r.copied + r.failed, 0);
}

// Two phones called "iPhone" share the device folder: the second never replaces the
// first one's copies, in the phone's own layout nor through a suffixed name.
TEST_F(PhotosSimFaults, TwoPhonesOfOneNameKeepEachOthersCopies) {
    const std::string udid2 = "00008110-00AABBCCDDEEFF00";
    fs::path dcim2 = root / "phone2" / "DCIM";
    for (const std::string layout : {"iphone", "one"}) {
        SCOPED_TRACE(layout);
        fresh_destination();
        manifests.clear();
        fs::remove_all(dcim);
        fs::remove_all(dcim2);
        fs::remove(manifest::manifest_path(udid2));
        add("100APPLE/IMG_0001.JPG", "phone one's photo");
        add("101APPLE/IMG_0001.JPG", "phone one's other photo, longer");
        testing::write_file(dcim2 / "100APPLE" / "IMG_0001.JPG", "phone two: another size");
        testing::write_file(dcim2 / "101APPLE" / "IMG_0001.JPG", "phone two's other photo, longest of all");
        services.reset();
        sim.reset();
        sim = std::make_unique<testing::PhoneSim>(nlohmann::json{
            {"devices", {testing::PhoneSim::device(UDID, dcim, "iPhone"), testing::PhoneSim::device(udid2, dcim2, "iPhone")}}});
        services = device::open_device_services();
        device_name = "iPhone";
        Options o;
        o.layout = layout;
        EXPECT_EQ(run_with(*services, UDID, o).copied, 2) << all_lines();
        std::map<std::string, std::string> first;
        store(UDID).for_each([&](const std::string& p, const manifest::ManifestEntry& e) { first[p] = e.dest; });
        clear();
        auto r = run_with(*services, udid2, o);
        EXPECT_EQ(r.copied, 2) << all_lines();
        EXPECT_EQ(r.failed, 0);
        for (const auto& [dev_path, dest] : first)
            EXPECT_EQ(testing::read_file(dest), testing::read_file(dcim / dev_path.substr(6))) << dest;
        store(udid2).for_each([&](const std::string& p, const manifest::ManifestEntry& e) {
            EXPECT_EQ(testing::read_file(e.dest), testing::read_file(dcim2 / p.substr(6))) << e.dest;
        });
    }
}

// A phone file "X.part" beside "X": X's temporary file must not be X.part's copy.
TEST_F(PhotosSimFaults, ATemporaryFileNeverTakesAPhoneFilesCopy) {
    add("100APPLE/IMG_0001.JPG.part", "a phone file that ends in .part");
    start();
    ASSERT_EQ(run().copied, 1);
    add("100APPLE/IMG_0001.JPG", "the photo itself");
    clear();
    auto r = run();
    EXPECT_EQ(r.copied, 1) << all_lines();
    EXPECT_EQ(wrong_copies(), "");
    EXPECT_EQ(testing::read_file(device_dir() / "IMG_0001.JPG.part"), "a phone file that ends in .part");
}

// Something planted at the temporary name: a link to a file outside the
// destination, a dangling link, a folder. Nothing is written through a link, the
// copy is a regular file, and the outside file is untouched.
TEST_F(PhotosSimFaults, APlantedTemporaryNameIsNeverWrittenThrough) {
    const fs::path outside = root / "outside.txt";
    enum Plant { link_to_file, dangling_link, folder };
    for (Plant plant : {link_to_file, dangling_link, folder}) {
        SCOPED_TRACE(plant);
        fresh_destination();
        fs::remove(outside);
        fs::remove_all(dcim);
        add("100APPLE/IMG_0001.JPG", "the photo");
        testing::write_file(outside, "keep me");
        if (plant == dangling_link) fs::remove(outside);
        fs::create_directories(device_dir());
        const fs::path part = device_dir() / "IMG_0001.JPG.part";
        if (plant == folder) fs::create_directories(part);
        else fs::create_symlink(outside, part);
        start();
        auto r = run();
        EXPECT_EQ(r.copied, 1) << all_lines();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(device_dir() / "IMG_0001.JPG")));
        EXPECT_EQ(testing::read_file(device_dir() / "IMG_0001.JPG"), "the photo");
        if (plant == link_to_file) EXPECT_EQ(testing::read_file(outside), "keep me");
        if (plant == dangling_link) EXPECT_FALSE(fs::exists(outside));
    }
}

// A 255-byte phone file name (the longest the file system takes) is copied though
// its temporary name would be too long, in the flat layout also when it clashes.
TEST_F(PhotosSimFaults, TheLongestFileNamesAreCopied) {
    const std::string longest = std::string(251, 'L') + ".JPG";
    add("100APPLE/" + longest, "long name");
    add("101APPLE/" + longest, "long name, other album, longer");
    start();
    auto r = run();
    EXPECT_EQ(r.copied, 2) << all_lines();
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(testing::read_file(device_dir() / longest), "long name");
    const std::string suffixed = std::string(255 - 15, 'L') + " (101APPLE).JPG";
    EXPECT_EQ(testing::read_file(device_dir() / suffixed), "long name, other album, longer");
    EXPECT_TRUE(no_part_files());
}

// The destination drive is unmounted in the middle of a run: the run must not carry
// on into the empty mount-point folder on the system disk. It stops, names the
// drive, and every copy made before is on record - on that drive alone.
TEST_F(PhotosSimFaults, ADriveUnmountedMidRunStopsTheRun) {
    for (int i = 1; i <= 4; ++i)
        add("100APPLE/IMG_000" + std::to_string(i) + ".JPG", random_bytes(300 * 1024, static_cast<std::uint64_t>(i)));
    testing::run_in_private_mounts([&]() -> std::string {
        std::string problems;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) problems += what + "\n";
        };
        struct Stop {
            std::function<void()> fn;
            ~Stop() { fn(); }
        } stop_sim{[&] {
            services.reset();
            sim.reset();
        }};
        fs::path usb = root / "usb";
        fs::create_directories(usb);
        if (::mount("tmpfs", usb.c_str(), "tmpfs", 0, "size=64m") != 0)
            return std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
        const std::string volume = platform::volume_of(usb);
        start();
        dest = usb;
        on_message = [&](const std::string& m) {
            if (m.rfind("[3/4] Copying", 0) == 0) ::umount2(usb.c_str(), MNT_DETACH);
        };
        try {
            run();
            problems += "the run ended without its drive\n" + all_lines();
        } catch (const Failure& e) {
            check(std::string(e.what()).find("The backup drive " + volume + " is no longer there") == 0, e.what());
        }
        check(fs::is_empty(usb), "wrote into the mount-point folder on the system disk");
        auto items = manifest_file_items();
        check(items.size() == 2, "manifest file: " + items.dump());
        for (auto& [path, entry] : items.items())
            check(entry.at("volume") == volume, "recorded on another volume: " + entry.dump());
        return problems;
    });
}

// The process is killed in the middle of a run, between two checkpoints: the next
// run knows every copy put on record every 25 copies and copies only the rest.
TEST_F(PhotosSimFaults, KilledMidRunTheNextRunKnowsEveryCheckpointedCopy) {
    add_photos(60, 11);
    start();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto own = device::open_device_services();
        on_message = [](const std::string& m) {
            if (m.rfind("[53/60] Copying", 0) == 0) ::raise(SIGKILL);
        };
        try {
            run_with(*own, UDID, {});
        } catch (...) {
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(store(UDID).size(), 50u);

    auto r = run();
    EXPECT_EQ(r.failed, 0) << all_lines();
    EXPECT_EQ(r.copied + r.skipped, 60);
    EXPECT_GE(r.skipped, 50) << all_lines();
    EXPECT_EQ(manifest_file_items().size(), 60u);
    EXPECT_FALSE(fs::exists(manifest::journal_path(UDID)));
    EXPECT_EQ(wrong_copies(), "");
}

// The data folder is read-only: the list of saved photos cannot be written. The run
// says so in the log and ends as a failure instead of "done".
TEST_F(PhotosSimFaults, AManifestThatCannotBeSavedIsReported) {
    add("100APPLE/IMG_0001.JPG", "photo");
    testing::run_in_private_mounts([&]() -> std::string {
        struct Stop {
            std::function<void()> fn;
            ~Stop() { fn(); }
        } stop_sim{[&] {
            services.reset();
            sim.reset();
        }};
        fs::path manifests = manifest::manifest_dir();
        fs::create_directories(manifests);
        if (::mount("tmpfs", manifests.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
            return std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
        start();
        std::string problems;
        try {
            run();
            problems += "the run ended as if all was well\n" + all_lines();
        } catch (const Failure& e) {
            if (std::string(e.what()).find("could not be saved") == std::string::npos) problems += e.what();
        }
        if (!has_line_containing("Could not save the list of backed-up photos"))
            problems += "nothing in the log\n" + all_lines();
        return problems;
    });
}

}  // namespace
}  // namespace velmora::backend
