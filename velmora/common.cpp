#include "velmora/common.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "velmora/errors.h"
#include "velmora/format.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace velmora::common {

namespace {

std::mutex& paths_mutex() {
    static std::mutex m;
    return m;
}

// Paths records are kept for the process: a reference handed out before a test
// re-resolves stays valid.
std::vector<std::unique_ptr<Paths>>& all_paths() {
    static std::vector<std::unique_ptr<Paths>> v;
    return v;
}

std::atomic<const Paths*>& current_paths() {
    static std::atomic<const Paths*> p{nullptr};
    return p;
}

// Innermost: serialises read-merge-write of the settings file.
std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

fs::path choose_appdata_dir(const fs::path& base) {
    fs::path current = base / APP_NAME;
    fs::path legacy = base / LEGACY_NAME;
    std::error_code ec;
    bool legacy_exists = fs::is_directory(legacy, ec);
    bool current_exists = fs::exists(current, ec);
    if (legacy_exists && !current_exists) {
        fs::rename(legacy, current, ec);
        // A folder held open (or on a mount point) stays where it is for this run;
        // the next start tries again.
        if (ec) return legacy;
    }
    return current;
}

enum class FileState { missing, record, damaged };

// Reads a JSON object from `file`; `state` tells a missing file from a damaged one.
// Anything that is not a readable regular file (a folder, a FIFO) counts as damaged.
Json read_record(const fs::path& file, FileState& state) {
    bool missing = false;
    auto text = platform::read_regular_file(file, missing);
    if (!text) {
        state = missing ? FileState::missing : FileState::damaged;
        return Json::object();
    }
    Json record = Json::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        state = FileState::damaged;
        return Json::object();
    }
    state = FileState::record;
    return record;
}

}  // namespace

const Paths& resolve_paths() {
    std::lock_guard lock(paths_mutex());
    auto p = std::make_unique<Paths>();
    p->appdata_dir = choose_appdata_dir(platform::data_base_dir());
    p->settings_file = p->appdata_dir / "settings.json";
    p->log_dir = p->appdata_dir / "logs";
    p->device_backup_dir = p->appdata_dir / "MobileBackup";
    p->default_dest = platform::home_dir() / "Velmora Backups";
    const Paths* raw = p.get();
    all_paths().push_back(std::move(p));
    current_paths().store(raw);
    return *raw;
}

const Paths& paths() {
    const Paths* p = current_paths().load();
    if (p) return *p;
    {
        std::lock_guard lock(paths_mutex());
        p = current_paths().load();
        if (p) return *p;
    }
    return resolve_paths();
}

bool move_aside_unreadable(const fs::path& file) {
    std::string stamp = format::file_stamp(format::local_tm(std::time(nullptr)));
    std::error_code ec;
    for (int n = 1; n < 1000; ++n) {
        fs::path aside = file;
        aside += platform::utf8_path(".unreadable-" + stamp + (n > 1 ? "-" + std::to_string(n) : ""));
        if (fs::exists(aside, ec)) continue;
        fs::rename(file, aside, ec);
        return !ec;
    }
    return false;
}

void make_destination(const fs::path& dest) {
    fs::path folder = fs::absolute(dest).lexically_normal();
    if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();  // "a/b/" is "a/b"
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    const fs::path above = folder.parent_path();
    if (above.empty() || above == folder || !fs::is_directory(above, ec)) throw DestinationMissing(dest.string());
    fs::create_directory(folder);
}

Json load_settings() {
    FileState state;
    return read_record(paths().settings_file, state);
}

Json save_settings(const Json& updates) {
    std::lock_guard lock(settings_mutex());
    const Paths& p = paths();
    FileState state;
    Json record = read_record(p.settings_file, state);
    if (updates.is_object())
        for (auto it = updates.begin(); it != updates.end(); ++it) record[it.key()] = *it;
    // A damaged file is kept beside the new one rather than overwritten; if it cannot
    // be moved, the file is left alone and the values live only in memory.
    if (state == FileState::damaged && !move_aside_unreadable(p.settings_file)) return record;
    // Written whole under a temporary name and renamed over the old file, so a crash
    // or a full disk leaves the previous settings in place.
    try {
        fs::create_directories(p.appdata_dir);
        fs::path tmp = p.settings_file;
        tmp += ".tmp";
        platform::write_file_atomic(p.settings_file, tmp, json_text(record, 2));
    } catch (const std::exception&) {
        // Read-only folder, full disk, locked file: the caller's in-memory state wins.
    }
    return record;
}

}  // namespace velmora::common
