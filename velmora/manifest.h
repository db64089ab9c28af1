#pragma once
// The per-phone backup manifest: which camera-roll files are saved, where, how large
// and on which volume. One JSON file per UDID in MANIFEST_DIR, cached in memory
// after the first use and never read again. `load`, `save`, `record`, `forget` and
// `owner_of` hold the manifest lock (re-entrant); `status` and `summary` take it only
// inside `load` (one run at a time uses a map). Never call these with the state lock
// held. A file that cannot be read or holds entries this code cannot keep is moved
// aside to "<udid>.json.unreadable-<stamp>" by the first save that replaces it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/ordered_map.h"

namespace velmora::manifest {

struct ManifestEntry {
    std::int64_t size = 0;
    std::string dest;    // full path of the copy on the PC
    std::string volume;  // volume root of `dest` (platform::volume_of)
    std::string when;    // local time recorded, ISO 8601 to whole seconds
};

// Device path ("/DCIM/...") to entry, in insertion order, O(1) lookup.
using EntryMap = OrderedMap<ManifestEntry>;

// verified: the copy is on disk with the recorded size; offline: the copy's volume is
// not attached now (platform::volume_attached); absent: copy it (again).
enum class Status { absent, verified, offline };

struct Summary {
    std::int64_t items = 0;
    std::int64_t bytes = 0;
    std::vector<std::pair<std::string, std::int64_t>> volumes;  // in order of first appearance
};

std::filesystem::path manifest_dir();
std::filesystem::path manifest_path(const std::string& udid);

EntryMap& load(const std::string& udid);
// Writes the device's map to its file in one step. True when written (or nothing
// was loaded to write); false when writing failed, with the reason in `error`. A
// failure to create the manifest folder throws.
bool save(const std::string& udid, std::string* error = nullptr);
void record(const std::string& udid, const std::string& dev_path, std::int64_t size, const std::string& dest);
void forget(const std::string& udid, const std::string& dev_path);
Status status(const std::string& udid, const std::string& dev_path, std::int64_t size);
Summary summary(const std::string& udid);

// The device path whose recorded copy is `dest`, if any: tells a PC file copied
// from another phone file of the same name apart from this one's copy.
std::optional<std::string> owner_of(const std::string& udid, const std::string& dest);

// Drops every cached map (tests start from the files on disk again).
void clear_cache_for_tests();

}  // namespace velmora::manifest
