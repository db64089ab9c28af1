/*
 * Runs a photo backup inside a temporary folder and keeps what it reported, so that tests can
 * check it afterwards. Constructing the fixture points the data folder into that temporary root,
 * and run_with then passes the backup two callbacks that write into the fixture's members. The
 * query helpers read those members or look at the files on disk. Results pile up from run to run,
 * so a test calls clear() between runs it wants to judge separately.
 */
#pragma once
#include <sys/stat.h>
// A photo backup test: a private data folder (so the manifest lands in it), a
// destination, and a recorder of every progress report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_device.h"
#include "tests/support/temp_dir.h"
#include "velmora/backend/backend.h"
#include "velmora/common.h"
#include "velmora/errors.h"
#include "velmora/manifest.h"

namespace velmora::testing {

namespace fs = std::filesystem;

class BackendFixture : public ::testing::Test {
protected:
    struct Options {
        std::string layout = "one";
        std::optional<bool> flatten;
        bool delete_after = false;
        int recent = 0;
        StopPredicate should_stop;
        backend::UnlockPolicy unlock{std::chrono::milliseconds(1), 3};
    };

    BackendFixture() : root("velmora-backend"), dest(root / "dest") {
        ::setenv("LOCALAPPDATA", (root / "appdata").c_str(), 1);
        // Has to follow the setenv, so that the paths are resolved with the temporary folder in
        // place.
        common::resolve_paths();
    }
    ~BackendFixture() override { manifests.clear(); }

    // The store of `udid` the runs are given, read from its files at first use
    // after a clear (a new process).
    manifest::ManifestStore& store(const std::string& of) const { return *manifests.open(of); }

    backend::PhotoBackupResult run_with(device::DeviceServices& services, const std::string& udid_in,
                                        const Options& o) {
        // Set before store(udid) below, and kept after the run so that manifest_file_items() and
        // fresh_destination() find the same phone's manifest.
        udid = udid_in;
        in_deletion = false;
        auto progress = [this](std::optional<double> pct, const std::string& message, const ProgressStats& stats) {
            if (pct) {
                final_pct = *pct;
                // Percentages reported once deletion has begun no longer count here: reports of
                // 40, 90 and then 100 during deletion leave loop_max_pct at 90 and final_pct at
                // 100.
                if (!in_deletion) loop_max_pct = std::max(loop_max_pct, *pct);
            }
            if (!message.empty()) {
                lines.push_back(message);
                kinds.push_back(icon_name(stats.icon));
                // Called inside the run, after the line is recorded, so a hook can change the
                // phone's files between two steps of the backup.
                if (on_message) on_message(message);
            } else if (stats.bytes_done && on_chunk) {
                on_chunk(*stats.bytes_done);
            }
        };
        auto deletion = [this](const backend::DeletionRequest& request) {
            in_deletion = true;
            if (real_deletion) return backend::run_deletion_step(request);
            verified = request.verified;
            deletion_total = request.total;
            return deletion_outcome;
        };
        return backend::backup_photos(services, store(udid), dest, progress, o.should_stop, o.layout, o.delete_after,
                                      o.flatten, o.recent, o.unlock, deletion);
    }

    fs::path device_dir() const { return dest / "Photos" / device_name; }

    bool has_line(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool has_line_containing(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Relies on lines and kinds growing together, one entry each per message; a repeated line
    // gives the kind of its first occurrence.
    std::string kind_of(const std::string& line) const {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return kinds[i];
        return "(no such line)";
    }
    std::string all_lines() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    nlohmann::json manifest_file_items() const {
        std::ifstream in(manifest::manifest_path(udid), std::ios::binary);
        // No manifest on disk counts as no items, while a file without "items" makes at() throw.
        if (!in) return nlohmann::json::object();
        return nlohmann::json::parse(in).at("items");
    }

    bool no_part_files(const fs::path& where = {}) const {
        fs::path top = where.empty() ? dest : where;
        std::error_code ec;
        // An error ends the walk without failing, so a folder that does not exist also yields
        // true.
        for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".part") return false;
        return true;
    }

    static double mtime_of(const fs::path& path) {
        auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(path));
        return std::chrono::duration<double>(sys.time_since_epoch()).count();
    }

    // Read before anything reads the file: reading may move the access time on.
    static double atime_of(const fs::path& path) {
        struct stat st{};
        // lstat reads a symbolic link itself, not its target; -1 marks a failed call.
        if (::lstat(path.c_str(), &st) != 0) return -1;
        return static_cast<double>(st.st_atim.tv_sec) + static_cast<double>(st.st_atim.tv_nsec) / 1e9;
    }

    // Leaves the hooks, udid, deletion settings and opened manifests alone; -1 then means nothing
    // was reported.
    void clear() {
        lines.clear();
        kinds.clear();
        verified.clear();
        final_pct = -1;
        loop_max_pct = 0;
        deletion_total = -1;
    }

    // Another first run: no copies, no manifest.
    void fresh_destination() {
        clear();
        fs::remove_all(dest);
        if (!udid.empty()) fs::remove(manifest::manifest_path(udid));
        // Without this, store() could still hand out the records of the manifest just removed.
        manifests.clear();
    }

    // Declared before dest, which is built from it, and before manifests, so it is destroyed after
    // both.
    TempDir root;
    mutable manifest::ManifestStores manifests;
    fs::path dest;
    std::string udid;
    std::string device_name = "Test iPhone";

    std::vector<std::string> lines, kinds;
    std::function<void(const std::string&)> on_message;
    std::function<void(std::int64_t)> on_chunk;
    double final_pct = -1, loop_max_pct = 0;
    bool in_deletion = false;

    bool real_deletion = false;  // run the real deletion step instead of recording its request
    backend::DeletionOutcome deletion_outcome;
    std::vector<backend::VerifiedCopy> verified;
    std::int64_t deletion_total = -1;
};

}  // namespace velmora::testing
