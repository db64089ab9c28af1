// The photo copy under attack, through the simulated iPhone and the real
// libimobiledevice: cable pulls mid-transfer, a phone that vanishes after N bytes.
// Whatever happens, every copy on record and every file under a final name must
// hold exactly its phone file's bytes, and a later run must finish the job.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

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

}  // namespace
}  // namespace velmora::backend
