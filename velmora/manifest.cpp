#include "velmora/manifest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.h"
#include "platform/stream.h"
#include "velmora/common.h"
#include "velmora/format.h"
#include "velmora/json_text.h"
#include "velmora/manifest_journal.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace velmora::manifest {

struct ManifestStore::State {
    EntryMap entries;
    // The file held something this process could not take over (not JSON, not an
    // object, odd entries): it is moved aside before the first save replaces it.
    bool damaged = false;
    // Fingerprint of the manifest file as this process last read or wrote it
    // (journal::NO_MANIFEST when there was none); "" while unknown, and then no
    // journal extends it: changes go to the file whole.
    std::string base;
    // Changes the journal has not taken yet, oldest first: the device path and
    // whether it was dropped. A path already waiting to be put is not added again.
    std::vector<std::pair<std::string, bool>> pending;
    std::unordered_set<std::string> pending_puts;
    // Length of the intact records of the journal that extends `base`; 0 when there
    // is none to go on with (the next append starts a new journal).
    std::uint64_t journal_bytes = 0;
    // The map holds changes that neither the file nor a trusted journal holds and
    // that are not pending either (a journal flush failed): only a whole write helps.
    bool whole_due = false;
    // Flushes the journal to the disk; made at the first append.
    std::unique_ptr<journal::Flusher> flusher;
    // dest -> device paths recorded with it, newest last; built on first owner_of.
    bool owners_built = false;
    std::unordered_map<std::string, std::vector<std::string>> owners;
    UpkeepCounters counters;
    // Flushes run off the caller's thread and are counted apart, without the mutex.
    std::atomic<std::int64_t> background_flush_nanoseconds{0};
};

namespace {

using Device = ManifestStore::State;

std::int64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Adds the time since its making to the upkeep counters when it goes. Only at the
// entry points, so that nothing is counted twice.
struct UpkeepClock {
    UpkeepCounters& counters;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~UpkeepClock() { counters.nanoseconds += nanoseconds_since(start); }
};

// A manifest file larger than this is not read (about five million items): it is
// kept aside like any file this code cannot take over.
constexpr std::size_t MAX_FILE_BYTES = std::size_t(1) << 30;

// The UDID's letters, digits, '-' and '_' (of any script); bytes that are not
// UTF-8 are left out.
std::string file_name_part(const std::string& udid) {
    std::string_view source = udid.empty() ? std::string_view("unknown") : std::string_view(udid);
    std::string out;
    std::size_t i = 0;
    while (i < source.size()) {
        unsigned cp = static_cast<unsigned char>(source[i]);
        std::size_t len = cp < 0x80 ? 1 : decode_utf8(source, i, cp);
        if (len == 0) {
            ++i;
            continue;
        }
        if (cp == '-' || cp == '_' || platform::is_letter_or_digit(static_cast<char32_t>(cp)))
            out.append(source, i, len);
        i += len;
    }
    return out;
}

// Fills the entries map straight from the text through the scanner: a manifest of
// 100,000 items loads several times faster than through a DOM. Any valid JSON is
// taken; members it cannot keep (odd entries, unknown fields) mark the file damaged
// so it is moved aside before a save replaces it.
class Reader {
public:
    Reader(std::string_view text, Device& device, const std::string& udid)
        : json_(text, limits()), device_(device), udid_(udid) {}

    // False when the text is not JSON, its top level is not an object, or its `udid`
    // names another phone (or is not text).
    bool read() {
        try {
            bool top_object = json_.peek() == '{';
            if (top_object) top();
            else json_.skip_value();
            json_.finish();
            return top_object && !items_wrong_ && udid_matches_;
        } catch (const JsonScanner::Bad&) {
            return false;
        }
    }

private:
    static JsonScanner::Limits limits() {
        JsonScanner::Limits l;
        l.max_bytes = MAX_FILE_BYTES;
        l.escaped_bytes = true;  // phone names that are not UTF-8
        return l;
    }

