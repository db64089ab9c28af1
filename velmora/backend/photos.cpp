// The camera-roll copy: probe, scan, trial selection, space note, copy loop.
// Runs on the caller's thread; the phone is reached through the device layer only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "velmora/device/afc_status.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "velmora/backend/backend.h"
#include "velmora/backend/phone_link.h"
#include "velmora/backend/photo_copy.h"
#include "velmora/backend/photo_scan.h"
#include "velmora/common.h"
#include "velmora/errors.h"
#include "velmora/format.h"
#include "velmora/json_text.h"
#include "velmora/manifest.h"
#include "velmora/photo_removal/photo_removal.h"
#include "platform/utf8_path.h"
#include "velmora/white_space.h"

namespace velmora::backend {

namespace fs = std::filesystem;
using manifest::Status;

namespace {

const char* const DCIM = "/DCIM";

using format::fixed;

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void report(const ProgressCallback& progress, std::optional<double> pct, const std::string& message,
            const ProgressStats& stats = {}) {
    if (progress) progress(pct, message, stats);
}

bool stop_requested(const StopPredicate& should_stop) { return should_stop && should_stop(); }

// A folder or file name from the phone that may become part of a PC path.
bool safe_segment(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool safe_rel(const std::string& rel) {
    std::size_t start = 0;
    while (true) {
        std::size_t slash = rel.find('/', start);
        if (!safe_segment(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::optional<std::int64_t> regular_size(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    auto n = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

struct Target {
    fs::path path;
    std::string rel;          // below the device folder, "/"-joined
    bool proven = false;      // an unrecorded file there holds exactly this item's bytes
    bool replaces = false;    // a file there is this very item's own recorded copy
    std::string unsafe;       // why no path could be built
};

// The names an item's copy may take in its folder, in order: the phone's own name,
// the album-suffixed name, then numbered ones; each cut to fit the file system.
std::string candidate_name(const std::string& name, const std::string& album, int n) {
    if (n == 0) return name;
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    std::string tail = " (" + album + ")" + (n > 1 ? " (" + std::to_string(n) + ")" : "") + ext;
    return detail::fit_name(stem, tail);
}

}  // namespace

// ---- small operations --------------------------------------------------------

std::int64_t dest_free_bytes(const fs::path& path) {
    try {
        return static_cast<std::int64_t>(platform::free_bytes(path));
    } catch (...) {
        return 0;
    }
}

namespace detail {

std::string safe_name(const std::string& device_name) {
    static const std::string forbidden = std::string("\\/:*?\"<>|");
    std::string out;
    for (char c : device_name) {
        if (forbidden.find(c) != std::string::npos) continue;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;  // NUL and control characters
        out += c;
    }
    // White space as Unicode defines it: a no-break or an ideographic space at an end
    // of the name would otherwise make a folder that looks like another one.
    std::size_t begin = 0, end = 0;
    bool seen_text = false;
    for (std::size_t i = 0; i < out.size();) {
        unsigned cp = static_cast<unsigned char>(out[i]);
        std::size_t n = cp < 0x80 ? 1 : decode_utf8(out, i, cp);
        bool space = n > 0 && is_unicode_white_space(cp);
        std::size_t step = n > 0 ? n : 1;  // a stray byte is kept as text
        if (!space) {
            if (!seen_text) begin = i;
            seen_text = true;
            end = i + step;
        }
        i += step;
    }
    out = seen_text ? out.substr(begin, end - begin) : std::string();
    // "." and ".." name the folder itself or its parent.
    if (out.find_first_not_of('.') == std::string::npos) return "iPhone";
    return out;
}

std::string date_folder(std::optional<double> mtime) {
    if (!mtime || *mtime == 0) return "Undated";
    std::tm tm = format::local_tm(static_cast<std::time_t>(std::floor(*mtime)));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%04d-%02d", tm.tm_year + 1900, tm.tm_year + 1900, tm.tm_mon + 1);
    return buf;
}

bool disk_is_full(const std::exception& failure) { return failure_kind(failure) == FailureKind::disk_full; }

bool looks_locked(const std::exception& failure) {
    // A lost link is waited out like a lock: the wait tells the two apart.
    const FailureKind kind = failure_kind(failure);
    return kind == FailureKind::locked || kind == FailureKind::link_lost;
}

bool wait_for_unlock(device::AfcClient& afc, const ProgressCallback& progress, const StopPredicate& should_stop,
                      const UnlockPolicy& unlock) {
    for (int probe = 1; probe <= unlock.tries; ++probe) {
        if (stop_requested(should_stop)) throw BackupCancelled();
        report(progress, std::nullopt,
               "iPhone locked - waiting for you to unlock it (" + std::to_string(probe * UNLOCK_WAIT_SECONDS) + "s)",
               with_icon(LogIcon::warn));
        std::this_thread::sleep_for(unlock.wait);
        try {
            afc.list(DCIM);
        } catch (const std::exception&) {
            continue;
        }
        report(progress, std::nullopt, "iPhone unlocked - resuming backup.", with_icon(LogIcon::done));
        return true;
    }
    return false;
}

// Folded as the phone's library compares names, so that ÉTÉ.JPG and été.MOV are one
// item here as they are there.
std::string stem_of(const std::string& name) {
    auto slash = name.rfind('/');
    return photo_removal::file_stem(slash == std::string::npos ? name : name.substr(slash + 1));
}

}  // namespace detail

DeviceInfo get_device_info(device::DeviceServices& services, const std::string& udid) {
    auto lockdown = services.connect(udid, device::ConnectOptions{});
    auto text = [&](const char* key) {
        auto value = lockdown->get_value(key);
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    DeviceInfo info;
    info.name = text("DeviceName");
    if (info.name.empty()) info.name = "iPhone";
    info.ios = text("ProductVersion");
    info.udid = udid;
    return info;
}

// ---- the engine --------------------------------------------------------------

namespace {

// The newest `recent` items by stem, with every file of each chosen stem; of the
// unreadable files, those of a chosen stem.
void select_recent(std::vector<ScannedFile>& files, std::vector<std::string>& unreadable, int recent,
                   bool delete_after, const ProgressCallback& progress) {
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return files[a].mtime.value_or(0) > files[b].mtime.value_or(0);
    });
    std::unordered_set<std::string> chosen;
    for (std::size_t i : order) {
        std::string stem = detail::stem_of(files[i].rel);
        if (chosen.count(stem)) continue;
        if (chosen.size() >= static_cast<std::size_t>(recent)) break;
        chosen.insert(stem);
    }
    std::vector<ScannedFile> kept;
    std::int64_t bytes = 0;
    for (const auto& f : files)
        if (chosen.count(detail::stem_of(f.rel))) {
            bytes += f.size;
            kept.push_back(f);
        }
    // With Free up on, the trial's items leave the phone too: said first, not found out.
    const auto items = static_cast<std::int64_t>(chosen.size());
    const std::string what =
        delete_after ? "Trial run: copy and free up the newest " + format::counted(items, "item", "items")
                     : "Trial run: the " + (items == 1 ? std::string("most recent item")
                                                       : format::thousands(items) + " most recent items");
    report(progress, 0.0,
           what + " (" + format::counted(static_cast<std::int64_t>(kept.size()), "file", "files") + ", " +
               format::size_text(bytes) + ").",
           with_icon(LogIcon::phase));
    files = std::move(kept);
    std::erase_if(unreadable, [&](const std::string& rel) { return !chosen.count(detail::stem_of(rel)); });
}

class PhotoRun {
public:
    PhotoRun(detail::PhoneLink& link, manifest::ManifestStore& manifest, fs::path device_dir, std::string layout,
             const ProgressCallback& progress, const StopPredicate& should_stop, const UnlockPolicy& unlock,
             double scale, manifest::Scope scope)
        : link_(link), manifest_(manifest), device_dir_(std::move(device_dir)), layout_(std::move(layout)),
          progress_(progress), should_stop_(should_stop), unlock_(unlock), scale_(scale),
          drive_(platform::volume_identity(device_dir_)), volume_(platform::volume_of(device_dir_)),
          scope_(std::move(scope)) {}

    // `scanned` is every file the scan found (a trial selects from it): the paths
    // their copies take by default are never used for temporary files.
    void run(const std::vector<ScannedFile>& scanned, const std::vector<ScannedFile>& files,
             const std::vector<Status>& statuses) {
        for (const auto& f : scanned)
            if (safe_rel(f.rel)) planned_.insert(lower((first_folder(f) / platform::utf8_path(name_of(f.rel))).string()));
        total_ = static_cast<std::int64_t>(files.size());
        for (const auto& f : files) total_bytes_ += f.size;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (statuses[i] == Status::absent) to_read_bytes_ += files[i].size;
        for (std::size_t i = 0; i < files.size(); ++i) item(static_cast<std::int64_t>(i) + 1, files[i], statuses[i]);
    }

    // Puts the manifest on record on the disk. `how`: none rewrites its file whole;
    // otherwise only the changes since the last time are appended to its journal
    // (the file is rewritten at the end), flushed now or while the copying goes on.
    // A failure is told once and kept for the run's ending.
    bool save_manifest(std::optional<manifest::Flush> how = std::nullopt) {
        std::string why;
        if (how ? manifest_.checkpoint(&why, *how) : manifest_.save(&why)) return true;
        if (save_failure.empty())
            report(progress_, std::nullopt,
                   "Could not save the list of backed-up photos (" + why +
                       ") - the copies are on the drive, but the next backup will not know them.",
                   with_icon(LogIcon::warn));
        save_failure = why;
        return false;
    }

    std::int64_t copied = 0, skipped = 0, failed = 0;
    // Of the skipped: items whose copy is on another drive, none in this destination.
    std::int64_t elsewhere = 0;
    std::vector<std::string> failures;
    std::vector<VerifiedCopy> verified;
    std::string save_failure;  // why the last failed save failed; "" when all saved

    std::int64_t total_bytes() const { return total_bytes_; }
    std::int64_t read_bytes() const { return read_bytes_; }
    std::int64_t to_read_bytes() const { return to_read_bytes_; }

    void fail(const std::string& rel, const std::string& error, std::int64_t size = 0) {
        ++failed;
        if (failures.size() < FAILURES_LISTED) failures.push_back(rel + ": " + error);
        done_bytes_ += size;
        not_to_read(size);
        report(progress_, std::nullopt, "    FAILED " + rel + ": " + error, with_icon(LogIcon::warn));
    }

private:
    static std::string name_of(const std::string& rel) {
        auto slash = rel.rfind('/');
        return slash == std::string::npos ? rel : rel.substr(slash + 1);
    }

    // The folder of the item's copy, below the device folder ("" or ending in "/").
    std::string folder_rel(const ScannedFile& f) const {
        if (layout_ == "iphone") {
            auto slash = f.rel.rfind('/');
            return slash == std::string::npos ? "" : f.rel.substr(0, slash + 1);
        }
        if (layout_ == "date") return detail::date_folder(f.mtime) + "/";
        return "";
    }
    fs::path first_folder(const ScannedFile& f) const {
        std::string rel = folder_rel(f);
        return rel.empty() ? device_dir_ : device_dir_ / platform::utf8_path(rel).parent_path();
    }

    double pct() const {
        if (total_bytes_ == 0) return 100.0 * scale_;
        return static_cast<double>(done_bytes_) / static_cast<double>(total_bytes_) * 100.0 * scale_;
    }

    ProgressStats item_stats(std::int64_t idx, const ScannedFile& f) const {
        ProgressStats s;
        s.items_done = idx;
        s.items_total = total_;
        s.found = total_;
        s.bytes_done = read_bytes_;
        s.bytes_total = to_read_bytes_;
        s.size = f.size;
        return s;
    }

    // Where this item's copy goes. A path is taken only when nothing stands there,
    // when it holds this very item's recorded copy (the manifest gives it to this
    // phone path with this size), or when an unrecorded file there proves equal to
    // the item. Anything else there - another phone file's copy, another phone's
    // copy in a shared device folder, an earlier photo under a reused phone name, a
    // file the user put there - is never replaced: the next name is tried.
    // `copy`: the recorded copy that made the item verified or offline.
    Target target(const ScannedFile& f, Status status, const std::string& album,
                  const manifest::ManifestEntry* copy) {
        Target t;
        if (!safe_rel(f.rel)) {
            t.unsafe = "the name from the phone is not a safe file name";
            return t;
        }
        const std::string name = name_of(f.rel);
        const std::string folder_rel_text = folder_rel(f);
        const fs::path folder = first_folder(f);
        if (status == Status::verified) {
            // The recorded copy, wherever the manifest says it is.
            const std::string dest = copy->dest;
            t.path = platform::utf8_path(dest);
            auto rel = t.path.lexically_relative(device_dir_);
            t.rel = !rel.empty() && *rel.begin() != ".." ? rel.generic_string() : folder_rel_text + name;
            return t;
        }
        if (status == Status::offline) {
            t.path = folder / platform::utf8_path(name);
            t.rel = folder_rel_text + name;
            return t;
        }
        for (int n = 0; n < 1000; ++n) {
            std::string candidate = candidate_name(name, album, n);
            t = Target{};
            t.path = folder / platform::utf8_path(candidate);
            t.rel = folder_rel_text + candidate;
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(t.path, ec))) return t;
            auto who = manifest_.owner_of(t.path.string());
            if (who) {
                const auto item = manifest_.find(f.dev_path);
                const auto* entry = item ? manifest::copy_at(*item, t.path.string()) : nullptr;
                // Only a copy of this very version: an earlier version's copy may be
                // the only one left of that photo.
                if (*who == f.dev_path && entry && manifest::describes(*entry, f.size, f.times)) {
                    t.replaces = true;
                    return t;
                }
                continue;
            }
            auto size = regular_size(t.path);
            if (size && *size == f.size && same_content(f, t.path) && unchanged(f).empty()) {
                t.proven = true;
                return t;
            }
        }
        t.unsafe = "no free name for its copy";
        return t;
    }

    bool same_content(const ScannedFile& f, const fs::path& path) {
        try {
            return detail::same_content(link_.afc(), f, path, chunks_, should_stop_);
        } catch (const BackupCancelled&) {
            save_manifest();
            throw;
        } catch (const std::exception&) {
            return false;  // no connection: nothing proven
        }
    }

    void item(std::int64_t idx, const ScannedFile& f, Status status) {
        if (stop_requested(should_stop_)) throw BackupCancelled();
        auto slash = f.rel.rfind('/');
        std::string album = "DCIM";
        if (slash != std::string::npos) {
            std::string dir = f.rel.substr(0, slash);
            auto prev = dir.rfind('/');
            album = prev == std::string::npos ? dir : dir.substr(prev + 1);
        }
        // As the copies stand now: one may have gone since the run began.
        manifest::ManifestStore::Known known;
        if (status != Status::absent) {
            known = found(f);
            status = known.status;
        }
        if (status == Status::absent) check_drive();

        const manifest::ManifestEntry* known_copy = known.copy ? &*known.copy : nullptr;
        Target t = target(f, status, album, known_copy);
        const std::string tag = "[" + std::to_string(idx) + "/" + std::to_string(total_) + "] ";
        if (!t.unsafe.empty()) {
            fail(t.rel.empty() ? f.rel : t.rel, t.unsafe, f.size);
            return;
        }

        if (status == Status::offline) {
            ++skipped;
            ++elsewhere;
            auto stats = item_stats(idx, f);
            double p = pct();
            done_bytes_ += f.size;
            const auto* entry = known_copy;
            std::string volume = entry && !entry->volume.empty() ? entry->volume : "another drive";
            stats.icon = LogIcon::done;
            report(progress_, p, tag + "Already on " + volume + " (not connected): " + t.rel, stats);
            return;
        }
        if (status == Status::verified || t.proven) {
            ++skipped;
            if (status == Status::verified && !on_this_drive(*known.copy)) ++elsewhere;
            auto stats = item_stats(idx, f);
            double p = pct();
            done_bytes_ += f.size;
            verified.push_back({f.dev_path, t.path, f.size});
            if (status != Status::verified) {
                manifest_.record(f.dev_path, f.size, t.path.string(), {}, f.times);
                not_to_read(f.size);
            }
            stats.icon = LogIcon::done;
            report(progress_, p, tag + "Already backed up: " + t.rel, stats);
            return;
        }
        copy(idx, f, t);
    }

    // What the manifest's copies say of the item, for this run's destination.
    manifest::ManifestStore::Known found(const ScannedFile& f) const {
        return manifest_.known(f.dev_path, f.size, f.times, scope_);
    }

    bool on_this_drive(const manifest::ManifestEntry& copy) const {
        std::string volume = copy.volume.empty() ? platform::volume_of(platform::utf8_path(copy.dest)) : copy.volume;
        return volume == scope_.here;
    }

    // The device folder must still lie on the drive the run started on: an
    // unmounted drive leaves an empty folder of the system disk at its place, and
    // copies made there would be recorded as if on the backup drive.
    void check_drive() {
        if (platform::volume_identity(device_dir_) == drive_) return;
        save_manifest();
        throw runtime_error("The backup drive " + volume_ + " is no longer there. The " + std::to_string(copied) +
                            " files copied before it went are on record - reconnect it and start the backup again.");
    }

    // Temporary files never take a path where a phone file's copy lives or may go.
    bool reserved(const fs::path& path) const {
        return planned_.count(lower(path.string())) > 0 || manifest_.owner_of(path.string()).has_value();
    }

    void copy(std::int64_t idx, const ScannedFile& f, const Target& t) {
        auto stats = item_stats(idx, f);
        stats.icon = LogIcon::copy;
        report(progress_, pct(), "[" + std::to_string(idx) + "/" + std::to_string(total_) + "] Copying " + t.rel +
                                     " (" + format::size_text(f.size) + ")",
               stats);
        check_drive();
        try {
            fs::create_directories(t.path.parent_path());
        } catch (const std::exception& e) {
            if (detail::disk_is_full(e)) disk_full(e);
            throw;
        }
        const std::int64_t start = done_bytes_;
        std::string xxh128;
        const std::int64_t read_start = read_bytes_;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            fs::path part;
            try {
                xxh128 = attempt_copy(idx, f, t, part);
            } catch (const BackupCancelled&) {
                if (!part.empty()) remove_quietly(part);
                done_bytes_ = start;
                read_bytes_ = read_start;
                save_manifest();
                throw;
            } catch (const std::exception& e) {
                if (!part.empty()) remove_quietly(part);
                done_bytes_ = start;
                read_bytes_ = read_start;
                if (detail::disk_is_full(e)) disk_full(e);
                if (attempt == 1 && detail::looks_locked(e)) {
                    auto back = link_.wait_until_back(progress_, should_stop_, unlock_);
                    if (back == detail::PhoneLink::Wait::back) {
                        check_drive();
                        continue;
                    }
                    if (back == detail::PhoneLink::Wait::still_gone) {
                        save_manifest();
                        throw runtime_error("iPhone disconnected - plug it back in and start the backup again.");
                    }
                }
                fail(t.rel, e.what(), f.size);
                return;
            }
            // Recorded only while the drive is the run's: a copy made as the drive went
            // cannot be vouched for, and one that landed on the system disk goes.
            if (platform::volume_identity(device_dir_) != drive_ && !t.replaces) remove_quietly(t.path);
            check_drive();
            ++copied;
            verified.push_back({f.dev_path, t.path, f.size});
            manifest_.record(f.dev_path, f.size, t.path.string(), xxh128, f.times);
            if (copied % 25 == 0) save_manifest(manifest::Flush::background);
            return;
        }
    }

    // One attempt: exactly `size` bytes from the phone into a new temporary file,
    // then one rename to the copy path. `part` names the temporary file once made.
    // Returns the content hash of the bytes received, which proves the copy before
    // its phone file may be deleted.
    std::string attempt_copy(std::int64_t idx, const ScannedFile& f, const Target& t, fs::path& part) {
        auto temp = detail::open_part(t.path, [&](const fs::path& p) { return reserved(p); });
        part = temp.path;
        ProgressStats chunk;
        chunk.items_done = idx;
        chunk.items_total = total_;
        chunk.found = total_;
        chunk.bytes_total = to_read_bytes_;
        std::string xxh128 = detail::copy_to_part(link_.afc(), f, temp, chunks_, should_stop_, [&](std::size_t n) {
            done_bytes_ += static_cast<std::int64_t>(n);
            read_bytes_ += static_cast<std::int64_t>(n);
            chunk.bytes_done = read_bytes_;
            report(progress_, pct(), "", chunk);
        });
        // The bytes read are this version of the file only if the phone still
        // describes it as the scan did: a file still being written, or rewritten
        // meanwhile, is left for the next run.
        std::string changed = unchanged(f);
        if (!changed.empty()) throw runtime_error(changed);
        if (t.replaces) fs::rename(part, t.path);  // this very item's own earlier copy
        else platform::rename_no_replace(part, t.path);
        part.clear();
        if (f.mtime) platform::set_file_times(t.path, *f.mtime);  // a failure is not worth failing the copy
        return xxh128;
    }

    // "" when the phone describes the file now as the scan did (size and times);
    // otherwise what changed, in words for the user. A phone that cannot be asked
    // throws, as a read would.
    std::string unchanged(const ScannedFile& f) {
        device::FileStat now;
        try {
            now = link_.afc().stat(f.dev_path);
        } catch (const std::exception& e) {
            if (device::afc_not_found(e))
                return "it was deleted from the iPhone while it was copied";
            throw;
        }
        if (now.st_size != f.size)
            return "it changed on the iPhone while it was copied (" + std::to_string(f.size) + " bytes, now " +
                   std::to_string(now.st_size) + ") - it will be copied next time";
        if (!detail::as_scanned(now, f)) return "it changed on the iPhone while it was copied - it will be copied next time";
        return "";
    }

    [[noreturn]] void disk_full(const std::exception& cause) {
        save_manifest();
        throw DiskFull(device_dir_.string(), copied, std::max<std::int64_t>(0, total_bytes_ - done_bytes_),
                       dest_free_bytes(device_dir_), cause.what());
    }

    detail::PhoneLink& link_;
    manifest::ManifestStore& manifest_;
    fs::path device_dir_;
    std::string layout_;
    const ProgressCallback& progress_;
    const StopPredicate& should_stop_;
    UnlockPolicy unlock_;
    double scale_;
    std::string drive_;   // identity of the device folder's drive when the run began
    std::string volume_;  // its mount point, for messages
    manifest::Scope scope_;
    std::unordered_set<std::string> planned_;
    detail::ChunkBuffers chunks_;
    std::int64_t total_ = 0, total_bytes_ = 0, done_bytes_ = 0;
    // What the reports' bytes figures count: file data read from the phone into copies
    // in this run, against what there is to read. Items already saved are in the
    // percentage (done_bytes_) but never in these, so speed and time left stay true.
    std::int64_t read_bytes_ = 0, to_read_bytes_ = 0;
    void not_to_read(std::int64_t size) { to_read_bytes_ = std::max<std::int64_t>(0, to_read_bytes_ - size); }
};

}  // namespace

PhotoBackupResult backup_photos(device::DeviceServices& services, manifest::ManifestStore& manifest,
                                const fs::path& dest_root,
                                const ProgressCallback& progress, const StopPredicate& should_stop,
                                const std::string& layout_in, bool delete_after, std::optional<bool> flatten,
                                int recent, const UnlockPolicy& unlock, const DeletionStep& deletion,
                                bool here_only) {
    const std::string& udid = manifest.udid();
    std::string layout = layout_in;
    if (flatten) layout = *flatten ? "one" : "iphone";
    if (layout != "one" && layout != "iphone" && layout != "date") layout = "one";

    detail::PhoneLink link(services, udid);

    auto name_value = link.lockdown().get_value("DeviceName");
    std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
    fs::path device_dir = (fs::absolute(dest_root) / "Photos" / platform::utf8_path(detail::safe_name(name.empty() ? "iPhone" : name)))
                              .lexically_normal();
    common::make_destination(dest_root);
    fs::create_directories(device_dir);

    try {
        link.afc().list(DCIM);
    } catch (const std::exception& e) {
        if (!detail::looks_locked(e)) throw;
        report(progress, 0.0, "iPhone is locked - unlock it to start the backup.", waiting_for(Waiting::unlock, false));
        auto back = link.wait_until_back(progress, should_stop, unlock);
        if (back == detail::PhoneLink::Wait::still_gone)
            throw runtime_error("iPhone disconnected - plug it back in and start the backup again.");
        if (back != detail::PhoneLink::Wait::back)
            throw runtime_error("iPhone stayed locked - unlock it and try again.");
    }

    detail::Scan found;
    try {
        found = detail::scan(link, progress, should_stop);
    } catch (BackupCancelled& stop) {
        stop.copied = 0;  // stopped before anything was copied
        stop.dest = device_dir.string();
        throw;
    }
    std::vector<ScannedFile> files = found.files;
    std::vector<std::string> unreadable = found.unreadable;
    if ((!files.empty() || !unreadable.empty()) && recent > 0)
        select_recent(files, unreadable, recent, delete_after, progress);

    PhotoBackupResult result;
    result.dest = device_dir.string();
    if (files.empty() && unreadable.empty()) {
        report(progress, 100.0, "No photos found on the device (is the phone unlocked?).");
        return result;
    }

    const manifest::Scope scope{platform::volume_of(device_dir), here_only};
    std::vector<Status> statuses;
    statuses.reserve(files.size());
    std::int64_t need = 0;
    for (const auto& f : files) {
        statuses.push_back(manifest.status(f.dev_path, f.size, f.times, scope));
        if (statuses.back() == Status::absent) need += f.size;
    }
    if (need > 0) {
        std::int64_t free = dest_free_bytes(device_dir);
        using format::size_text;
        if (need > free)
            report(progress, 0.0,
                   "Heads up: " + size_text(need) + " still to copy but only " + size_text(free) +
                       " free. Backing up as much as fits - the rest is recorded so another drive can finish it.",
                   with_icon(LogIcon::warn));
        else
            report(progress, 0.0, size_text(need) + " new to copy, " + size_text(free) + " free.");
    }

    PhotoRun run(link, manifest, device_dir, layout, progress, should_stop, unlock, delete_after ? 0.9 : 1.0, scope);
    // Files the phone would not describe are not copied, and not left out in silence.
    for (const auto& rel : unreadable) run.fail(rel, "the iPhone would not give the file's details");
    // A stop says what the run had saved by then.
    auto stopped_after = [&](BackupCancelled stop) {
        stop.copied = run.copied;
        stop.dest = device_dir.string();
        return stop;
    };
    try {
        run.run(found.files, files, statuses);
    } catch (const BackupCancelled& stop) {
        throw stopped_after(stop);
    }

    DeletionOutcome outcome;
    bool deletion_ran = false;
    if (delete_after) {
        // Every copy is on record before anything leaves the phone, whatever the
        // deletion step meets; with no record on disk nothing may leave it.
        deletion_ran = run.save_manifest(manifest::Flush::now);
        if (deletion_ran)
            outcome = deletion(DeletionRequest{udid, manifest, link.afc(), files, run.verified,
                                               static_cast<std::int64_t>(files.size()), progress, should_stop});
    }
    run.save_manifest();

    result.copied = run.copied;
    result.skipped = run.skipped;
    result.failed = run.failed;
    result.failures = run.failures;
    result.deleted = outcome.deleted;
    result.elsewhere = run.elsewhere;
    result.not_freed = outcome.not_freed;
    if (run.elsewhere > 0)
        report(progress, std::nullopt,
               format::counted(run.elsewhere, "item already backed up is", "items already backed up are") +
                   " on other drives, not in " +
                   device_dir.string() + ".",
               with_icon(LogIcon::info));
    std::string summary = "Photos done: " + std::to_string(run.copied) + " copied, " + std::to_string(run.skipped) +
                          " already backed up, " + std::to_string(run.failed) + " failed.";
    if (delete_after) {
        summary += " Deleted " + std::to_string(outcome.deleted) + " from the iPhone";
        summary += outcome.kept ? " (" + std::to_string(outcome.kept) + " kept)." : std::string(".");
    }
    ProgressStats end;
    end.items_done = end.items_total = end.found = static_cast<std::int64_t>(files.size());
    end.bytes_done = run.read_bytes();
    end.bytes_total = run.to_read_bytes();
    end.icon = LogIcon::done;
    report(progress, 100.0, summary, end);
    // Stopped while freeing up the phone: the figures above are what happened, and
    // the run ends as stopped, not as complete.
    if (outcome.stopped) throw stopped_after(BackupCancelled());
    if (!run.save_failure.empty())
        throw runtime_error("The list of backed-up photos could not be saved (" + run.save_failure +
                            "). The copies are on the drive, but the next backup will not know them" +
                            (delete_after && !deletion_ran ? " - nothing was deleted from the iPhone." : "."));
    return result;
}

}  // namespace velmora::backend
