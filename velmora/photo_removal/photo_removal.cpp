// delete_many: one run of the deletion channel over a names file in a temporary
// folder, its output read line by line as it arrives.
#include "velmora/photo_removal/photo_removal.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unordered_set>

#include "platform/delete_channel.h"
#include "platform/environment.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/process.h"
#include "velmora/json_text.h"
#include "velmora/white_space.h"

namespace fs = std::filesystem;

namespace velmora::photo_removal {

namespace {

// Passes no percentage, so a line from here leaves the shown one as it is. An empty callback is
// allowed, which is the default that delete_many gets when the caller passes none.
void report(const ProgressCallback& progress, const std::string& message, LogIcon icon) {
    if (progress) progress(std::nullopt, message, with_icon(icon));
}


bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The temporary folder of one batch, removed with what is in it however the call
// ends; failures to remove are ignored.
class BatchFolder {
public:
    explicit BatchFolder(const std::string& prefix) : path_(platform::make_temp_dir(prefix)) {}
    // Each call takes an error code, so none reports a failed removal by throwing; a throw from a
    // destructor while another exception is on its way out would end the program.
    ~BatchFolder() {
        std::error_code ec;
        fs::remove(path_ / "names.txt", ec);
        fs::remove(path_ / "delete.ps1", ec);
        fs::remove_all(path_, ec);
    }
    // A copy would remove the folder while the first owner still uses it.
    BatchFolder(const BatchFolder&) = delete;
    BatchFolder& operator=(const BatchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_names(const fs::path& file, const std::string& text) {
    // Binary mode keeps the CR LF pairs of names_text as they are; text mode on Windows would
    // write a second CR before each LF.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    // Closing flushes what the stream still buffers, so a full disk may show only here. The state
    // is therefore tested after the close, not just after the write.
    if (out) out.close();
    if (!out)
        throw fs::filesystem_error("cannot write the names file", file,
                                   std::make_error_code(std::errc::io_error));
}

std::string seconds_text(std::chrono::milliseconds wait) {
    // Whole seconds, rounded down: 60000 ms gives "60 seconds". A wait under one second would
    // round to 0, so 400 ms is given as "400 ms".
    auto s = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return s > 0 ? std::to_string(s) + " seconds" : std::to_string(wait.count()) + " ms";
}

}  // namespace

// Walks the text by code point: ASCII is lowered directly, the rest is decoded, mapped and encoded
// again, so the result can differ in byte length from the input. A byte that does not decode is
// copied and the walk resumes at the next one.
std::string fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
            ++i;
            continue;
        }
        unsigned cp = 0;
        std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            out += text[i++];
            continue;
        }
        encode_utf8(out, static_cast<unsigned>(platform::lower_case(cp)));
        i += len;
    }
    return out;
}

// Only the last dot counts: "IMG_0001.HEIC" gives "img_0001" and "a.b.jpg" gives "a.b". A name
// whose only dot comes first, such as ".jpg", gives an empty stem, which distinct_stems drops.
std::string file_stem(std::string_view name) {
    auto dot = name.rfind('.');
    return fold(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// Compares bytes without folding, so "IMG_1" and "img_1" both stay. The order of first appearance
// is kept.
std::vector<std::string> distinct_stems(const std::vector<std::string>& stems) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& s : stems)
        if (!s.empty() && seen.insert(s).second) out.push_back(s);
    return out;
}

std::string names_text(const std::vector<std::string>& stems) {
    std::string text;
    for (std::size_t i = 0; i < stems.size(); ++i) {
        if (i) text += "\r\n";
        text += stems[i];
    }
    return text;
}