    void top() {
        json_.members([&](const std::string& key) {
            if (key == "udid") {
                // A file copied or renamed from another phone's must not speak for this one.
                if (json_.peek() == '"') {
                    udid_matches_ = json_.string() == udid_;
                } else {
                    udid_matches_ = false;
                    json_.skip_value();
                }
                return;
            }
            if (key != "items") return json_.skip_value();
            // A repeated member replaces the earlier one, as JSON readers do.
            device_.entries.clear();
            items_wrong_ = json_.peek() != '{';
            if (items_wrong_) return json_.skip_value();
            json_.members([&](std::string& dev_path) {
                if (json_.peek() != '{') {
                    device_.damaged = true;  // an entry that is not a record
                    return json_.skip_value();
                }
                ManifestEntry e;
                if (copy(e, true)) device_.entries.insert_or_assign(std::move(dev_path), std::move(e));
                else device_.damaged = true;
            });
        });
    }

    // One recorded copy's members; `item` for an item's own record, which alone may
    // list the item's other copies. False when the record cannot be kept.
    bool copy(ManifestEntry& e, bool item) {
        bool ok = true, has_size = false;
        json_.members([&](const std::string& field) {
            if (field == "size") {
                if (!json_.integer(e.size)) ok = false;
                else has_size = true;
            } else if (field == "phone_mtime_ns" || field == "phone_birthtime_ns") {
                std::int64_t ns = 0;
                if (!json_.integer(ns)) ok = false;
                else (field == "phone_mtime_ns" ? e.phone.mtime_ns : e.phone.birthtime_ns) = ns;
            } else if (field == "dest" || field == "volume" || field == "when" || field == "xxh128") {
                if (json_.peek() != '"') {
                    ok = false;
                    return json_.skip_value();
                }
                (field == "dest" ? e.dest : field == "volume" ? e.volume : field == "when" ? e.when : e.xxh128) =
                    json_.string();
            } else if (item && field == "copies" && json_.peek() == '[') {
                // A copy that cannot be kept is left out; the file is kept aside.
                json_.elements([&] {
                    ManifestEntry other;
                    if (json_.peek() != '{') {
                        device_.damaged = true;
                        return json_.skip_value();
                    }
                    if (copy(other, false)) e.copies.push_back(std::move(other));
                    else device_.damaged = true;
                });
            } else {
                device_.damaged = true;  // a member the save would drop
                json_.skip_value();
            }
        });
        return ok && has_size;
    }

    JsonScanner json_;
    Device& device_;
    const std::string& udid_;
    bool items_wrong_ = false;
    bool udid_matches_ = true;  // a file without the member names no other phone
};

void read_file(const fs::path& file, Device& device, const std::string& udid) {
    platform::Stream stream = platform::open_stream(file, platform::StreamMode::read);
    if (!stream) {
        std::error_code ec;
        // Present but unreadable (no permission, a folder in its place): keep it.
        if (fs::exists(file, ec) || ec) device.damaged = true;
        else device.base = journal::NO_MANIFEST;
        return;
    }
    std::string text;
    std::error_code size_ec;
    auto expected = fs::file_size(file, size_ec);
    if (!size_ec && expected > MAX_FILE_BYTES) {
        device.damaged = true;
        return;
    }
    if (!size_ec) {
        text.reserve(static_cast<std::size_t>(expected));
        // About 190 bytes per entry in the written shape.
        device.entries.reserve(static_cast<std::size_t>(expected / 160));
    }
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream.get())) > 0) text.append(buf, n);
    bool error = std::ferror(stream.get()) != 0;
    stream.reset();
    if (error) {
        device.damaged = true;
        return;
    }
    if (text.size() > MAX_FILE_BYTES) {  // grown since its size was taken
        device.damaged = true;
        return;
    }
    device.base = journal::fingerprint(text);
    Reader reader(text, device, udid);
    if (!reader.read()) {
        device.entries.clear();
        device.damaged = true;
    }
}

fs::path tmp_path(const std::string& udid) { return manifest_dir() / platform::utf8_path(file_name_part(udid) + ".tmp"); }

// A journal written whole into the file, until it is removed.
fs::path spent_path(const std::string& udid) { return manifest_dir() / platform::utf8_path(file_name_part(udid) + ".journal-spent"); }

