#pragma once
// Removal of photo-library items from the phone through the platform's deletion
// channel (platform/delete_channel.h), by stem. One channel process per batch.
//
// Threading: delete_many runs to completion on the calling thread (the backup run
// thread) and calls the progress callback on that thread only.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/progress.h"

namespace velmora::ptp {

// Names a program started instead of the platform's channel, with the names file's
// path as its last argument; it speaks the same protocol (tests and tools).
inline constexpr const char* CHANNEL_ENV = "VELMORA_DELETE_CHANNEL";

// What one batch did, in the order of the channel's output lines.
struct DeleteResult {
    std::vector<std::string> gone;      // stems confirmed removed
    std::vector<std::string> still;     // stems still present after the delete
    std::vector<std::string> notfound;  // stems never deleted
    std::vector<std::string> failed;    // per failed attempt: "{item} {reason}"
};

struct DeleteOptions {
    // How long to wait for the channel to exit once its output has ended.
    std::chrono::milliseconds exit_wait{60000};
};

// Deletes the items of `stems` (duplicates and empty stems dropped) and returns
// what the channel reported. Never fails for anything after the channel started
// (that is reported as "PTP delete error: ..." and the result keeps what arrived);
// a failure to write the temporary files or to start the channel propagates.
// A true stop test kills the channel at its next output line.
DeleteResult delete_many(const std::vector<std::string>& stems, const ProgressCallback& progress = {},
                         const StopPredicate& should_stop = {}, const DeleteOptions& options = {});

// Internal operations, public for tests and the Linux channel.

// The names file's text: one stem per line, CRLF between lines, none after the last.
std::string _names_text(const std::vector<std::string>& stems);
// The stems to send: empty ones dropped, duplicates after the first dropped.
std::vector<std::string> _distinct_stems(const std::vector<std::string>& stems);
// Applies one output line (already trimmed, not empty) to the result and reports it.
void _handle_line(const std::string& line, DeleteResult& result, const ProgressCallback& progress);
// The output line as text: invalid UTF-8 replaced by U+FFFD, blanks trimmed at
// both ends (a CR left by Windows line breaks included).
std::string _clean_line(std::string_view raw);

// A stem compared as the phone's library compares names: UTF-8 lower-cased by the
// simple Unicode mapping (invalid bytes kept as they are).
std::string fold(std::string_view text);
// The folded stem of a file name: the name without its last extension, folded.
std::string file_stem(std::string_view name);

}  // namespace velmora::ptp
