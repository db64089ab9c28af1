// The messages engine on its own: the folder statistics, the watcher, and the
// reports of backup_messages against the simulated iPhone's backup service.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "velmora/device/device_services.h"
#include "tests/support/phone_files.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"
#include "velmora/backend/backend.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
const std::string UDID = "00008110-000A1B2C3D4E5F60";

// The arguments of one progress call, kept by value so they can be checked after the call is over.
// An empty pct means the call gave no percentage.
struct Report {
    std::optional<double> pct;
    std::string message;
    ProgressStats stats;
};

// Collects progress calls that may come from another thread, as the watcher's do while the test
// waits. The lock covers both the adding and the reading.
class Recorder {
public:
    // The returned callback holds a pointer to this recorder, so the recorder must outlive
    // whatever still calls it.
    ProgressCallback callback() {
        return [this](std::optional<double> pct, const std::string& message, const ProgressStats& stats) {
            std::lock_guard lock(mutex_);
            reports_.push_back({pct, message, stats});
        };
    }
    // Returns a copy made under the lock, so a caller can loop over it while new reports are being
    // added.
    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// Under tree there are a (100 bytes), sub/b (20), the empty sub/deeper/c and two links: 5 files
// and 120 bytes plus the links' own sizes. Folders are not counted, an empty file is, and a
// missing folder gives zeros instead of an error.
TEST(DirStats, CountsEveryFileBelowAFolderWithoutFollowingLinks) {
    TempDir dir("velmora-dirstats");
    write_file(dir / "tree" / "a", std::string(100, 'a'));
    write_file(dir / "tree" / "sub" / "b", std::string(20, 'b'));
    write_file(dir / "tree" / "sub" / "deeper" / "c", "");
    write_file(dir / "big" / "huge", std::string(5000, 'h'));
    fs::create_directory_symlink(dir / "big", dir / "tree" / "folder-link");
    fs::create_symlink(dir / "big" / "huge", dir / "tree" / "file-link");
    struct Case {
        fs::path path;
        std::int64_t files;
        // A range, because the size reported for a link differs between file systems; up to 4096
        // bytes are allowed for each.
        std::int64_t min_bytes, max_bytes;
    };
    // The two links count as files of their own (small) size; what they point to does not.
    const Case cases[] = {
        {dir / "missing", 0, 0, 0},
        {dir / "big", 1, 5000, 5000},
        {dir / "tree" / "sub", 2, 20, 20},
        {dir / "tree", 5, 120, 120 + 2 * 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto stats = backend::dir_stats(c.path);
        EXPECT_EQ(stats.files, c.files);
        EXPECT_GE(stats.bytes, c.min_bytes);
        EXPECT_LE(stats.bytes, c.max_bytes);
    }
}

TEST(BackupWatcher, ReportsTheFolderAtOnceAndUntilStopped) {
    TempDir dir("velmora-watcher");
    write_file(dir / "x" / "one", std::string(300, '1'));
    write_file(dir / "two", std::string(700, '2'));
    Recorder recorder;
    backend::StopSignal signal = backend::detail::start_backup_watcher(dir.path(), recorder.callback(), 0.01);
    // Waits for three reports, at most 6000 times 10 ms or about a minute, so a slow machine
    // passes and a watcher that never reports still ends the test.
    for (int i = 0; i < 6000 && recorder.reports().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    signal.set();
    // One report could be just the first look at the folder; three show that the watcher keeps
    // repeating it.
    ASSERT_GE(recorder.reports().size(), 3u);
    EXPECT_TRUE(signal.is_set());
    for (const auto& r : recorder.reports()) {
        EXPECT_FALSE(r.pct.has_value());
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(r.stats.items_done, 2);
        EXPECT_EQ(r.stats.items_total, 0);
        // 300 bytes in x/one and 700 in two. The totals stay 0 because the watcher only knows what
        // is there so far.
        EXPECT_EQ(r.stats.bytes_done, 1000);
        EXPECT_EQ(r.stats.bytes_total, 0);
    }
}

TEST(BackupMessages, ReportsTheWholePhaseInOrder) {
    TempDir dir("velmora-backup-messages");
    write_phone_files(dir / "phone", {{"hello", ""}, {"a photo", "IMG_0001.JPG", 300000}});
    fs::create_directories(dir / "dcim");
    // The colon and quotes cannot stay in a folder name, so the export path checked at the end has
    // to go through safe_name.
    auto device = PhoneSim::device(UDID, dir / "dcim", "Ada: \"iPhone\"");
    device["backup_files"] = (dir / "phone").string();
    PhoneSim sim(nlohmann::json{{"devices", {device}}});
    auto services = device::open_device_services();

    Recorder recorder;
    auto result = backend::backup_messages(*services, UDID, dir / "dest", dir / "backups", recorder.callback());
    auto reports = recorder.reports();
    ASSERT_FALSE(reports.empty());

    EXPECT_EQ(reports.front().pct, 0.0);
    EXPECT_EQ(reports.front().message,
              "Full device backup starting - keep the iPhone plugged in and unlocked. The first backup can take a "
              "while.");
    // The service's percentages come through scaled to 90, before the folder report.
    std::size_t holds = reports.size();
    double top = 0;
    for (std::size_t i = 1; i < reports.size(); ++i) {
        if (reports[i].message.rfind("Device backup holds ", 0) == 0) {
            holds = i;
            break;
        }
        // Reports without a percentage, such as the watcher's, may fall in between and are passed
        // over.
        if (reports[i].pct) {
            EXPECT_EQ(reports[i].message, "");
            EXPECT_GE(*reports[i].pct, 0.0);
            EXPECT_LE(*reports[i].pct, 90.0);
            top = std::max(top, *reports[i].pct);
        }
    }
    ASSERT_LT(holds, reports.size());
    EXPECT_EQ(top, 90.0);  // the phone's 100 shows as 90
    // Measured after the run, so these figures match the report only if nothing was added to the
    // backup folder once it had been counted.
    auto folder_stats = backend::dir_stats(dir / "backups");
    EXPECT_EQ(reports[holds].message, "Device backup holds " + std::to_string(folder_stats.files) + " files (0.0 GB) in " +
                                          (dir / "backups").string());
    EXPECT_EQ(reports[holds].stats.items_done, folder_stats.files);
    EXPECT_EQ(reports[holds].stats.bytes_done, folder_stats.bytes);
    EXPECT_FALSE(reports[holds].pct.has_value());

    ASSERT_LT(holds + 1, reports.size());
    // The bar stays at 90 when the work passes from backup to export, which leaves the last tenth
    // for the export.
    EXPECT_EQ(reports[holds + 1].pct, 90.0);
    EXPECT_EQ(reports[holds + 1].message, "Backup finished. Reading the messages database...");
    EXPECT_EQ(reports.back().pct, 100.0);
    EXPECT_EQ(reports.back().message, "Messages done: 2 messages in 1 conversations exported.");

    // safe_name drops the colon and the quotes, so the folder is "Ada iPhone".
    fs::path export_dir = dir / "dest" / "Messages" / backend::detail::safe_name("Ada: \"iPhone\"");
    EXPECT_EQ(result.dest, export_dir.string());
    EXPECT_EQ(result.index, (export_dir / "index.html").string());
    EXPECT_EQ(result.messages, 2);
    EXPECT_TRUE(fs::is_regular_file(dir / "backups" / UDID / "Manifest.db"));
}

}  // namespace
}  // namespace velmora::testing
