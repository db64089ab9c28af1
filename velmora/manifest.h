#pragma once
// The per-phone backup manifest: which camera-roll files are saved, where, how large
// and on which volume. One JSON file per UDID in MANIFEST_DIR, cached in memory
// after the first use and never read again. `load`, `save`, `checkpoint`, `record`,
// `forget`, `forget_copy` and `owner_of` hold the manifest lock (re-entrant);
// `status` and `summary` take it only inside `load` (one run at a time uses a map),
// and the copy `find_copy` returns is read without it. Never call these with
// the state lock held. A background flush (Flush) runs on a thread of its own that
// touches nothing but its file. A file that cannot be read or holds entries this
// code cannot keep is moved aside to "<udid>.json.unreadable-<stamp>" by the first
// save that replaces it.
//
// `save` rewrites the whole file; `checkpoint` appends only the changes made since
// the last of either to a journal beside it ("<udid>.journal"), so a run that puts
// its work on record every few copies writes each entry about twice in all, not once
// per checkpoint. Loading takes in a journal that extends the file read (and folds
// it into the file), up to its last intact record; a journal of another phone or of
// another version of the file is never applied (it is kept aside as
// "<udid>.journal.unreadable-<stamp>" unless the file already holds all of it). Only
// changes made through `record`, `forget` and `forget_copy` reach the journal;
// changes made to the map that `load` returns reach the disk at the next `save`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/ordered_map.h"

