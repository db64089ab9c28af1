// Figures for the core units: manifest save and first load, status calls, one poll
// with a full log ring.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"
#include "velmora/common.h"
#include "velmora/manifest.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/state.h"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is adjusted, so an interval taken with it
// can't turn negative or be stretched.
static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// This thread's CPU time: on a busy machine the wall time also counts waiting.
static double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The folder number goes up by one every 1000 files: i = 12345 gives
// /DCIM/112APPLE/IMG_12345.HEIC. The full index is in the name, so different indexes give
// different paths and the same index finds the same entry again.
static std::string dev_path(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/DCIM/%03dAPPLE/IMG_%05d.HEIC", 100 + i / 1000, i);
    return buf;
}

// The count is part of the udid, so the 10000 and 100000 entry runs don't share a manifest.
// Filling the store stays outside both timings.
static void bench_manifest(const fs::path& dest_dir, int count) {
    const std::string udid = "00008110-001A2B3C4D5E" + std::to_string(count);
    auto store = std::make_unique<manifest::ManifestStore>(udid);
    for (int i = 0; i < count; ++i)
        store->record(dev_path(i), 1000 + i, (dest_dir / ("IMG_" + std::to_string(i) + ".HEIC")).string());
    auto start = Clock::now();
    double cpu = cpu_seconds();
    store->save();
    double save_s = seconds_since(start);
    double save_cpu = cpu_seconds() - cpu;
    auto bytes = fs::file_size(manifest::manifest_path(udid));

    // The second store gets nothing but the udid, so its entries have to come from what save()
    // wrote; the "read" figure printed at the end shows how many came back. Nothing drops the page
    // cache in between, so "first load" means a new store, not a cold disk.
    store.reset();
    start = Clock::now();
    cpu = cpu_seconds();
    manifest::ManifestStore entries(udid);
    double load_s = seconds_since(start);
    double load_cpu = cpu_seconds() - cpu;
    std::printf("manifest %7d entries (%5.1f MB): save %.3f s (cpu %.3f s), first load %.3f s (cpu %.3f s), %zu read\n",
                count, static_cast<double>(bytes) / 1048576.0, save_s, save_cpu, load_s, load_cpu, entries.size());
}

int main() {
    velmora::testing::TempDir home("velmora-bench");
    // Must come before resolve_paths() and init_state(), so that whatever they derive from this
    // variable lies in the temporary folder.
    setenv("LOCALAPPDATA", (home / "appdata").c_str(), 1);
    common::resolve_paths();
    webapp::init_state();
    fs::path dest = home / "Velmora Backups" / "Photos";
    fs::create_directories(dest);

    bench_manifest(dest, 10000);
    bench_manifest(dest, 100000);

    // Status with every copy present: one stat per call.
    const std::string udid = "status-bench";
    auto store = std::make_unique<manifest::ManifestStore>(udid);
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        fs::path copy = dest / ("S_" + std::to_string(i) + ".JPG");
        if (std::FILE* f = std::fopen(copy.c_str(), "wb")) {
            // Four bytes, to match the size given to record() here and to status() below.
            std::fwrite("abcd", 1, 4, f);
            std::fclose(f);
        }
        store->record(dev_path(i), 4, copy.string());
    }
    int verified = 0;
    auto start = Clock::now();
    // Each comparison adds 0 or 1. Building the path string is inside the timed loop too, so it is
    // part of the time per call.
    for (int i = 0; i < n; ++i) verified += store->status(dev_path(i), 4) == manifest::Status::verified;
    double status_s = seconds_since(start);
    std::printf("status: %d calls with copies present, %.2f us per call (%d verified)\n", n, status_s * 1e6 / n,
                verified);
    int offline = 0;
    // Starts over with a new store object, then gives each path queried below an entry whose copy
    // lies on a volume that doesn't exist.
    store = std::make_unique<manifest::ManifestStore>(udid);
    for (int i = 0; i < n; ++i) store->put(dev_path(i), {4, "/nonexistent/x.JPG", "/nonexistent-volume/", "t", ""});
    start = Clock::now();
    for (int i = 0; i < n; ++i) offline += store->status(dev_path(i), 4) == manifest::Status::offline;
    status_s = seconds_since(start);
    std::printf("status: %d calls with the volume gone, %.2f us per call (%d offline)\n", n, status_s * 1e6 / n,
                offline);

    // One poll with a full ring.
    for (int i = 0; i < 500; ++i) webapp::log_line("info", "[" + std::to_string(i) + "/500] Copying IMG_0001.HEIC", "2.1 MB");
    start = Clock::now();
    const int polls = 200;
    std::size_t got = 0;
    for (int i = 0; i < polls; ++i) got += webapp::poll(0)["log_new"].size();
    double poll_s = seconds_since(start) / polls;
    start = Clock::now();
    // 500 is the number of lines logged above, so the two have to change together. Entries
    // returned here would also be added to the ring size printed below.
    for (int i = 0; i < polls; ++i) got += webapp::poll(500)["log_new"].size();
    double poll_new_s = seconds_since(start) / polls;
    std::printf("poll: full ring of %zu entries %.3f ms, nothing new %.3f ms\n", got / polls, poll_s * 1e3,
                poll_new_s * 1e3);

    // A report without a message, as engines make after every chunk.
    velmora::ProgressStats stats;
    start = Clock::now();
    const int reports = 1000000;
    for (int i = 0; i < reports; ++i) {
        // Widened before multiplying: from i = 2048 on the product no longer fits a 32-bit int.
        stats.bytes_done = static_cast<std::int64_t>(i) * 1048576;
        webapp::report_progress(50.0, "", stats);
    }
    std::printf("progress report without message: %.3f us\n", seconds_since(start) * 1e6 / reports);
    return 0;
}