std::string manifest_text(const Device& device, const std::string& udid) {
    JsonTextWriter writer(1, 64 + device.entries.size() * 256, BadBytes::escape);
    writer.begin_object();
    writer.key("udid");
    writer.string(udid);
    writer.key("updated");
    writer.string(format::iso_local_now());
    writer.key("items");
    writer.begin_object();
    auto copy_members = [&](const ManifestEntry& e) {
        writer.key("size");
        writer.integer(e.size);
        writer.key("dest");
        writer.string(e.dest);
        writer.key("volume");
        writer.string(e.volume);
        writer.key("when");
        writer.string(e.when);
        if (!e.xxh128.empty()) {
            writer.key("xxh128");
            writer.string(e.xxh128);
        }
        if (e.phone.mtime_ns) {
            writer.key("phone_mtime_ns");
            writer.integer(*e.phone.mtime_ns);
        }
        if (e.phone.birthtime_ns) {
            writer.key("phone_birthtime_ns");
            writer.integer(*e.phone.birthtime_ns);
        }
    };
    device.entries.for_each([&](const std::string& dev_path, const ManifestEntry& e) {
        writer.key(dev_path);
        writer.begin_object();
        copy_members(e);
        if (!e.copies.empty()) {
            writer.key("copies");
            writer.begin_array();
            for (const auto& other : e.copies) {
                writer.begin_object();
                copy_members(other);
                writer.end_object();
            }
            writer.end_array();
        }
        writer.end_object();
    });
    writer.end_object();
    writer.end_object();
    return writer.take();
}

void clear_pending(Device& device) {
    device.pending.clear();
    device.pending_puts.clear();
}

// A journal whose flush failed may not hold what was appended to it: from then on
// changes go to the file whole, which also spends the journal.
void distrust_journal(Device& device) {
    device.base.clear();
    device.journal_bytes = 0;
    device.whole_due = true;
}

// Whether every flush of the journal so far succeeded; `wait` first waits for the
// ones under way. False, with the reason, when one failed.
bool flushes_good(Device& device, bool wait, std::string* error) {
    if (!device.flusher) return true;
    std::string why = wait ? device.flusher->wait() : device.flusher->take_failure();
    if (why.empty()) return true;
    distrust_journal(device);
    if (error) *error = why;
    return false;
}

