/*
 * Receives the engines' progress reports and turns them into what the user sees: percentage,
 * status and stats in STATE, the activity log and its file, and toasts. A report's figures go into
 * the RunFigures atomics first and are copied from there into STATE stats; its message then passes
 * through log_line. The state lock guards STATE, the speed tracker and the run start, while the
 * log file and the test clock have mutexes of their own. start_run_clock belongs at the start of a
 * run, or elapsed time and speed would still be measured from before it.
 */
#include "velmora/webapp/progress_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/stream.h"
#include "velmora/common.h"
#include "velmora/format.h"
#include "velmora/webapp/state.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace velmora::webapp {

namespace {

constexpr double MB = 1048576.0;
constexpr double GB = 1073741824.0;

// Guarded by the state lock.
struct Tracker {
    // Time of the last accepted sample in seconds; 0.0 means none yet, so the next byte count only
    // sets the baseline.
    double t = 0.0;
    std::int64_t bytes = 0;
    // Smoothed speed in MB per second; 0.0 means no average yet.
    double ema = 0.0;
};
Tracker tracker;
// Stays 0.0 until a run starts, and elapsed time is shown as 0 until then.
double run_start = 0.0;

RunFigures& figures() {
    static RunFigures f;
    return f;
}

std::mutex clock_mutex;
std::function<double()> test_clock;

double now_seconds() {
    {
        std::lock_guard lock(clock_mutex);
        // Called with clock_mutex held, so a test clock must not call set_clock_for_tests.
        if (test_clock) return test_clock();
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The log file: opened once per process under its own lock, which also keeps lines
// from different threads whole. A failed open is tried again on the next line.
struct LogFile {
    std::mutex mutex;
    std::FILE* file = nullptr;
    fs::path path;
};
LogFile& log_file() {
    static LogFile f;
    return f;
}

void write_log_line(const std::string& text) {
    LogFile& lf = log_file();
    std::lock_guard lock(lf.mutex);
    // One time serves both the file name and the line's stamp. The name is fixed by the line that
    // opens the file, so a process running past midnight keeps writing to the same file.
    std::tm now = format::local_tm(std::time(nullptr));
    if (!lf.file) {
        try {
            fs::path dir = common::log_dir();
            fs::create_directories(dir);
            fs::path path = dir / platform::utf8_path("velmora-" + format::file_stamp(now) + ".log");
            // Open for the rest of the process.
            std::FILE* f = platform::open_stream(path, platform::StreamMode::append).release();
            if (!f) return;
            lf.file = f;
            lf.path = path;
        } catch (const std::exception&) {
            return;
        }
    }
    std::string line = "[" + format::clock24(now) + "] " + text + "\r\n";
    std::fwrite(line.data(), 1, line.size(), lf.file);
    // Hands each line to the system at once, so it is not lost in the buffer if the process ends
    // abruptly.
    std::fflush(lf.file);
}

}  // namespace

const RunFigures& run_figures() { return figures(); }

// Field by field, because a struct of atomics cannot be assigned as a whole. A new figure has to
// be added here and in write_figures, or it would carry over from run to run or stay out of STATE.
void reset_run_figures() {
    RunFigures& f = figures();
    f.items_done = 0;
    f.items_total = 0;
    f.found = 0;
    f.bytes = 0;
    f.bytes_total = 0;
    f.waiting = Waiting::nothing;
}

Json fresh_run_stats() {
    reset_run_figures();
    Json stats = Json::object();
    // Works only after the reset above, since it copies whatever the figures hold.
    write_figures(stats, false);
    stats["phase"] = nullptr;
    stats["elapsed"] = 0;
    stats["speed_mbps"] = 0.0;
    return stats;
}

void write_figures(Json& stats, bool waiting) {
    const RunFigures& f = figures();
    stats["items_done"] = f.items_done.load();
    stats["items_total"] = f.items_total.load();
    stats["found"] = f.found.load();
    stats["bytes"] = f.bytes.load();
    stats["bytes_total"] = f.bytes_total.load();
    // Leaves an existing "waiting" entry in STATE as it is.
    if (!waiting) return;
    const char* name = waiting_name(f.waiting.load());
    stats["waiting"] = name ? Json(name) : Json(nullptr);
}

std::string escape_log_text(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += std::string("\\x") + hex[c >> 4] + hex[c & 0xF];
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (NEL among them) break lines in some viewers.
            auto n = static_cast<unsigned char>(text[++i]);
            out += std::string("\\u00") + hex[n >> 4] + hex[n & 0xF];
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";  // line and paragraph separators
            // Together with the loop's own step this passes all three bytes of the character.
            i += 2;
        } else {
            // Other bytes pass unchanged, so ordinary UTF-8 text stays readable.
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Updates STATE in one hold of the lock, so a poll sees percentage, status and stats of the same
// report, and logs the message afterwards. Absent values keep what the previous report set.
void report_progress(std::optional<double> pct, const std::string& message, const ProgressStats& stats) {
    try {
        double now = now_seconds();
        {
            std::lock_guard lock(state_lock());
            Json& s = app_state();
            // A report without a percentage leaves the bar where it is; 104 would be shown as 100.
            if (pct) s["pct"] = std::clamp(*pct, 0.0, 100.0);
            if (!message.empty()) s["status"] = message;
            Json& st = s["stats"];
            RunFigures& f = figures();
            // A report with a message says whether the engine waits for the user.
            if (!message.empty()) f.waiting = stats.waiting;
            if (stats.items_done) f.items_done = *stats.items_done;
            if (stats.items_total) f.items_total = *stats.items_total;
            if (stats.found) f.found = *stats.found;
            if (stats.bytes_done) f.bytes = *stats.bytes_done;
            if (stats.bytes_total) f.bytes_total = *stats.bytes_total;
            write_figures(st, !message.empty());
            if (!message.empty() && stats.waiting != Waiting::nothing) {
                // While the engine waits for the user nothing moves: no rate, and the
                // next one is measured afresh rather than averaged over the wait.
                tracker = Tracker{};
                st["speed_mbps"] = 0.0;
            }
            // The wall clock can be set back during a run, hence the floor at zero; the cast drops
            // fractions, so 59.9 seconds show as 59.
            st["elapsed"] = run_start > 0.0 ? static_cast<std::int64_t>(std::max(0.0, now - run_start)) : 0;
            if (stats.bytes_done) {
                std::int64_t done = *stats.bytes_done;
                if (tracker.t == 0.0) {
                    tracker.t = now;
                    tracker.bytes = done;
                } else {
                    double dt = now - tracker.t;
                    std::int64_t db = done - tracker.bytes;
                    // A sample that comes too soon leaves the baseline alone, so its bytes count
                    // in the next one: reports at 0.2 and 0.5 s give one rate over the full 0.5 s.
                    // A falling count gives no sample, which keeps the rate from going negative.
                    if (dt > 0.4 && db >= 0) {
                        double inst = static_cast<double>(db) / dt / MB;
                        // The first sample is taken whole, so the speed does not creep up from
                        // zero. Later ones are smoothed: with an average of 10 and 10 MB read in 2
                        // s, the new value is 0.7 * 10 + 0.3 * 5 = 8.5.
                        tracker.ema = tracker.ema == 0.0 ? inst : 0.7 * tracker.ema + 0.3 * inst;
                        tracker.t = now;
                        tracker.bytes = done;
                    }
                }
                st["speed_mbps"] = format::round_to(tracker.ema, 1);
            }
        }
        // A status_only report changes the status text above but leaves no entry in the log.
        if (!message.empty() && !stats.status_only) {
            log_line(icon_name(stats.icon), message, stats.size ? fmt_size(*stats.size) : std::nullopt);
        }
    } catch (...) {
        // Never towards the engine: a report is not worth a failed backup.
    }
}

ProgressCallback progress_callback() { return &report_progress; }

// The flag is read on each call, not captured, so a stop set after the engine got the predicate is
// still seen.
StopPredicate run_stop_predicate() {
    return [] { return run_stop().is_set(); };
}

void log_line(const std::string& icon, const std::string& raw_text, std::optional<std::string> size) {
    // Texts carry names from the phone: one entry is one line, whatever they hold.
    const std::string text = escape_log_text(raw_text);
    std::string ts = now_ts();
    {
        std::lock_guard lock(state_lock());
        Json& s = app_state();
        // Number and append share one hold of the lock, so the order in the ring is the order of
        // the numbers. Trimming the ring does not touch the counter.
        std::int64_t seq = s["log_seq"].get<std::int64_t>() + 1;
        s["log_seq"] = seq;
        Json entry = Json::object();
        entry["seq"] = seq;
        entry["icon"] = icon;
        entry["text"] = text;
        entry["ts"] = ts;
        entry["size"] = size ? Json(*size) : Json();
        Json& ring = s["log"];
        ring.push_back(std::move(entry));
        // Drops the oldest entries: the 401st push removes one and leaves 400.
        if (ring.size() > LOG_RING_SIZE) ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() - LOG_RING_SIZE));
    }
    try {
        // Runs without the state lock, so a slow disk does not hold up polls. Two threads logging
        // at once may therefore reach the file in another order than the ring.
        write_log_line(text);
    } catch (...) {
        // The entry stays in the ring.
    }
}

void add_toast(const std::string& type, const std::string& msg) {
    std::lock_guard lock(state_lock());
    app_state()["toasts"].push_back({{"type", type}, {"msg", msg}});
}

std::optional<std::string> fmt_size(std::optional<std::int64_t> bytes) {
    if (!bytes) return std::nullopt;
    return format::size_text(*bytes);
}

double dir_size_gb(const fs::path& folder) {
    // Folder by folder, so that an entry or folder that cannot be read is skipped and
    // the walk goes on with the rest (a recursive iterator ends at its first error).
    std::uintmax_t total = 0;
    std::vector<fs::path> folders{folder};
    while (!folders.empty()) {
        fs::path current = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        // A folder that cannot be opened sets `ec`, and the loop below is skipped. An error while
        // stepping ends this folder only.
        fs::directory_iterator it(current, ec);
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            // Does not follow symbolic links: a link is neither folder nor regular file here, so
            // it is not counted, and a link back to a parent cannot make the walk endless.
            auto status = it->symlink_status(fec);
            if (fec) continue;
            if (fs::is_directory(status)) {
                folders.push_back(it->path());
            } else if (fs::is_regular_file(status)) {
                auto size = it->file_size(fec);
                if (!fec) total += size;
            }
        }
    }
    // GB here is 1024 * 1024 * 1024 bytes: 1610612736 bytes give 1.5.
    return static_cast<double>(total) / GB;
}