// Output lines of the channel: made readable, then applied to the result.
namespace {

// Each byte that does not decode becomes U+FFFD, so what reaches the result and the progress
// messages is valid UTF-8. Trimming the ends also takes off the CR of a line that ended in CR LF.
std::string clean_line(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (static_cast<unsigned char>(raw[i]) < 0x80) {
            text += raw[i++];
            continue;
        }
        unsigned cp = 0;
        std::size_t len = decode_utf8(raw, i, cp);  // multi-byte sequences only
        if (len == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(raw.substr(i, len));
            i += len;
        }
    }
    std::size_t start = 0, end = text.size();
    while (start < end && is_blank(text[start])) ++start;
    while (end > start && is_blank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// The first space ends the tag and the remainder stays whole, so "FAIL IMG_0001 busy" adds
// "IMG_0001 busy" to failed, and stems may contain spaces.
void handle_line(const std::string& line, DeleteResult& result, const ProgressCallback& progress) {
    auto blank = line.find(' ');
    std::string tag = line.substr(0, blank);
    std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (tag == "SCAN") {
        // "SCAN 100APPLE 3/12" splits into album "100APPLE" and position "3/12"; without a second
        // space the position is empty and left out of the message.
        auto split = rest.find(' ');
        std::string album = rest.substr(0, split);
        std::string pos = split == std::string::npos ? std::string() : rest.substr(split + 1);
        report(progress,
               pos.empty() ? "Checking album " + album + " on the iPhone..."
                           : "Checking album " + album + " on the iPhone (" + pos + ")...",
               LogIcon::spin);
    } else if (tag == "SENT") {
        report(progress, "Deleting from iPhone: " + rest, LogIcon::trash);
    } else if (tag == "GONE") {
        result.gone.push_back(rest);
    } else if (tag == "STILL") {
        result.still.push_back(rest);
    } else if (tag == "NOTFOUND") {
        result.notfound.push_back(rest);
    } else if (tag == "FAIL") {
        result.failed.push_back(rest);
        report(progress, "    Could not delete " + rest, LogIcon::warn);
    } else if (tag == "ERROR") {
        // Only tells the user; delete_many itself records the reason in the result.
        report(progress, "PTP delete unavailable (" + rest + ")", LogIcon::warn);
    }
    // TARGETS, DONE and anything else (stray error text) change nothing.
}

// Shared by delete_many, which names its folders with it, and remove_stale_batch_folders, which
// finds them by it; the two must agree.
const char* const BATCH_PREFIX = "velmora_ptp_";

// "crashed (signal 11)", "ended with exit status 3": how a channel that did not
// finish its work ended.
std::string ending_text(int code) {
    if (code < 0) return "crashed (signal " + std::to_string(-code) + ")";
    return "ended with exit status " + std::to_string(code);
}

}  // namespace

bool stem_fits_names_file(std::string_view stem) {
    if (stem.empty()) return false;
    unsigned last = 0;
    for (std::size_t i = 0; i < stem.size();) {
        // Starts as the raw byte, which for ASCII already is the code point; longer sequences
        // overwrite it. Testing code points rather than bytes is what catches U+0085, which takes
        // two bytes in UTF-8.
        unsigned cp = static_cast<unsigned char>(stem[i]);
        std::size_t len = cp < 0x80 ? 1 : decode_utf8(stem, i, cp);
        if (len == 0) return false;
        // C0 and C1 controls, DEL, and the Unicode line and paragraph separators.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
        if (i == 0 && is_unicode_white_space(cp)) return false;
        last = cp;
        i += len;
    }
    // Inner spaces pass: "IMG 0001" fits, "IMG_0001 " does not.
    return !is_unicode_white_space(last);
}

void remove_stale_batch_folders() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return;
    for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(BATCH_PREFIX, 0) != 0) continue;
        // "velmora_ptp_<pid>_XXXXXX": the folder of a batch whose process is gone.
        std::string_view rest = std::string_view(name).substr(std::strlen(BATCH_PREFIX));
        std::int64_t pid = 0;
        auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // The digits must be followed by an underscore: "4242_ab" gives process 4242. When digits
        // run to the end of the name, `end` points at the terminating NUL of `name`, so reading it
        // is valid and the entry is skipped.
        if (err != std::errc() || end == rest.data() || *end != '_') continue;
        // This process may have a batch running, so its own folders stay. A number since taken
        // over by another process also keeps its folder until a later call.
        if (pid == platform::current_process_id() || platform::process_exists(pid)) continue;
        std::error_code symlink_ec;
        if (!fs::is_directory(fs::symlink_status(it->path(), symlink_ec))) continue;  // never through a link
        // Kept apart from the loop's `ec`, which would end the scan when one folder cannot be
        // removed.
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
    }
}

