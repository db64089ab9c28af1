// Device backup figures, side by side in one run against one simulated iPhone:
//   1. a full backup of a phone holding about 2 GB in 5,000 files (a few large
//      videos, many small files, a 50 MB messages database): ours against Debian's
//      `idevicebackup2 backup --full` of the same phone, each into its own folder;
//   2. the incremental backup with nothing changed: time and the files it rewrote;
//   3. peak memory of each backing-up process.
// Each backup runs in a process of its own, so its peak memory is its alone.
// Usage: velmora-bench-device_backup [--work DIR] [--scale F]
// (--scale shrinks the phone for a quick look; the targets are for scale 1).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "velmora/device/device_services.h"
#include "tests/support/backup_builder.h"
#include "tests/support/phone_sim.h"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

using bench::make_file;

namespace {

const std::string UDID = "00008110-00BE0C4B0A1F2E3D";
constexpr double MB = 1048576.0;


// The phone's files: 4 videos of 256 MB, a 50 MB sms.db, and small files up to
// 5,000 in all making up the rest of about 2 GB. Returns (files, bytes).
std::pair<int, std::uint64_t> make_phone(const fs::path& root, double scale) {
    std::mt19937_64 rng(13);
    int files = 0;
    std::uint64_t bytes = 0;
    auto add = [&](const fs::path& p, std::uint64_t size) {
        make_file(p, size, rng);
        ++files;
        bytes += size;
    };
    fs::path sms = root / "HomeDomain" / "Library" / "SMS" / "sms.db";
    fs::create_directories(sms.parent_path());
    {
        testing::SmsDbBuilder db(sms);
        std::int64_t h = db.add_handle("+15551234567");
        std::int64_t chat = db.add_chat("+15551234567");
        for (int i = 0; i < 1000; ++i)
            db.link(chat, db.add_message({"message " + std::to_string(i), std::nullopt, 700000000 + i, i % 2 == 0,
                                          i % 2 == 0 ? 0 : h, std::string("iMessage")}));
        auto filler = static_cast<std::int64_t>(50 * scale);
        db.exec("CREATE TABLE filler(b BLOB)");
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(filler) +
                ") INSERT INTO filler SELECT randomblob(1048000) FROM n");
        db.commit();
    }
    ++files;
    bytes += fs::file_size(sms);
    {
        fs::path ab = root / "HomeDomain" / "Library" / "AddressBook" / "AddressBook.sqlitedb";
        fs::create_directories(ab.parent_path());
        testing::AddressBookBuilder book(ab);
        book.add_person("Alice", "Smith", std::nullopt, {"+1 (555) 123-4567"});
        ++files;
        bytes += fs::file_size(ab);
    }
    auto video = static_cast<std::uint64_t>(256 * MB * scale);
    for (int i = 0; i < 4; ++i)
        add(root / "CameraRollDomain" / "Media" / "DCIM" / "100APPLE" / ("IMG_" + std::to_string(9000 + i) + ".MOV"), video);
    auto total = static_cast<std::uint64_t>(2048 * MB * scale);
    int small = 5000 - files;
    std::uint64_t each = total > bytes ? (total - bytes) / small : 4096;
    for (int i = 0; i < small; ++i)
        add(root / "MediaDomain" / "Library" / "SMS" / "Attachments" / std::to_string(i % 100) /
                ("ATT_" + std::to_string(i) + ".jpg"),
            each / 2 + rng() % each);
    return {files, bytes};
}

struct Outcome {
    bool ok = false;
    double seconds = 0;
    double peak_mb = 0;
};

// Runs `argv` to its end; its wall time and peak memory.
Outcome run(const std::vector<std::string>& argv) {
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    Outcome o;
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    o.peak_mb = ru.ru_maxrss / 1024.0;
    return o;
}

// The backing-up child: one backup of the phone into `dir`.
int backup_child(const fs::path& dir, bool full) {
    try {
        auto services = device::open_device_services();
        auto lockdown = services->connect(UDID);
        auto service = lockdown->start_backup_service();
        fs::create_directories(dir);
        service->backup(full, dir, {});
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backup failed: %s\n", e.what());
        return 1;
    }
}