// Writes the whole map to the manifest file in one step, flushed; the journal it held
// is then spent. A failure to create the manifest folder throws.
bool write_whole(Device& device, const std::string& udid, std::string* error) {
    const auto start = std::chrono::steady_clock::now();
    struct Count {
        std::chrono::steady_clock::time_point start;
        UpkeepCounters& counters;
        ~Count() { counters.whole_write_nanoseconds += nanoseconds_since(start); }
    } count{start, device.counters};
    flushes_good(device, true, nullptr);  // whatever the journal held goes into the file now
    fs::create_directories(manifest_dir());
    std::string text = manifest_text(device, udid);
    fs::path target = manifest_path(udid);
    try {
        // Keep what could not be read rather than overwrite it; if it cannot be
        // moved, the entries stay in memory and the next save tries again.
        if (device.damaged) {
            std::error_code ec;
            if (fs::exists(target, ec) && !common::move_aside_unreadable(target)) {
                if (error) *error = "the unreadable " + target.string() + " could not be moved aside";
                return false;
            }
            device.damaged = false;
            // What the journal extended is gone: until the file is written, changes
            // go to it whole.
            distrust_journal(device);
        }
        platform::write_file_atomic(target, tmp_path(udid), text);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
    ++device.counters.whole_writes;
    device.counters.manifest_bytes += static_cast<std::int64_t>(text.size());
    device.base = journal::fingerprint(text);
    device.journal_bytes = 0;
    device.whole_due = false;
    clear_pending(device);
    // A journal that stays (the removal failed, or a crash comes first) extends the
    // file it was written for, not this one: loading leaves it out. Its name is freed
    // at once, its blocks on the flushing thread.
    std::error_code ec;
    const fs::path spent = spent_path(udid);
    fs::rename(journal_path(udid), spent, ec);
    if (!ec) {
        if (!device.flusher)
            device.flusher = std::make_unique<journal::Flusher>(journal_path(udid), device.background_flush_nanoseconds);
        device.flusher->remove_later(spent);
    }
    return true;
}

// Appends the pending changes to the journal as one batch. With Flush::background
// the flush to the disk goes on while the caller does; a process that dies meanwhile
// loses nothing, the file holds the batch.
bool append_pending(Device& device, const std::string& udid, std::string* error, Flush flush) {
    if (!flushes_good(device, flush == Flush::now && device.pending.empty(), error)) return false;
    if (device.pending.empty()) return true;
    journal::Batch batch;
    for (const auto& [dev_path, dropped] : device.pending) {
        const ManifestEntry* e = dropped ? nullptr : device.entries.find(dev_path);
        if (e) batch.put(dev_path, *e);
        else batch.drop(dev_path);
    }
    const bool made_anew = device.journal_bytes == 0;
    std::string data;
    if (made_anew) data = journal::header_record({udid, device.base});
    data += batch.record();
    const fs::path file = journal_path(udid);
    try {
        fs::create_directories(manifest_dir());
        platform::write_after(file, device.journal_bytes, data);
    } catch (const std::exception& e) {
        // Whatever part of the batch reached the file is cut off by the next append.
        if (error) *error = e.what();
        return false;
    }
    ++device.counters.journal_appends;
    device.counters.journal_bytes += static_cast<std::int64_t>(data.size());
    device.journal_bytes += data.size();
    clear_pending(device);
    if (!device.flusher) device.flusher = std::make_unique<journal::Flusher>(file, device.background_flush_nanoseconds);
    device.flusher->appended(made_anew);
    return flush == Flush::background || flushes_good(device, true, error);
}

bool same_record(const ManifestEntry& a, const ManifestEntry& b) {
    if (a.size != b.size || a.dest != b.dest || a.volume != b.volume || a.when != b.when || a.xxh128 != b.xxh128 ||
        !(a.phone == b.phone) || a.copies.size() != b.copies.size())
        return false;
    for (std::size_t i = 0; i < a.copies.size(); ++i)
        if (!same_record(a.copies[i], b.copies[i])) return false;
    return true;
}

// Whether the map already holds every change: then a journal that does not extend
// the file read is what a crash just after writing it whole left behind.
bool holds_all(const EntryMap& entries, const std::vector<journal::Change>& changes) {
    for (const auto& c : changes) {
        const ManifestEntry* e = entries.find(c.dev_path);
        if (!c.entry) {
            if (e) return false;
        } else if (!e || !same_record(*e, *c.entry)) {
            return false;
        }
    }
    return true;
}

// Takes in the journal beside the manifest file when it extends the file just read.
// True when it brought changes, which then belong in the file.
bool replay_journal(Device& device, const std::string& udid) {
    std::error_code ec;
    fs::remove(spent_path(udid), ec);  // left by a crash before its removal
    fs::path file = journal_path(udid);
    bool missing = false;
    auto text = platform::read_regular_file(file, missing);
    if (missing) return false;
    if (!text) {
        common::move_aside_unreadable(file);
        return false;
    }
    journal::Contents j = journal::read(*text);
    if (!j.header) {
        fs::remove(file, ec);  // its first append never completed: nothing was on record
        return false;
    }
    bool ours = j.header->udid == udid;
    if (!ours || device.base.empty() || j.header->base != device.base) {
        // Another phone's, or written for another manifest file. Never applied; kept
        // aside unless the file already holds every change in it.
        if (ours && holds_all(device.entries, j.changes)) fs::remove(file, ec);
        else common::move_aside_unreadable(file);
        return false;
    }
    if (j.changes.empty()) {
        fs::remove(file, ec);  // no batch completed after its header: nothing was on record
        return false;
    }
    for (auto& c : j.changes) {
        if (c.entry) device.entries.insert_or_assign(std::move(c.dev_path), std::move(*c.entry));
        else device.entries.erase(c.dev_path);
    }
    device.journal_bytes = j.intact_bytes;  // a torn record after them is cut off by the next append
    return !j.changes.empty();
}

// Reads the phone's file and takes in its journal.
void load_into(Device& device, const std::string& udid) {
    read_file(manifest_path(udid), device, udid);
    // Folded in at once, so that readers of the file see them; when that fails the
    // journal stays and the next append goes on after its last intact record.
    if (replay_journal(device, udid)) try {
            UpkeepClock clock{device.counters};
            write_whole(device, udid, nullptr);
        } catch (const std::exception&) {
        }
}

void note_change(Device& device, const std::string& dev_path, bool dropped) {
    if (dropped) device.pending_puts.erase(dev_path);
    else if (!device.pending_puts.insert(dev_path).second) return;
    device.pending.emplace_back(dev_path, dropped);
}

void drop_owner(Device& device, const std::string& dest, const std::string& dev_path) {
    auto it = device.owners.find(dest);
    if (it == device.owners.end()) return;
    auto& list = it->second;
    std::erase(list, dev_path);
    if (list.empty()) device.owners.erase(it);
}

// The owners index follows every copy of an entry, not only its newest.
void drop_owners(Device& device, const ManifestEntry& entry, const std::string& dev_path) {
    if (!device.owners_built) return;
    drop_owner(device, entry.dest, dev_path);
    for (const auto& other : entry.copies) drop_owner(device, other.dest, dev_path);
}

void add_owners(Device& device, const ManifestEntry& entry, const std::string& dev_path) {
    if (!device.owners_built) return;
    device.owners[entry.dest].push_back(dev_path);
    for (const auto& other : entry.copies) device.owners[other.dest].push_back(dev_path);
}

// A recorded copy that is certainly gone: its volume is here, its file is not.
bool gone_for_good(const ManifestEntry& copy) {
    std::error_code ec;
    // Anything but "not there" (there, or no answer) keeps the record.
    if (fs::symlink_status(platform::utf8_path(copy.dest), ec).type() != fs::file_type::not_found) return false;
    return !copy.volume.empty() && platform::volume_attached(copy.volume);
}

std::string volume_or_guess(const ManifestEntry& copy) {
    return copy.volume.empty() ? platform::volume_of(platform::utf8_path(copy.dest)) : copy.volume;
}

}  // namespace

