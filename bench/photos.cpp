// Photo backup figures, side by side in one run on one filesystem:
//   1. a ~1 GB tree of photo- and video-sized files through the simulated iPhone
//      over loopback, against `cp -r` of the same tree;
//   2. the simulator capped at 35 MB/s: share of the cap achieved;
//   3. scan and classify 20,000 files with per-request latency, against the
//      sequential floor, and the re-run when everything is saved;
//   4. peak memory of a process copying one 2 GB file.
// Usage: velmora-bench-photos [--work DIR] [--scale F] [--latency-ms X] [--only N]
// (--scale shrinks the trees for a quick look; the targets are for scale 1).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/device/device_services.h"
#include "tests/support/phone_sim.h"
#include "velmora/backend/backend.h"
#include "velmora/common.h"
#include "velmora/manifest.h"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

const std::string UDID = "00008110-00BE0C4B0A1F2E3D";
constexpr double MB = 1048576.0;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A file of `size` bytes of varied content (not all zeros, so nothing is sparse).
void make_file(const fs::path& path, std::uint64_t size, std::mt19937_64& rng) {
    fs::create_directories(path.parent_path());
    static std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    for (std::uint64_t left = size; left > 0;) {
        for (auto& w : block) w = rng();
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
        std::fwrite(block.data(), 1, n, f);
        left -= n;
    }
    std::fclose(f);
}

// Photos of 2-4 MB and videos of 50-100 MB, about `total` bytes, in album folders.
std::uint64_t make_tree(const fs::path& dcim, std::uint64_t total, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uint64_t made = 0;
    for (int i = 1; made < total; ++i) {
        bool video = i % 12 == 0;
        std::uint64_t size = video ? (50 + rng() % 51) * 1048576 : 2 * 1048576 + rng() % (2 * 1048576);
        char name[64];
        std::snprintf(name, sizeof name, "%dAPPLE/IMG_%04d.%s", 100 + i / 100, i, video ? "MOV" : "HEIC");
        make_file(dcim / name, size, rng);
        made += size;
    }
    return made;
}

void sync_all() { ::sync(); }

void reset_manifest() {
    manifest::clear_cache_for_tests();
    std::error_code ec;
    fs::remove(manifest::manifest_path(UDID), ec);
}

double cpu_seconds() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Timed {
    double seconds = 0;
    double cpu = 0;  // this process's CPU time over the call
    backend::PhotoBackupResult result;
    double scan_done = 0;  // seconds until the scan's last report
};

Timed run_engine(const fs::path& dest, std::function<void(const std::string&)> on_message = {}) {
    auto services = device::open_device_services();
    Timed t;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    auto progress = [&](std::optional<double>, const std::string& m, const ProgressStats&) {
        if (m.empty()) return;
        if (m.rfind("Scanning... ", 0) == 0) t.scan_done = seconds_since(t0);
        if (on_message) on_message(m);
    };
    t.result = backend::backup_photos(*services, UDID, dest, progress);
    t.seconds = seconds_since(t0);
    t.cpu = cpu_seconds() - cpu0;
    return t;
}

nlohmann::json device(const fs::path& dcim) { return testing::PhoneSim::device(UDID, dcim, "Bench iPhone"); }

void throughput(const fs::path& work, double scale) {
    fs::path dcim = work / "tree" / "DCIM";
    std::uint64_t bytes = make_tree(dcim, static_cast<std::uint64_t>(1024.0 * MB * scale), 1);
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(dcim)) files += e.is_regular_file();
    std::printf("1. Throughput: %zu files, %.1f MB (photos 2-4 MB, videos 50-100 MB)\n", files, bytes / MB);

    testing::PhoneSim sim(nlohmann::json{{"devices", {device(dcim)}}});
    double best_cp = 1e9, best_engine = 1e9;
    // Three rounds, the order alternating, so neither side always meets the other's
    // leftovers; each side is timed to the end of its writes into the page cache,
    // then synced outside the clock.
    for (int round = 1; round <= 3; ++round) {
        fs::remove_all(work / "cp");
        fs::remove_all(work / "engine");
        sync_all();
        double cp = 0, engine = 0, engine_cpu = 0;
        auto run_cp = [&] {
            auto t0 = Clock::now();
            std::string cmd = "cp -r '" + dcim.string() + "' '" + (work / "cp").string() + "'";
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cp failed");
            cp = seconds_since(t0);
            sync_all();
        };
        auto run_ours = [&] {
            reset_manifest();
            auto e = run_engine(work / "engine");
            engine = e.seconds;
            engine_cpu = e.cpu;
            sync_all();
            if (e.result.copied != static_cast<std::int64_t>(files)) throw std::runtime_error("engine copied too few");
        };
        if (round % 2) {
            run_cp();
            run_ours();
        } else {
            run_ours();
            run_cp();
        }
        std::printf("   round %d: cp -r %.2f s (%.0f MB/s), engine %.2f s (%.0f MB/s, %.2f s CPU in the engine)\n",
                    round, cp, bytes / MB / cp, engine, bytes / MB / engine, engine_cpu);
        std::fflush(stdout);
        best_cp = std::min(best_cp, cp);
        best_engine = std::min(best_engine, engine);
    }
    std::printf("   best: engine / cp = %.2f (target <= 1.25)\n", best_engine / best_cp);
    std::printf("   (cp -r copies inside the kernel with copy_file_range; the engine's bytes cross the\n"
                "   simulator process and loopback TCP in 1 MiB AFC reads, then a write into the page cache)\n\n");
    fs::remove_all(work / "cp");
    fs::remove_all(work / "engine");
    fs::remove_all(work / "tree");
}