std::string now_ts() { return format::clock12(format::local_tm(std::time(nullptr))); }

void start_run_clock() {
    // Read before the state lock is taken, so that the clock's mutex and the state lock are not
    // held together.
    double now = now_seconds();
    std::lock_guard lock(state_lock());
    // Without this the first rate of a run would be averaged with the last run's speed and span
    // the pause between them.
    tracker = Tracker{};
    run_start = now;
}

std::optional<fs::path> log_file_path() {
    LogFile& lf = log_file();
    std::lock_guard lock(lf.mutex);
    // Nothing is open until the first line has been written, or while opening keeps failing.
    if (!lf.file) return std::nullopt;
    return lf.path;
}

void set_clock_for_tests(std::function<double()> clock) {
    std::lock_guard lock(clock_mutex);
    test_clock = std::move(clock);
}

void reset_progress_for_tests() {
    {
        LogFile& lf = log_file();
        std::lock_guard lock(lf.mutex);
        if (lf.file) std::fclose(lf.file);
        // Makes the next log line open a file again, and keeps the closed stream from being used.
        // The two locks are taken one after the other, and a clock set for tests stays in place.
        lf.file = nullptr;
        lf.path.clear();
    }
    std::lock_guard lock(state_lock());
    tracker = Tracker{};
    run_start = 0.0;
    reset_run_figures();
}

}  // namespace velmora::webapp
