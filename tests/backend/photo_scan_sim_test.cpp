// The camera-roll scan over several file-service connections, through the simulated
// iPhone and the real libimobiledevice: the same files in the same order as over
// one connection, whatever number the phone allows, and a lock, an unplug or a stop
// during the scan ending the run as they always did.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/failure.h"
#include "tests/backend/photos_sim_fixture.h"
#include "velmora/backend/phone_link.h"
#include "velmora/backend/photo_scan.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using testing::MAY_2024;
using testing::PhotosSim;
using testing::UDID;

class PhotoScanSim : public PhotosSim {
protected:
    // Albums of stills and Live Photo pairs, a nested folder, an empty album, and
    // files the phone will not describe or date; returns those faults.
    nlohmann::json add_varied_tree() {
        char rel[64];
        for (int album = 0; album < 6; ++album) {
            for (int i = 0; i < 20; ++i) {
                const int n = album * 100 + i;
                std::snprintf(rel, sizeof rel, "%dAPPLE/IMG_%04d.HEIC", 100 + album, n);
                add(rel, std::string(static_cast<std::size_t>(10 + n % 7), 'h'), MAY_2024 + n);
                if (i % 3 == 0) {  // its Live Photo video
                    std::snprintf(rel, sizeof rel, "%dAPPLE/IMG_%04d.MOV", 100 + album, n);
                    add(rel, std::string(static_cast<std::size_t>(20 + n % 5), 'm'), MAY_2024 + n);
                }
            }
        }
        add("102APPLE/Burst/IMG_9000.JPG", "burst one", MAY_2024 + 9000);
        add("102APPLE/Burst/IMG_9001.JPG", "burst two", MAY_2024 + 9001);
        fs::create_directories(dcim / "109EMPTY");
        return {{"fail_stat", {"/DCIM/101APPLE/IMG_0103.HEIC", "/DCIM/104APPLE/IMG_0412.MOV"}},
                {"no_mtime", {"/DCIM/103APPLE/IMG_0305.HEIC"}}};
    }
    static constexpr int kFiles = 6 * 20 + 6 * 7 + 2;  // stills, videos, burst
    static constexpr int kUndescribed = 2;

    // One scan over a fresh link, as text: every file in order, the files left
    // without details, and every report.
    std::string scan_text(int connections, const StopPredicate& should_stop = {}) {
        detail::PhoneLink link(*services, UDID);
        std::string reports;
        auto progress = [&](std::optional<double>, const std::string& m, const ProgressStats& s) {
            reports += m + (s.found ? " [" + std::to_string(*s.found) + "]" : "") + "\n";
            if (on_message) on_message(m);
        };
        auto found = detail::scan(link, progress, should_stop, connections);
        std::string out;
        for (const auto& f : found.files)
            out += f.dev_path + " " + f.rel + " " + std::to_string(f.size) + " " +
                   (f.mtime ? std::to_string(*f.mtime) : "undated") + "\n";
        for (const auto& rel : found.unreadable) out += "no details: " + rel + "\n";
        return out + reports;
    }
};

TEST_F(PhotoScanSim, SeveralConnectionsScanWhatOneScansWhateverThePhoneAllows) {
    nlohmann::json faults = add_varied_tree();
    faults["latency_ms"] = 1;  // requests overlap only if the answers take time
    start(faults);
    const std::string one = scan_text(1);
    ASSERT_NE(one.find("/DCIM/102APPLE/Burst/IMG_9001.JPG 102APPLE/Burst/IMG_9001.JPG"), std::string::npos) << one;
    ASSERT_NE(one.find("no details: 104APPLE/IMG_0412.MOV"), std::string::npos) << one;
    ASSERT_NE(one.find("103APPLE/IMG_0305.HEIC 14 undated"), std::string::npos) << one;
    ASSERT_NE(one.find("Scanning... " + std::to_string(kFiles - kUndescribed) + " photos/videos found"),
              std::string::npos)
        << one;

    for (int allowed : {0, 2, 1}) {  // 0: no limit
        SCOPED_TRACE("the phone takes " + (allowed ? std::to_string(allowed) : "any number of") + " connections");
        if (allowed) {
            faults["afc_max_connections"] = allowed;
            start(faults);
        }
        EXPECT_EQ(scan_text(detail::SCAN_CONNECTIONS), one);
    }
    // The whole run on a phone that takes one connection: the scan falls back to it.
    auto r = run();
    EXPECT_EQ(r.copied, kFiles - kUndescribed) << all_lines();
    EXPECT_EQ(r.failed, kUndescribed);
    EXPECT_EQ(wrong_copies(), "");
}

// The phone is locked or unplugged, or the user stops, as the scan begins: the run
// ends as it does on a phone that takes one connection, and once the phone is back
// a new run backs everything up.
TEST_F(PhotoScanSim, LockUnplugOrStopDuringTheScanEndTheRunAsOverOneConnection) {
    struct Case {
        std::string what;
        std::string command;  // sent to the simulator, or "" for a stop request
        std::string undo;
    };
    const std::vector<Case> cases{
        {"locked", "lock " + UDID, "unlock " + UDID},
        {"unplugged", "unplug " + UDID, "plug " + UDID},
        {"stopped", "", ""},
    };
    const nlohmann::json faults = add_varied_tree();
    nlohmann::json slow = faults;
    slow["latency_ms"] = 5;  // the scan lasts long enough to be interrupted
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> endings;
        for (int allowed : {1, 0}) {  // 0: no limit
            fresh_destination();
            slow.erase("afc_max_connections");
            if (allowed) slow["afc_max_connections"] = allowed;
            start(slow);
            bool acted = false;
            on_message = [&](const std::string& m) {
                if (m.rfind("Scanning... ", 0) != 0 || acted) return;
                acted = true;
                if (!c.command.empty()) sim->command(c.command);
            };
            Options o;
            if (c.command.empty()) o.should_stop = [&] { return acted; };
            std::string ending = "no failure";
            try {
                run(o);
            } catch (const BackupCancelled&) {
                ending = "cancelled";
            } catch (const std::exception& e) {
                ending = failure_source_name(failure_source(e)) + std::string(detail::looks_locked(e) ? " that looks locked" : "");
            }
            on_message = nullptr;
            endings.push_back(ending);
            EXPECT_FALSE(has_line_containing("Copying")) << all_lines();
            EXPECT_FALSE(fs::exists(manifest::manifest_path(UDID))) << ending;
            if (!c.undo.empty()) sim->command(c.undo);
        }
        EXPECT_EQ(endings[0], c.command.empty() ? "cancelled" : "file_service that looks locked");
        EXPECT_EQ(endings[1], endings[0]);

        start(faults);
        clear();
        auto r = run();
        EXPECT_EQ(r.copied, kFiles - kUndescribed) << all_lines();
        EXPECT_EQ(wrong_copies(), "");
    }
}

}  // namespace
}  // namespace velmora::backend