// File identity (inode and modification time) of everything below a folder.
std::map<std::string, std::pair<std::uint64_t, std::int64_t>> identities(const fs::path& root) {
    std::map<std::string, std::pair<std::uint64_t, std::int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
            out[e.path().lexically_relative(root).string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work;
    double scale = 1.0;
    std::string child_dir;
    bool child_full = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
        else if ((a == "--child-full" || a == "--child-incremental") && i + 1 < argc) {
            child_full = a == "--child-full";
            child_dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--work DIR] [--scale F]\n", argv[0]);
            return 2;
        }
    }
    if (!child_dir.empty()) return backup_child(child_dir, child_full);

    bool own_work = work.empty();
    if (own_work) work = fs::temp_directory_path() / ("velmora-bench-device-backup-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    try {
        std::printf("Device backup benchmark in %s\n", work.c_str());
        auto [files, bytes] = make_phone(work / "phone", scale);
        std::printf("Phone: %d files, %.0f MB\n\n", files, bytes / MB);
        std::fflush(stdout);

        fs::create_directories(work / "dcim");
        auto device = testing::PhoneSim::device(UDID, work / "dcim", "Bench iPhone");
        device["backup_files"] = (work / "phone").string();
        testing::PhoneSim sim(nlohmann::json{{"devices", {device}}});

        // Two rounds each, alternating, into fresh folders: the machine's own noise
        // shows in the spread.
        fs::path ours = work / "ours";
        fs::path stock = work / "stock";
        Outcome a, b;
        std::printf("1. Full backup of %.0f MB in %d files (two rounds):\n", bytes / MB, files);
        for (int round = 0; round < 2; ++round) {
            fs::remove_all(ours);
            fs::remove_all(stock);
            fs::create_directories(stock);
            a = run({self, "--child-full", ours.string()});
            b = run({"idevicebackup2", "-u", UDID, "backup", "--full", stock.string()});
            std::printf("   ours                      %7.2f s  %6.1f MB/s  %s\n", a.seconds, bytes / MB / a.seconds,
                        a.ok ? "" : "(FAILED)");
            std::printf("   idevicebackup2 --full     %7.2f s  %6.1f MB/s  %s\n", b.seconds, bytes / MB / b.seconds,
                        b.ok ? "" : "(FAILED)");
            std::fflush(stdout);
        }

        std::printf("\n2. Incremental backup, nothing changed (target: no file data, under 2 s; three rounds):\n");
        Outcome c, d;
        for (int round = 0; round < 3; ++round) {
            auto before = identities(ours / UDID);
            c = run({self, "--child-incremental", ours.string()});
            auto after = identities(ours / UDID);
            int rewritten = 0;
            std::uint64_t rewritten_bytes = 0;
            std::string names;
            for (const auto& [path, id] : after) {
                auto it = before.find(path);
                if (it != before.end() && it->second == id) continue;
                ++rewritten;
                rewritten_bytes += fs::file_size(ours / UDID / path);
                names += (names.empty() ? "" : ", ") + path;
            }
            d = run({"idevicebackup2", "-u", UDID, "backup", stock.string()});
            std::printf("   ours                      %7.2f s  rewrote %d files (%.1f MB): %s %s\n", c.seconds, rewritten,
                        rewritten_bytes / MB, names.c_str(), c.ok ? "" : "(FAILED)");
            std::printf("   idevicebackup2            %7.2f s  %s\n", d.seconds, d.ok ? "" : "(FAILED)");
            std::fflush(stdout);
        }

        std::printf("\n3. Peak memory of the backing-up process (target < 64 MB):\n");
        std::printf("   ours: full %.1f MB, incremental %.1f MB; idevicebackup2: full %.1f MB, incremental %.1f MB\n",
                    a.peak_mb, c.peak_mb, b.peak_mb, d.peak_mb);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        if (own_work) fs::remove_all(work);
        return 1;
    }
    if (own_work) fs::remove_all(work);
    return 0;
}
