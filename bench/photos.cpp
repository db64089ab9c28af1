// Photo backup figures, side by side in one run on one filesystem:
//   1. a ~1 GB tree of photo- and video-sized files through the simulated iPhone
//      over loopback, against `cp -r` of the same tree; then Velmora's whole run
//      against its Linux peer, ifuse + `cp -r`, on the same phone;
//   2. the simulator capped at 35 MB/s: share of the cap achieved;
//   3. scan and classify 20,000 files at 0.5 and 0.1 ms per request, over one
//      file-service connection and over several, against the sequential floor, and
//      the re-run when everything is saved;
//   4. peak memory of a process copying one 2 GB file;
//   5. a first backup of 100,000 small files: the time and bytes spent keeping the
//      manifest on disk, against rewriting the whole file every 25 copies.
// Usage: velmora-bench-photos [--work DIR] [--scale F] [--latency-ms X] [--only N]
// (--latency-ms measures section 3 at X alone)
// (--scale shrinks the trees for a quick look; the targets are for scale 1).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <thread>
#include <vector>

#include "bench/bench_files.h"
#include "velmora/device/device_services.h"
#include "tests/support/phone_sim.h"
#include "velmora/backend/backend.h"
#include "velmora/backend/photo_scan.h"
#include "velmora/common.h"
#include "velmora/manifest.h"
#include "velmora/webapp/api.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

using bench::make_file;

namespace {

const std::string UDID = "00008110-00BE0C4B0A1F2E3D";
constexpr double MB = 1048576.0;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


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

// The manifests of the runs this program makes itself (the webapp's runs use the
// webapp's stores).
manifest::ManifestStores stores;

void reset_manifest() {
    stores.clear();
    webapp::set_manifest_stores(nullptr);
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
    t.result = backend::backup_photos(*services, *stores.open(UDID), dest, progress);
    t.seconds = seconds_since(t0);
    t.cpu = cpu_seconds() - cpu0;
    return t;
}

nlohmann::json device(const fs::path& dcim) { return testing::PhoneSim::device(UDID, dcim, "Bench iPhone"); }

// Writes everything of the file system holding `dir` to the disk.
void flush_to_disk(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) throw std::runtime_error("cannot flush " + dir.string());
    ::close(fd);
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Velmora's whole photo run as the page starts it: from the start request through
// the run's end (copies, manifest, last-backup record) to its copies on the disk.
double velmora_whole_run(webapp::Api& api, const fs::path& dest, std::size_t files) {
    reset_manifest();
    {
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["dest"] = dest.string();
        webapp::app_state()["device"] = nlohmann::json{{"udid", UDID}, {"name", "Bench iPhone"}};
        webapp::app_state()["ready"] = true;
    }
    auto running = [] {
        std::lock_guard lock(webapp::state_lock());
        return webapp::app_state()["running"].get<bool>();
    };
    auto t0 = Clock::now();
    if (!api.start_backup("photos", "")) throw std::runtime_error("the run did not start");
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    flush_to_disk(dest);
    double seconds = seconds_since(t0);
    nlohmann::json outcome;
    {
        std::lock_guard lock(webapp::state_lock());
        outcome = webapp::app_state()["outcome"];
    }
    if (!outcome.is_object() || outcome.value("kind", "") != "success" ||
        webapp::manifest_stores()->open(UDID)->summary().items != static_cast<std::int64_t>(files))
        throw std::runtime_error("the run did not save everything: " + outcome.dump());
    return seconds;
}

// How a Linux user without Velmora does it: mount the phone with ifuse, cp -r, unmount.
double ifuse_copy(const fs::path& mount_point, const fs::path& dest) {
    fs::create_directories(mount_point);
    auto t0 = Clock::now();
    shell("ifuse -u " + UDID + " '" + mount_point.string() + "'");
    try {
        shell("cp -r '" + (mount_point / "DCIM").string() + "' '" + dest.string() + "'");
    } catch (...) {
        std::system(("fusermount -u '" + mount_point.string() + "'").c_str());
        throw;
    }
    shell("fusermount -u '" + mount_point.string() + "'");
    flush_to_disk(dest);
    return seconds_since(t0);
}

// The peer row of section 1: the same tree on the same simulated phone.
void against_ifuse(const fs::path& work, const fs::path& dcim, std::size_t files, std::uint64_t bytes) {
    if (std::system("command -v ifuse >/dev/null 2>&1") != 0) {
        std::printf("   peer: ifuse is not installed (Debian package ifuse); row skipped\n\n");
        return;
    }
    testing::PhoneSim sim(nlohmann::json{{"devices", {device(dcim)}}});
    webapp::init_state();
    webapp::Api api;
    fs::create_directories(work / "peer");
    // Five rounds, the order alternating; the disk is shared, so the best and the
    // median of each side say more than any one round.
    std::vector<double> all_ours, all_peer;
    for (int round = 1; round <= 5; ++round) {
        fs::remove_all(work / "ours");
        fs::remove_all(work / "peer" / "DCIM");
        fs::create_directories(work / "ours");
        flush_to_disk(work);
        double ours = 0, peer = 0;
        auto run_ours = [&] { ours = velmora_whole_run(api, work / "ours", files); };
        auto run_peer = [&] { peer = ifuse_copy(work / "mnt", work / "peer" / "DCIM"); };
        if (round % 2) {
            run_peer();
            run_ours();
        } else {
            run_ours();
            run_peer();
        }
        std::printf("   peer round %d: Velmora whole run %.2f s (%.0f MB/s), ifuse + cp -r + unmount %.2f s (%.0f MB/s),"
                    " each with the flush to the disk\n",
                    round, ours, bytes / MB / ours, peer, bytes / MB / peer);
        std::fflush(stdout);
        all_ours.push_back(ours);
        all_peer.push_back(peer);
    }
    std::sort(all_ours.begin(), all_ours.end());
    std::sort(all_peer.begin(), all_peer.end());
    std::printf("   best: Velmora %.2f s, ifuse + cp -r %.2f s: Velmora / peer = %.2f (target < 1)\n", all_ours[0],
                all_peer[0], all_ours[0] / all_peer[0]);
    std::printf("   median: Velmora %.2f s, ifuse + cp -r %.2f s: Velmora / peer = %.2f\n\n", all_ours[2], all_peer[2],
                all_ours[2] / all_peer[2]);
    fs::remove_all(work / "ours");
    fs::remove_all(work / "peer");
}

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
                "   simulator process and loopback TCP in 1 MiB AFC reads, then a write into the page cache)\n");
    fs::remove_all(work / "cp");
    fs::remove_all(work / "engine");
    against_ifuse(work, dcim, files, bytes);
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