fs::path manifest_dir() { return common::appdata_dir() / "manifests"; }

fs::path manifest_path(const std::string& udid) { return manifest_dir() / platform::utf8_path(file_name_part(udid) + ".json"); }

fs::path journal_path(const std::string& udid) { return manifest_dir() / platform::utf8_path(file_name_part(udid) + ".journal"); }

ManifestStore::ManifestStore(std::string udid) : udid_(std::move(udid)), state_(std::make_unique<State>()) {
    load_into(*state_, udid_);
}

ManifestStore::~ManifestStore() = default;

bool ManifestStore::save(std::string* error) {
    std::lock_guard lock(mutex_);
    Device& device = *state_;
    UpkeepClock clock{device.counters};
    std::string why;
    if (write_whole(device, udid_, &why)) return true;
    // The file could not be replaced (a full disk, say): the journal, much smaller,
    // may still put every change on record.
    if (!device.damaged && !device.base.empty() && append_pending(device, udid_, nullptr, Flush::now)) return true;
    if (error) *error = why;
    return false;
}

bool ManifestStore::checkpoint(std::string* error, Flush flush) {
    std::lock_guard lock(mutex_);
    Device& device = *state_;
    UpkeepClock clock{device.counters};
    std::string why;
    if (!device.damaged && !device.base.empty() && append_pending(device, udid_, &why, flush)) return true;
    // No journal can extend the file, or it would not take the changes (it went
    // missing, its flush failed): the whole file then.
    if (device.pending.empty() && !device.whole_due && why.empty()) return true;
    if (write_whole(device, udid_, why.empty() ? error : nullptr)) return true;
    if (error && !why.empty()) *error = why;
    return false;
}

