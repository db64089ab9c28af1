#pragma once
// Copying one phone file to the PC: the temporary file beside the copy path, the
// read of exactly the scanned size, the proof of an existing PC file's content.
// Internal to the photo engine; runs on the caller's thread (plus the read-ahead
// helper thread that copy_to_part starts and joins).
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/device/device_services.h"
#include "platform/files.h"
#include "velmora/backend/backend.h"

namespace velmora::backend::detail {

// The read-ahead's chunk buffers, kept across files so a run allocates them once.
using ChunkBuffers = std::array<std::vector<char>, 3>;

// A temporary file made for one copy: its path and the open file.
struct PartFile {
    std::filesystem::path path;
    std::unique_ptr<platform::NewFile> file;
};

// Makes the temporary file for a copy at `out`: "<name>.part" beside it, or a short
// "~velmora-N.part" when that name is too long for the file system or `reserved`
// (a phone file's copy lives or may live there). What stands at a usable name is
// removed first (a stale temporary file, a planted link: never written through);
// the file is then created anew, refusing anything that appears meanwhile.
PartFile open_part(const std::filesystem::path& out, const std::function<bool(const std::filesystem::path&)>& reserved);

// Reads exactly `item.size` bytes of the phone file into `part` and closes both
// files. Any failure throws: a read error, a phone file that ends early, a failed
// close of the phone file (how a lost link shows after a read that seemed whole),
// a failed write or close on the PC. `on_chunk` is called after each chunk written
// with its byte count. Throws BackupCancelled when the stop test turns true.
// Returns the content hash (velmora/content_hash.h) of the bytes received.
std::string copy_to_part(device::AfcClient& afc, const ScannedFile& item, PartFile& part, ChunkBuffers& buffers,
                         const StopPredicate& should_stop, const std::function<void(std::size_t)>& on_chunk);

// Whether the PC file holds exactly the phone file's `item.size` bytes: `unknown`
// when either could not be read whole (a lost link, a locked phone, a PC error).
enum class Match { same, different, unknown };
Match compare_content(device::AfcClient& afc, const ScannedFile& item, const std::filesystem::path& pc_path,
                      ChunkBuffers& buffers, const StopPredicate& should_stop);

// True when compare_content finds the same bytes: an unproven file is never taken
// as this item's copy.
bool same_content(device::AfcClient& afc, const ScannedFile& item, const std::filesystem::path& pc_path,
                  ChunkBuffers& buffers, const StopPredicate& should_stop);

// Whether the phone's answer `now` describes the file as the scan did: the same
// size and times.
inline bool as_scanned(const device::FileStat& now, const ScannedFile& item) {
    return now.st_size == item.size && manifest::PhoneTimes{now.st_mtime_ns, now.st_birthtime_ns} == item.times;
}

// Longest file name (in bytes) the destination file systems take.
inline constexpr std::size_t NAME_MAX_BYTES = 255;

// `stem` cut at a UTF-8 character boundary so that stem + tail fits NAME_MAX_BYTES.
std::string fit_name(const std::string& stem, const std::string& tail);

}  // namespace velmora::backend::detail