DeleteResult delete_many(const std::vector<std::string>& stems, const ProgressCallback& progress,
                         const StopPredicate& should_stop, const DeleteOptions& options) {
    DeleteResult result;
    std::vector<std::string> wanted = distinct_stems(stems);
    // No folder is made and no channel started; the result keeps its default end, finished.
    if (wanted.empty()) return result;

    // The process number in the name lets remove_stale_batch_folders tell a live batch from an
    // abandoned one.
    BatchFolder folder(BATCH_PREFIX + std::to_string(platform::current_process_id()) + "_");
    fs::path names = folder.path() / "names.txt";
    write_names(names, names_text(wanted));
    std::vector<std::string> argv;
    // A variable set to an empty string counts as unset.
    const std::string override_program = platform::environment(CHANNEL_ENV).value_or("");
    if (!override_program.empty()) argv = {override_program, names.string()};
    else argv = platform::delete_channel_command(folder.path(), names);

    platform::ProcessOptions how;
    how.output = platform::Stdio::pipe;
    how.new_session = true;  // one process group: a kill ends whatever it started too
    how.environment = {{UDID_ENV, options.udid}};
    // Declared after the folder: ends before it is removed.
    std::unique_ptr<platform::ChildProcess> channel = platform::ChildProcess::start(argv, how);
    bool done_line = false;
    try {
        using Clock = std::chrono::steady_clock;
        auto last_heard = Clock::now();
        std::string raw;
        while (true) {
            if (should_stop && should_stop()) {
                channel->kill();
                result.end = ChannelEnd::stopped;
                break;
            }
            // Waits at most STOP_POLL, so the stop test above gets its turn even while the channel
            // is quiet.
            platform::LineRead got = channel->read_line_for(raw, STOP_POLL);
            if (got == platform::LineRead::end) break;
            if (got == platform::LineRead::timeout) {
                if (Clock::now() - last_heard >= options.silence) {
                    channel->kill();
                    result.end = ChannelEnd::silent;
                    break;
                }
                continue;
            }
            // Set before blank lines are skipped, so they too count as a sign of life.
            last_heard = Clock::now();
            std::string line = clean_line(raw);
            if (line.empty()) continue;
            if (line == "DONE") done_line = true;
            // The first ERROR line wins. "ERROR no-device" leaves "no-device", a bare "ERROR"
            // leaves "unknown"; reading goes on either way.
            if (line.rfind("ERROR", 0) == 0 && result.error.empty())
                result.error = line.size() > 6 ? line.substr(6) : "unknown";
            handle_line(line, result, progress);
        }
        // Still finished means the output ended by itself; a stopped or silent channel keeps that
        // end and its exit status is not looked at.
        if (result.end == ChannelEnd::finished) {
            // Closed output does not mean the process has exited, so the wait is bounded. Running
            // out of time throws to the handler below, which turns it into a failed end.
            auto status = channel->wait_for(options.exit_wait);
            if (!status)
                throw Failure(FailureSource::helper, FailureKind::timeout, "the deletion channel did not exit within " +
                                                    seconds_text(options.exit_wait));
            int code = channel->wait();  // the exit code, or minus the signal
            // From most to least telling: a channel that wrote "ERROR no-device" and exited with 3
            // is reported by its reason, not its status. Status 0 without a DONE line still counts
            // as failed.
            if (!result.error.empty()) {
                result.end = ChannelEnd::failed;
                result.trouble = "reported ERROR " + result.error;
            } else if (code != 0) {
                result.end = ChannelEnd::failed;
                result.trouble = ending_text(code);
            } else if (!done_line) {
                result.end = ChannelEnd::failed;
                result.trouble = "ended before it said it was done";
            }
        }
    } catch (const std::exception& e) {
        if (progress)
            progress(std::nullopt,
                     "Freeing up the iPhone stopped early (" + std::string(e.what()) +
                         ") - the items it did not delete stay on the iPhone; the next backup tries again.",
                     with_icon(LogIcon::warn));
        // An end already decided stands; the stems gathered before the exception stay in the
        // result.
        if (result.end == ChannelEnd::finished) {
            result.end = ChannelEnd::failed;
            result.trouble = e.what();
        }
    }
    // Also ends a channel left running by an exception, such as one that outlived the exit wait.
    channel->kill();
    return result;
}

}  // namespace velmora::photo_removal