void ManifestStore::record(const std::string& dev_path, std::int64_t size, const std::string& dest,
                           const std::string& xxh128, const PhoneTimes& phone) {
    ManifestEntry entry;
    entry.phone = phone;
    entry.size = size;
    entry.dest = dest;
    entry.volume = platform::volume_of(platform::utf8_path(dest));
    entry.when = format::iso_local_now();
    entry.xxh128 = xxh128;
    std::lock_guard lock(mutex_);
    Device& device = *state_;
    if (ManifestEntry* old = device.entries.find(dev_path)) {
        drop_owners(device, *old, dev_path);
        // Every other copy stays known, newest first: a copy on another drive is a
        // second backup of the item, and an earlier version's copy may be the only
        // one left of that photo.
        std::vector<ManifestEntry> others = std::move(old->copies);
        old->copies.clear();
        others.insert(others.begin(), std::move(*old));
        for (auto& other : others)
            if (other.dest != dest && !gone_for_good(other)) entry.copies.push_back(std::move(other));
    }
    add_owners(device, entry, dev_path);
    device.entries.insert_or_assign(dev_path, std::move(entry));
    note_change(device, dev_path, false);
}

void ManifestStore::put(const std::string& dev_path, ManifestEntry entry) {
    std::lock_guard lock(mutex_);
    Device& device = *state_;
    if (const ManifestEntry* old = device.entries.find(dev_path)) drop_owners(device, *old, dev_path);
    add_owners(device, entry, dev_path);
    device.entries.insert_or_assign(dev_path, std::move(entry));
    note_change(device, dev_path, false);
}

namespace {

void forget_entry(Device& device, const std::string& dev_path) {
    if (const ManifestEntry* old = device.entries.find(dev_path)) drop_owners(device, *old, dev_path);
    if (device.entries.erase(dev_path)) note_change(device, dev_path, true);
}

}  // namespace

void ManifestStore::forget(const std::string& dev_path) {
    std::lock_guard lock(mutex_);
    forget_entry(*state_, dev_path);
}

void ManifestStore::forget_copy(const std::string& dev_path, const std::string& dest) {
    std::lock_guard lock(mutex_);
    Device& device = *state_;
    ManifestEntry* entry = device.entries.find(dev_path);
    if (!entry || !copy_at(*entry, dest)) return;
    if (entry->dest == dest && entry->copies.empty()) return forget_entry(device, dev_path);
    drop_owners(device, *entry, dev_path);
    if (entry->dest == dest) {
        ManifestEntry next = std::move(entry->copies.front());
        next.copies.assign(std::make_move_iterator(entry->copies.begin() + 1),
                           std::make_move_iterator(entry->copies.end()));
        *entry = std::move(next);
    } else {
        std::erase_if(entry->copies, [&](const ManifestEntry& c) { return c.dest == dest; });
    }
    add_owners(device, *entry, dev_path);
    note_change(device, dev_path, false);
}

std::optional<ManifestEntry> ManifestStore::find(const std::string& dev_path) const {
    std::lock_guard lock(mutex_);
    const ManifestEntry* e = state_->entries.find(dev_path);
    return e ? std::optional<ManifestEntry>(*e) : std::nullopt;
}

std::size_t ManifestStore::size() const {
    std::lock_guard lock(mutex_);
    return state_->entries.size();
}

ManifestStore::Known ManifestStore::known(const std::string& dev_path, std::int64_t size, const PhoneTimes& phone,
                                          const Scope& scope) const {
    std::lock_guard lock(mutex_);
    Found found = find_copy(state_->entries.find(dev_path), size, phone, scope);
    Known out;
    out.status = found.status;
    if (found.copy) {
        out.copy = *found.copy;
        out.copy->copies.clear();  // the deciding copy alone
    }
    return out;
}

Status ManifestStore::status(const std::string& dev_path, std::int64_t size, const PhoneTimes& phone,
                             const Scope& scope) const {
    std::lock_guard lock(mutex_);
    return find_copy(state_->entries.find(dev_path), size, phone, scope).status;
}