void capped(const fs::path& work, double scale) {
    fs::path dcim = work / "capped" / "DCIM";
    std::uint64_t bytes = make_tree(dcim, static_cast<std::uint64_t>(200.0 * MB * scale), 2);
    auto dev = device(dcim);
    dev["throughput_mbps"] = 35;
    testing::PhoneSim sim(nlohmann::json{{"devices", {dev}}});
    reset_manifest();
    auto e = run_engine(work / "capped-out");
    double rate = bytes / MB / e.seconds;
    std::printf("2. Capped at 35 MB/s: %.1f MB in %.2f s = %.2f MB/s, %.1f %% of the cap (target >= 95 %%)\n\n",
                bytes / MB, e.seconds, rate, rate / 35.0 * 100.0);
    fs::remove_all(work / "capped");
    fs::remove_all(work / "capped-out");
}

void scan(const fs::path& work, double scale, double latency_ms) {
    fs::path dcim = work / "many" / "DCIM";
    const int files = static_cast<int>(20000 * scale);
    const int folders = (files + 999) / 1000;
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%dAPPLE/IMG_%05d.JPG", 100 + i / 1000, i);
        fs::create_directories((dcim / name).parent_path());
        std::ofstream(dcim / name, std::ios::binary) << "photo " << i;
    }
    reset_manifest();
    double first;
    {
        testing::PhoneSim sim(nlohmann::json{{"devices", {device(dcim)}}});
        auto e = run_engine(work / "many-out");
        first = e.seconds;
        if (e.result.copied != files) throw std::runtime_error("first copy incomplete");
    }
    auto dev = device(dcim);
    dev["latency_ms"] = latency_ms;
    std::unique_ptr<testing::PhoneSim> sim;
    try {
        sim = std::make_unique<testing::PhoneSim>(nlohmann::json{{"devices", {dev}}});
    } catch (const std::exception& e) {
        std::printf("   (the simulator refused latency_ms %.2f: %s; measuring at %.0f ms)\n", latency_ms, e.what(),
                    std::ceil(latency_ms));
        latency_ms = std::ceil(latency_ms);
        dev["latency_ms"] = static_cast<int>(latency_ms);
        sim = std::make_unique<testing::PhoneSim>(nlohmann::json{{"devices", {dev}}});
    }
    manifest::clear_cache_for_tests();  // read the manifest from its file, as a new process would
    auto e = run_engine(work / "many-out");
    if (e.result.skipped != files) throw std::runtime_error("re-run did not find everything saved");
    // The walk needs one listing per folder (with /DCIM) and one stat per file.
    double requests = files + folders + 1;
    double floor = requests * latency_ms / 1000.0;
    std::printf("3. Scan and classify %d files in %d folders, %.2f ms latency per request\n", files, folders,
                latency_ms);
    std::printf("   (first copy of all files without latency: %.2f s)\n", first);
    std::printf("   scan: %.2f s against the sequential floor %.0f requests x %.2f ms = %.2f s (%.2f x floor)\n",
                e.scan_done, requests, latency_ms, floor, e.scan_done / floor);
    std::printf("   re-run with everything saved: %.2f s in all, %.2f s after the scan (target <= 2 s)\n\n", e.seconds,
                e.seconds - e.scan_done);
    fs::remove_all(work / "many");
    fs::remove_all(work / "many-out");
}

// Runs in its own process so that ru_maxrss is this copy's alone.
int big_file_child(const fs::path& work, double scale) {
    fs::path dcim = work / "big" / "DCIM";
    fs::create_directories(dcim / "100APPLE");
    {
        // Sparse on the phone side: the simulator still sends every byte.
        std::ofstream f(dcim / "100APPLE" / "IMG_0001.MOV", std::ios::binary);
        f.seekp(static_cast<std::streamoff>(2048.0 * MB * scale) - 1);
        f.put('x');
    }
    testing::PhoneSim sim(nlohmann::json{{"devices", {device(dcim)}}});
    reset_manifest();
    auto e = run_engine(work / "big-out");
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("4. One %.0f MB file: copied in %.2f s; peak memory of the copying process %.1f MB (target < 64 MB)\n",
                2048.0 * scale, e.seconds, ru.ru_maxrss / 1024.0);
    fs::remove_all(work / "big");
    fs::remove_all(work / "big-out");
    return e.result.copied == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work;
    double scale = 1.0, latency_ms = 0.5;
    bool child = false;
    int only = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
        else if (a == "--latency-ms" && i + 1 < argc) latency_ms = std::atof(argv[++i]);
        else if (a == "--big-file-child") child = true;
        else if (a == "--only" && i + 1 < argc) only = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--work DIR] [--scale F] [--latency-ms X] [--only N]\n", argv[0]);
            return 2;
        }
    }
    bool own_work = work.empty();
    if (own_work) work = fs::temp_directory_path() / ("velmora-bench-photos-" + std::to_string(::getpid()));
    fs::create_directories(work);
    ::setenv("LOCALAPPDATA", (work / "appdata").c_str(), 1);
    common::resolve_paths();

    try {
        if (child) return big_file_child(work, scale);
        std::printf("Photo backup benchmark in %s\n\n", work.c_str());
        std::fflush(stdout);
        if (!only || only == 1) throughput(work, scale);
        std::fflush(stdout);
        if (!only || only == 2) capped(work, scale);
        std::fflush(stdout);
        if (!only || only == 3) scan(work, scale, latency_ms);
        std::fflush(stdout);
        if (only && only != 4) {
            if (own_work) fs::remove_all(work);
            return 0;
        }
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string cmd = "'" + self + "' --big-file-child --work '" + work.string() + "' --scale " + std::to_string(scale);
        if (std::system(cmd.c_str()) != 0) std::printf("4. the big-file run failed\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        if (own_work) fs::remove_all(work);
        return 1;
    }
    if (own_work) fs::remove_all(work);
    return 0;
}
