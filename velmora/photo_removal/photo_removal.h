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

namespace velmora::photo_removal {

// Names a program started instead of the platform's channel, with the names file's
// path as its last argument; it speaks the same protocol (tests and tools).
inline constexpr const char* CHANNEL_ENV = "VELMORA_DELETE_CHANNEL";

// Every channel is started with this variable set to the UDID of the run's phone;
// it acts on that phone only.
inline constexpr const char* UDID_ENV = "VELMORA_DELETE_UDID";

// How a batch's channel ended.
enum class ChannelEnd {
    finished,  // exited with status 0 after its DONE line
    stopped,   // the stop test turned true: its process group was killed
    silent,    // it wrote nothing for DeleteOptions::silence: killed
    failed,    // anything else: an ERROR line, a crash, an exit status, no DONE
};

// What one batch did, in the order of the channel's output lines. The stems are
// the channel's answers as it wrote them; which of them were ever asked for is the
// caller's to check.
struct DeleteResult {
    std::vector<std::string> gone;      // stems it says are removed
    std::vector<std::string> still;     // stems still present after the delete
    std::vector<std::string> notfound;  // stems never deleted
    std::vector<std::string> failed;    // per failed attempt: "{item} {reason}"
    ChannelEnd end = ChannelEnd::finished;
    // For `failed`: what went wrong, in words for the user ("ended with exit status
    // 3", "crashed (signal 11)", "reported ERROR no-device"); empty otherwise.
    std::string trouble;
    std::string error;  // the reason of an ERROR line ("no-device", ...), if any
};

struct DeleteOptions {
    // How long to wait for the channel to exit once its output has ended.
    std::chrono::milliseconds exit_wait{60000};
    // A channel that writes nothing for this long has hung: it is ended.
    std::chrono::milliseconds silence{std::chrono::minutes(10)};
    // Set in the channel's environment as UDID_ENV.
    std::string udid;
};

// Deletes the items of `stems` (duplicates and empty stems dropped) and returns
// what the channel reported and how it ended. Never fails for anything after the
// channel started (that is reported as "Freeing up the iPhone stopped early ..."
// and the result keeps what arrived); a failure to write the temporary files or to start the channel
// propagates. The stop test is read at least every STOP_POLL: when it turns true,
// the channel's whole process group is killed and nothing more is read.
DeleteResult delete_many(const std::vector<std::string>& stems, const ProgressCallback& progress = {},
                         const StopPredicate& should_stop = {}, const DeleteOptions& options = {});
inline constexpr std::chrono::milliseconds STOP_POLL{250};

// A stem the names file's line protocol carries exactly: not empty, valid UTF-8,
// no control character (line breaks included) and no white space at either end,
// which a reader of lines might drop. Any other stem could be read as another
// photo's name.
bool stem_fits_names_file(std::string_view stem);

// Removes the temporary folders that batches of a process that died left behind.
void remove_stale_batch_folders();

// Shared with the Linux channel's helper program.

// The names file's text: one stem per line, CRLF between lines, none after the last.
std::string names_text(const std::vector<std::string>& stems);
// The stems to send: empty ones dropped, duplicates after the first dropped.
std::vector<std::string> distinct_stems(const std::vector<std::string>& stems);

// A stem compared as the phone's library compares names: UTF-8 lower-cased by the
// simple Unicode mapping (invalid bytes kept as they are).
std::string fold(std::string_view text);
// The folded stem of a file name: the name without its last extension, folded.
std::string file_stem(std::string_view name);

}  // namespace velmora::photo_removal
