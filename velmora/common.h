#pragma once
// The application's identity, its per-user folders and the settings file.
//
// Paths are resolved once at start-up (the first call of `paths()` or an explicit
// `resolve_paths()`), moving a data folder left under the earlier name into place.
// Settings saves are serialised by an innermost lock: a save may be made while the
// state lock is held and never takes it. All functions are safe from any thread.
#include <filesystem>
#include <string>

#include "velmora/json_text.h"

namespace velmora::common {

inline constexpr const char* APP_NAME = "Velmora";
inline constexpr const char* APP_VERSION = "1.0.2";
inline constexpr const char* LEGACY_NAME = "Dunmarrow";

struct Paths {
    std::filesystem::path appdata_dir;        // APPDATA_DIR
    std::filesystem::path settings_file;      // SETTINGS_FILE
    std::filesystem::path log_dir;            // LOG_DIR
    std::filesystem::path device_backup_dir;  // DEVICE_BACKUP_DIR
    std::filesystem::path default_dest;       // DEFAULT_DEST
};

// Resolves (again) from the environment: base folder, legacy rename, derived paths.
// Start-up calls it once; tests call it after pointing LOCALAPPDATA elsewhere.
const Paths& resolve_paths();

// The resolved paths (resolving them on first use). The record lives for the
// process; only `resolve_paths` replaces it, which tests do between cases.
const Paths& paths();

inline std::filesystem::path appdata_dir() { return paths().appdata_dir; }
inline std::filesystem::path settings_file() { return paths().settings_file; }
inline std::filesystem::path log_dir() { return paths().log_dir; }
inline std::filesystem::path device_backup_dir() { return paths().device_backup_dir; }
inline std::filesystem::path default_dest() { return paths().default_dest; }

// The settings record; an empty object when the file is missing, unreadable, not
// JSON or not a JSON object. Never throws.
Json load_settings();

// Merges the members of `updates` (an object) over the file's record, keeping the
// place of existing keys, and replaces the file by a rename of a fully written
// temporary sibling ("settings.json.tmp"); on any failure the old file stays as it
// was. A file that exists but does not hold a readable record (or is not a regular
// file at all) is first moved aside to
// "settings.json.unreadable-<stamp>" so its content is kept. Write failures are
// swallowed. Returns the merged record.
Json save_settings(const Json& updates);

// Makes the destination folder `dest` exist without ever standing in for a drive:
// only its own last folder is created, and only when the folder above it exists.
// Otherwise an unplugged drive, whose mount folder is gone, would be recreated as
// plain folders on the system disk and the backup would land there. Throws
// DestinationMissing (velmora/errors.h) when the folder above is missing, and
// std::filesystem::filesystem_error when the folder cannot be made.
void make_destination(const std::filesystem::path& dest);

// Moves a damaged file aside to "<name>.unreadable-<stamp>" (a free name) so a new
// file can take its place. Returns false when it could not be moved. Shared with the
// manifest.
bool move_aside_unreadable(const std::filesystem::path& file);

}  // namespace velmora::common