namespace velmora::manifest {

// The phone file's times as the phone gave them when its copy was made, in
// nanoseconds since the epoch; absent when the phone gave none. An edited photo, or
// a new one under an old name, has the same path and may have the same size, but
// never the same times.
struct PhoneTimes {
    std::optional<std::int64_t> mtime_ns;
    std::optional<std::int64_t> birthtime_ns;
    bool recorded() const { return mtime_ns || birthtime_ns; }
    bool operator==(const PhoneTimes&) const = default;
};

struct ManifestEntry {
    std::int64_t size = 0;
    std::string dest;    // full path of the copy on the PC
    std::string volume;  // volume root of `dest` (platform::volume_of)
    std::string when;    // local time recorded, ISO 8601 to whole seconds
    // XXH3-128 (lower-case hex, velmora/content_hash.h) of the bytes received from
    // the phone while copying; empty when the copy was not made by hashing it (older
    // manifests, files found already on the PC). Written as "xxh128" only when known.
    std::string xxh128;
    // Written as "phone_mtime_ns" and "phone_birthtime_ns", each only when known.
    // Older manifests have neither: such a record matches a phone file by size alone
    // and never proves a deletion by itself.
    PhoneTimes phone;
    // The item's other copies that the manifest knows, newest first, each recorded as
    // above (their own `copies` stay empty). The fields above are the newest copy:
    // making a copy somewhere new never makes the manifest forget one on another
    // drive or in another folder. Written as "copies" only when there are any; older
    // manifests have none and read as before.
    std::vector<ManifestEntry> copies;
};

// Whether `entry` stands for the phone file as the phone describes it now: the same
// size and every time the entry recorded the same.
bool describes(const ManifestEntry& entry, std::int64_t size, const PhoneTimes& now);

// Device path ("/DCIM/...") to entry, in insertion order, O(1) lookup.
using EntryMap = OrderedMap<ManifestEntry>;

// verified: a copy is on disk with the recorded size; offline: a copy's volume is not
// attached now (platform::volume_attached); absent: copy it (again).
enum class Status { absent, verified, offline };

// Which of an item's copies count for a run. `here` is the volume (platform::volume_of)
// of the folder the run copies into, empty when none is given; its copies are
// looked at first. With `here_only`, copies on other volumes count as absent, so the
// run makes one here too.
struct Scope {
    std::string here;
    bool here_only = false;
};

// What the recorded copies say of a phone file, and the copy that says it: the one
// on disk (verified) or the one on a volume not attached (offline); none when absent.
struct Found {
    Status status = Status::absent;
    const ManifestEntry* copy = nullptr;
};

// Classifies a phone file (`size`, `phone`: as the scan reports it now) against the
// copies of `entry` (null: nothing recorded). Only copies that describe the file
// count; verified wins over offline, and copies on `scope.here` over the others.
// The pointer lives as long as the entry is not changed.
Found find_copy(const ManifestEntry* entry, std::int64_t size, const PhoneTimes& phone, const Scope& scope = {});

// The copy of `entry` (itself or one of its `copies`) recorded at `dest`; null if none.
const ManifestEntry* copy_at(const ManifestEntry& entry, const std::string& dest);

struct Summary {
    std::int64_t items = 0;
    std::int64_t bytes = 0;
    // Items per volume, in order of first appearance; an item with copies on two
    // volumes counts on each.
    std::vector<std::pair<std::string, std::int64_t>> volumes;
};

std::filesystem::path manifest_dir();
std::filesystem::path manifest_path(const std::string& udid);
std::filesystem::path journal_path(const std::string& udid);

EntryMap& load(const std::string& udid);
// Writes the device's map to its file in one step. True when written (or nothing
// was loaded to write); false when writing failed, with the reason in `error`. A
// failure to create the manifest folder throws.
// When the file cannot be replaced but the journal takes the changes, they are on
// record all the same: true.
bool save(const std::string& udid, std::string* error = nullptr);
// How a checkpoint waits for the disk. `now`: it returns once the changes are flushed
// to the disk. `background`: it returns once they are in the journal file (the death
// of the process no longer loses them) and the flush runs on its own thread while
// the caller goes on; the next checkpoint or save waits for it (and a failed flush
// fails that one). Device flushes take milliseconds; a run that checkpoints every
// 25 copies would otherwise spend much of its time waiting for them.
enum class Flush { now, background };

// Puts the changes made since the last save or checkpoint on record on the disk by
// appending them to the journal (or, when no journal can extend the file, by a
// save). True when on record (or nothing was loaded); false with the reason in
// `error` (a full disk: ENOSPC, EDQUOT), and the changes are tried again by the next
// checkpoint or save.
bool checkpoint(const std::string& udid, std::string* error = nullptr, Flush flush = Flush::now);
// Records a copy of `dev_path` at `dest` as its newest. The item's other copies stay
// (a copy recorded at this same path is replaced), except those whose volume is
// attached but whose file is gone.
void record(const std::string& udid, const std::string& dev_path, std::int64_t size, const std::string& dest,
            const std::string& xxh128 = {}, const PhoneTimes& phone = {});
void forget(const std::string& udid, const std::string& dev_path);
// Drops only the copy of `dev_path` recorded at `dest` (the item's other copies stay;
// the newest of them takes the place of a dropped newest copy).
void forget_copy(const std::string& udid, const std::string& dev_path, const std::string& dest);
// find_copy's status for the entry of `dev_path`.
Status status(const std::string& udid, const std::string& dev_path, std::int64_t size, const PhoneTimes& phone = {},
              const Scope& scope = {});
Summary summary(const std::string& udid);

// The device path whose recorded copy is `dest`, if any: tells a PC file copied
// from another phone file of the same name apart from this one's copy.
std::optional<std::string> owner_of(const std::string& udid, const std::string& dest);

// What keeping the manifests on disk has cost this process so far, for benchmarks:
// time the callers spent in saves, checkpoints and the folds made while loading
// (building the text, writing, flushing, waiting for a background flush), the time
// of the background flushes themselves, and the bytes written to manifest files and
// journals.
struct UpkeepCounters {
    std::int64_t nanoseconds = 0;
    std::int64_t whole_write_nanoseconds = 0;  // the part of it spent writing files whole
    std::int64_t background_flush_nanoseconds = 0;
    std::int64_t manifest_bytes = 0;
    std::int64_t journal_bytes = 0;
    std::int64_t whole_writes = 0;
    std::int64_t journal_appends = 0;
};
UpkeepCounters upkeep_counters();

// Drops every cached map (tests start from the files on disk again).
void clear_cache_for_tests();

}  // namespace velmora::manifest
