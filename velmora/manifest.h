#pragma once
// The per-phone backup manifest: which camera-roll files are saved, where, how large
// and on which volume.
//
// Files, in MANIFEST_DIR, one set per phone (the UDID filtered to letters, digits,
// '-' and '_'):
//   "<udid>.json"     {"udid": ..., "updated": ..., "items": {"<device path>": {"size",
//                     "dest", "volume", "when", ["xxh128"], ["phone_mtime_ns"],
//                     ["phone_birthtime_ns"], ["copies": [...]]}}}, written by the one
//                     JSON writer (json_text.h) with bytes that are not UTF-8 escaped
//                     as lone surrogates; "xxh128" is the XXH3-128 of the bytes
//                     received (content_hash.h).
//   "<udid>.journal"  the changes since the file was last written whole
//                     (manifest_journal.h).
// A file that cannot be read or holds entries this code cannot keep is moved aside
// to "<udid>.json.unreadable-<stamp>" by the first save that replaces it.
//
// `save` rewrites the whole file; `checkpoint` appends only the changes made since
// the last of either to the journal, so a run that puts its work on record every few
// copies writes each entry about twice in all, not once per checkpoint. Loading takes
// in a journal that extends the file read (and folds it into the file), up to its
// last intact record; a journal of another phone or of another version of the file
// is never applied (it is kept aside as "<udid>.journal.unreadable-<stamp>" unless
// the file already holds all of it).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

// How a checkpoint waits for the disk. `now`: it returns once the changes are flushed
// to the disk. `background`: it returns once they are in the journal file (the death
// of the process no longer loses them) and the flush runs on its own thread while
// the caller goes on; the next checkpoint or save waits for it (and a failed flush
// fails that one). Device flushes take milliseconds; a run that checkpoints every
// 25 copies would otherwise spend much of its time waiting for them.
enum class Flush { now, background };

// What keeping one manifest on disk has cost so far, for the benchmarks: time the
// callers spent in saves, checkpoints and the fold made while loading (building the
// text, writing, flushing, waiting for a background flush), the time of the
// background flushes themselves, and the bytes written to the file and the journal.
struct UpkeepCounters {
    std::int64_t nanoseconds = 0;
    std::int64_t whole_write_nanoseconds = 0;  // the part of it spent writing files whole
    std::int64_t background_flush_nanoseconds = 0;
    std::int64_t manifest_bytes = 0;
    std::int64_t journal_bytes = 0;
    std::int64_t whole_writes = 0;
    std::int64_t journal_appends = 0;
};

// One phone's manifest in memory, with its journal: read from its files when made,
// and never again. A run receives the store from whoever starts it.
//
// Threading: every method takes the store's own mutex and is safe from any thread;
// none holds it when it returns, and readers get copies, never references into the
// map. In the application the backup run's thread is the only writer (record,
// forget, forget_copy, save, checkpoint); the checks' thread and the start-up read
// (summary, for_each). A journal flush runs on a thread of its own that touches
// nothing but the journal file (and its folder). Do not call from inside for_each's
// function (the mutex is not re-entrant) nor with the application's state lock held.
class ManifestStore {
public:
    // Reads the phone's file and takes in the journal that extends it (folding it
    // into the file at once; when that fails the journal stays and goes on).
    // Nothing on disk is created or changed otherwise. Never throws for what the
    // files hold: a damaged file reads as empty and is kept aside by the first save.
    explicit ManifestStore(std::string udid);
    ~ManifestStore();  // waits for the journal flush under way
    ManifestStore(const ManifestStore&) = delete;
    ManifestStore& operator=(const ManifestStore&) = delete;

    const std::string& udid() const { return udid_; }

    // Writes the map to the file in one step. True when written; false when writing
    // failed, with the reason in `error`. A failure to create the manifest folder
    // throws. When the file cannot be replaced but the journal takes the changes,
    // they are on record all the same: true.
    bool save(std::string* error = nullptr);
    // Puts the changes made since the last save or checkpoint on record on the disk
    // by appending them to the journal (or, when no journal can extend the file, by
    // a save). True when on record; false with the reason in `error` (a full disk:
    // ENOSPC, EDQUOT), and the changes are tried again by the next checkpoint or save.
    bool checkpoint(std::string* error = nullptr, Flush flush = Flush::now);

    // Records a copy of `dev_path` at `dest` as its newest. The item's other copies
    // stay (a copy recorded at this same path is replaced), except those whose volume
    // is attached but whose file is gone.
    void record(const std::string& dev_path, std::int64_t size, const std::string& dest,
                const std::string& xxh128 = {}, const PhoneTimes& phone = {});
    // Sets the entry of `dev_path` exactly as given (an entry made elsewhere).
    void put(const std::string& dev_path, ManifestEntry entry);
    void forget(const std::string& dev_path);
    // Drops only the copy of `dev_path` recorded at `dest` (the item's other copies
    // stay; the newest of them takes the place of a dropped newest copy).
    void forget_copy(const std::string& dev_path, const std::string& dest);

    // A copy of the entry of `dev_path`; none when nothing is recorded.
    std::optional<ManifestEntry> find(const std::string& dev_path) const;
    std::size_t size() const;
    // find_copy's answer for the entry of `dev_path`, with a copy of the deciding copy.
    struct Known {
        Status status = Status::absent;
        std::optional<ManifestEntry> copy;
    };
    Known known(const std::string& dev_path, std::int64_t size, const PhoneTimes& phone = {},
                const Scope& scope = {}) const;
    // Its status alone (nothing copied: the run asks it for every phone file).
    Status status(const std::string& dev_path, std::int64_t size, const PhoneTimes& phone = {},
                  const Scope& scope = {}) const;
    Summary summary() const;
    // The device path whose recorded copy is `dest`, if any: tells a PC file copied
    // from another phone file of the same name apart from this one's copy.
    std::optional<std::string> owner_of(const std::string& dest) const;
    // Calls `fn` for every entry in order, with the mutex held.
    void for_each(const std::function<void(const std::string&, const ManifestEntry&)>& fn) const;

    UpkeepCounters upkeep() const;

    struct State;  // the map with what keeping it on disk needs

private:
    const std::string udid_;
    mutable std::mutex mutex_;
    std::unique_ptr<State> state_;
};

// The stores of the phones this process has opened, each read from its files once
// and shared by every run, check and reader after that: changes that could not be
// put on disk stay known to the next run. Safe from any thread: its own mutex is held
// while a store is found or made (and so read from its files), never while one is used.
class ManifestStores {
public:
    std::shared_ptr<ManifestStore> open(const std::string& udid);
    // Forgets every store (tests start from the files on disk again). A store still
    // in use lives on with its user.
    void clear();

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<ManifestStore>> stores_;
};

}  // namespace velmora::manifest