// One re-run over a fully saved tree with `latency_ms` per request, the phone taking
// at most `max_connections` file-service connections (0: no limit).
Timed rerun_with_latency(const fs::path& dcim, const fs::path& dest, int files, double latency_ms,
                         int max_connections) {
    auto dev = device(dcim);
    dev["latency_ms"] = latency_ms;
    if (max_connections > 0) dev["afc_max_connections"] = max_connections;
    testing::PhoneSim sim(nlohmann::json{{"devices", {dev}}});
    stores.clear();  // read the manifest from its file, as a new process would
    auto e = run_engine(dest);
    if (e.result.skipped != files) throw std::runtime_error("re-run did not find everything saved");
    return e;
}

void scan(const fs::path& work, double scale, const std::vector<double>& latencies) {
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
    // The walk needs one listing per folder (with /DCIM) and one stat per file.
    const double requests = files + folders + 1;
    std::printf("3. Scan and classify %d files in %d folders (first copy of all files without latency: %.2f s)\n",
                files, folders, first);
    for (double latency_ms : latencies) {
        const double floor = requests * latency_ms / 1000.0;
        std::printf("   %.2f ms per request; sequential floor %.0f requests x %.2f ms = %.2f s\n", latency_ms, requests,
                    latency_ms, floor);
        const std::pair<int, std::string> ways[] = {
            {1, "one connection (the phone takes no more)"},
            {0, "up to " + std::to_string(backend::detail::SCAN_CONNECTIONS) + " connections"},
        };
        for (const auto& [max_connections, label] : ways) {
            auto e = rerun_with_latency(dcim, work / "many-out", files, latency_ms, max_connections);
            std::printf("     %-42s scan %6.2f s = %.2f x floor%s; re-run %.2f s in all, %.2f s after the scan"
                        " (target <= 2 s)\n",
                        label.c_str(), e.scan_done, e.scan_done / floor,
                        max_connections == 0 && latency_ms == 0.5 ? " (target <= 0.6)" : "", e.seconds,
                        e.seconds - e.scan_done);
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    fs::remove_all(work / "many");
    fs::remove_all(work / "many-out");
}

// The cost of the old way, a whole-file save every 25 copies, for the entries of the
// finished run: `samples` of its saves timed here at evenly spread sizes, each
// standing for an equal share of them (exact for costs that grow linearly).
struct WholeSaves {
    double seconds = 0;
    double bytes = 0;
    std::int64_t saves = 0;
};
WholeSaves whole_saves_every_25(const manifest::ManifestStore& finished, int samples) {
    std::vector<std::pair<std::string, manifest::ManifestEntry>> entries;
    finished.for_each([&](const std::string& k, const manifest::ManifestEntry& e) { entries.emplace_back(k, e); });
    const std::int64_t n = static_cast<std::int64_t>(entries.size());
    WholeSaves out;
    out.saves = n / 25 + 1;  // one per 25 copies, and one at the end
    const std::string udid = "whole-saves-bench";
    manifest::ManifestStore map(udid);
    std::int64_t filled = 0;
    double seconds = 0, bytes = 0;
    for (int j = 0; j < samples; ++j) {
        std::int64_t size = std::min<std::int64_t>(n, (2 * j + 1) * n / (2 * samples) / 25 * 25 + 25);
        for (; filled < size; ++filled) map.put(entries[filled].first, entries[filled].second);
        auto before = map.upkeep();
        map.save();
        auto after = map.upkeep();
        seconds += (after.nanoseconds - before.nanoseconds) / 1e9;
        bytes += static_cast<double>(after.manifest_bytes - before.manifest_bytes);
    }
    out.seconds = seconds / samples * out.saves;
    out.bytes = bytes / samples * out.saves;
    std::error_code ec;
    fs::remove(manifest::manifest_path(udid), ec);
    return out;
}

void first_backup_many(const fs::path& work, double scale) {
    fs::path dcim = work / "small" / "DCIM";
    const int files = static_cast<int>(100000 * scale);
    std::mt19937_64 rng(5);
    std::vector<char> bytes(8192);
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%dAPPLE/IMG_%06d.JPG", 100 + i / 1000, i);
        if (i % 1000 == 0) fs::create_directories((dcim / name).parent_path());
        std::size_t size = 2048 + rng() % 4096;
        for (std::size_t k = 0; k < size; k += 8) bytes[k] = static_cast<char>(rng());
        std::FILE* f = std::fopen((dcim / name).c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, size, f) != size) throw std::runtime_error("cannot write the tree");
        std::fclose(f);
    }
    sync_all();
    reset_manifest();
    manifest::UpkeepCounters before = stores.open(UDID)->upkeep();
    Timed e;
    {
        testing::PhoneSim sim(nlohmann::json{{"devices", {device(dcim)}}});
        e = run_engine(work / "small-out");
    }
    manifest::UpkeepCounters used = stores.open(UDID)->upkeep();
    if (e.result.copied != files) throw std::runtime_error("first backup of small files incomplete");
    used.nanoseconds -= before.nanoseconds;
    used.whole_write_nanoseconds -= before.whole_write_nanoseconds;
    used.manifest_bytes -= before.manifest_bytes;
    used.journal_bytes -= before.journal_bytes;
    used.whole_writes -= before.whole_writes;
    used.journal_appends -= before.journal_appends;
    const double upkeep = used.nanoseconds / 1e9;
    const double written = static_cast<double>(used.manifest_bytes + used.journal_bytes);
    const double final_size = static_cast<double>(fs::file_size(manifest::manifest_path(UDID)));
    std::printf("5. First backup of %d small files (2-6 KB) through the simulated iPhone\n", files);
    std::printf("   run %.2f s; manifest upkeep %.3f s = %.2f %% of the run (target < 5 %%): %.3f s in checkpoints, "
                "%.3f s writing the file whole at the end\n",
                e.seconds, upkeep, upkeep / e.seconds * 100.0, upkeep - used.whole_write_nanoseconds / 1e9,
                used.whole_write_nanoseconds / 1e9);
    std::printf("   journal flushes on their own thread while the copying went on: %.3f s\n",
                (used.background_flush_nanoseconds - before.background_flush_nanoseconds) / 1e9);
    std::printf("   manifest + journal written: %.1f MB (journal %.1f MB in %lld appends, manifest %.1f MB in %lld "
                "whole writes)\n",
                written / MB, used.journal_bytes / MB, static_cast<long long>(used.journal_appends),
                used.manifest_bytes / MB, static_cast<long long>(used.whole_writes));
    std::printf("   final manifest %.1f MB, %zu entries: written / final = %.2f (target <= 3)\n", final_size / MB,
                stores.open(UDID)->size(), written / final_size);
    std::fflush(stdout);
    const int samples = 40;
    WholeSaves old = whole_saves_every_25(*stores.open(UDID), samples);
    std::printf("   old way, the whole file every 25 copies (%d of its %lld saves timed here): %.1f GB written = "
                "%.0f x the final size, %.1f s of saving, a run of about %.1f s\n\n",
                samples, static_cast<long long>(old.saves), old.bytes / (1024 * MB), old.bytes / final_size,
                old.seconds, e.seconds - upkeep + old.seconds);
    std::fflush(stdout);
    fs::remove_all(work / "small");
    fs::remove_all(work / "small-out");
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
    double scale = 1.0;
    std::vector<double> latencies{0.5, 0.1};
    bool child = false;
    int only = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
        else if (a == "--latency-ms" && i + 1 < argc) latencies = {std::atof(argv[++i])};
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
        if (!only || only == 3) scan(work, scale, latencies);
        std::fflush(stdout);
        if (!only || only == 5) first_backup_many(work, scale);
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
