#pragma once
// The manifest's journal: the changes made since the manifest file was last written
// whole, appended in batches beside it, so that putting a batch on record costs the
// batch and not the whole file. Only the manifest unit uses it.
//
// File: records, one after another. Each record is self-delimiting and checksummed:
//   "VMJ1", the payload's length (16 hex digits), its XXH3-128 (32 hex digits), the payload.
// The first record is the header: whose manifest the journal extends (the UDID) and
// which manifest file (the fingerprint of its bytes). Every later record is one batch
// of changes. A record that is cut short or does not match its checksum ends the
// journal: a crash can tear only the last one, and nothing after it is trusted.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/manifest.h"

namespace velmora::manifest::journal {

// Stands for "no manifest file" where a fingerprint is expected.
inline const std::string NO_MANIFEST = "absent";

// The fingerprint of a manifest file's bytes (never NO_MANIFEST, never empty).
std::string fingerprint(std::string_view manifest_text);

struct Header {
    std::string udid;  // exactly as the manifest's "udid" member
    std::string base;  // fingerprint of the manifest file the changes apply to
};

struct Change {
    std::string dev_path;
    std::optional<ManifestEntry> entry;  // none: the entry was dropped
};

std::string header_record(const Header& header);

// One batch of changes, built up and then framed as one record.
class Batch {
public:
    void put(const std::string& dev_path, const ManifestEntry& entry);
    void drop(const std::string& dev_path);
    bool empty() const { return payload_.empty(); }
    std::string record() const;

private:
    std::string payload_;
};

struct Contents {
    std::optional<Header> header;    // none: the first record is not intact
    std::vector<Change> changes;     // of the intact batches after it, in order
    std::uint64_t intact_bytes = 0;  // length of the intact records; whatever follows is torn
};

Contents read(std::string_view text);

// Flushes a journal file to the disk on a thread of its own while its writer goes on:
// one flush covers every append made before it began, so appends never wait for the
// disk and each is flushed within about two flushes' time. Its calls are thread-safe;
// the thread touches nothing but the file (and its folder after `made_anew`).
class Flusher {
public:
    // The time spent flushing is added to `clock`.
    Flusher(std::filesystem::path file, std::atomic<std::int64_t>& clock) : file_(std::move(file)), clock_(clock) {}
    ~Flusher();  // waits for the flush under way
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Bytes were appended (to a file made anew: its folder is flushed too).
    void appended(bool made_anew);
    // Waits until everything appended so far is flushed: "" or why a flush failed
    // since the last failure was taken.
    std::string wait();
    // Why a flush failed since the last failure was taken, without waiting; "" if none.
    std::string take_failure();
    // Removes `file` on the flushing thread: freeing a large file's blocks can take
    // long (file systems that discard them at once).
    void remove_later(std::filesystem::path file);

private:
    void start(std::unique_lock<std::mutex>& lock);
    void run();

    std::filesystem::path file_;
    std::mutex m_;
    std::condition_variable done_;
    std::uint64_t wanted_ = 0, flushed_ = 0;
    std::vector<std::filesystem::path> to_remove_;
    bool folder_wanted_ = false, running_ = false;
    std::string failure_;
    std::atomic<std::int64_t>& clock_;
    std::future<void> thread_;
};

}  // namespace velmora::manifest::journal