void ManifestStore::for_each(const std::function<void(const std::string&, const ManifestEntry&)>& fn) const {
    std::lock_guard lock(mutex_);
    state_->entries.for_each(fn);
}

UpkeepCounters ManifestStore::upkeep() const {
    std::lock_guard lock(mutex_);
    UpkeepCounters out = state_->counters;
    out.background_flush_nanoseconds = state_->background_flush_nanoseconds;
    return out;
}

std::shared_ptr<ManifestStore> ManifestStores::open(const std::string& udid) {
    std::lock_guard lock(mutex_);
    auto& slot = stores_[udid];
    if (!slot) slot = std::make_shared<ManifestStore>(udid);
    return slot;
}

void ManifestStores::clear() {
    std::unordered_map<std::string, std::shared_ptr<ManifestStore>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(stores_);
    }
    // Dropped outside the mutex: a store waits for its journal flush when it goes.
}

const ManifestEntry* copy_at(const ManifestEntry& entry, const std::string& dest) {
    if (entry.dest == dest) return &entry;
    for (const auto& other : entry.copies)
        if (other.dest == dest) return &other;
    return nullptr;
}

bool describes(const ManifestEntry& entry, std::int64_t size, const PhoneTimes& now) {
    if (entry.size != size) return false;
    if (entry.phone.mtime_ns && entry.phone.mtime_ns != now.mtime_ns) return false;
    if (entry.phone.birthtime_ns && entry.phone.birthtime_ns != now.birthtime_ns) return false;
    return true;
}

Found find_copy(const ManifestEntry* entry, std::int64_t size, const PhoneTimes& phone, const Scope& scope) {
    if (!entry) return {};
    // Copies on the run's volume first, then (unless only they count) the others,
    // each group newest first.
    std::vector<const ManifestEntry*> order;
    order.reserve(1 + entry->copies.size());
    auto add = [&](bool here) {
        auto take = [&](const ManifestEntry& c) {
            if (!describes(c, size, phone)) return;
            if (scope.here.empty() ? here : (volume_or_guess(c) == scope.here) == here) order.push_back(&c);
        };
        take(*entry);
        for (const auto& other : entry->copies) take(other);
    };
    add(true);
    if (!scope.here.empty() && !scope.here_only) add(false);
    for (const ManifestEntry* c : order) {
        std::error_code ec;
        auto on_disk = fs::file_size(platform::utf8_path(c->dest), ec);  // one stat; fails for folders too
        if (!ec && on_disk == static_cast<std::uintmax_t>(size)) return {Status::verified, c};
    }
    for (const ManifestEntry* c : order)
        if (!c->volume.empty() && !platform::volume_attached(c->volume)) return {Status::offline, c};
    return {};
}

Summary ManifestStore::summary() const {
    std::lock_guard lock(mutex_);
    const EntryMap& entries = state_->entries;
    Summary out;
    std::unordered_map<std::string, std::size_t> slot;
    std::vector<std::string> counted;
    auto count_on = [&](const ManifestEntry& c) {
        const std::string volume = c.volume.empty() ? std::string("?") : c.volume;
        if (std::find(counted.begin(), counted.end(), volume) != counted.end()) return;
        counted.push_back(volume);
        auto [it, added] = slot.try_emplace(volume, out.volumes.size());
        if (added) out.volumes.emplace_back(volume, 0);
        ++out.volumes[it->second].second;
    };
    entries.for_each([&](const std::string&, const ManifestEntry& e) {
        ++out.items;
        out.bytes += e.size;
        counted.clear();
        count_on(e);
        for (const auto& other : e.copies) count_on(other);
    });
    return out;
}

std::optional<std::string> ManifestStore::owner_of(const std::string& dest) const {
    std::lock_guard lock(mutex_);
    Device& device = *state_;
    if (!device.owners_built) {
        device.owners.clear();
        device.owners_built = true;
        device.entries.for_each(
            [&](const std::string& dev_path, const ManifestEntry& e) { add_owners(device, e, dev_path); });
    }
    auto it = device.owners.find(dest);
    if (it == device.owners.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

}  // namespace velmora::manifest
