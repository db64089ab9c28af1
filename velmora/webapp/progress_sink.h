#pragma once
// The application's progress callback, the activity log (a ring in STATE plus one
// log file per process), toasts, the transfer-speed tracker and the run clock.
//
// Threading: every function is safe from any thread. State changes happen under the
// state lock; the log file is written after the lock is released, under its own
// lock, so lines never interleave and the file is opened once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmora/json_text.h"
#include "velmora/progress.h"

namespace velmora::webapp {

inline constexpr std::size_t LOG_RING_SIZE = 400;

// The figures of the run under way, counted as the engines report them. The page's
// STATE stats show them (written by write_figures only) and the run's ending reads
// them here, never back out of STATE.
//
// Threading: the progress callback bumps them under the state lock, so that they and
// STATE stats agree; any thread may read them at any time.
struct RunFigures {
    std::atomic<std::int64_t> items_done{0};
    std::atomic<std::int64_t> items_total{0};
    std::atomic<std::int64_t> found{0};        // items found to consider
    std::atomic<std::int64_t> bytes{0};        // read from the phone in this phase
    std::atomic<std::int64_t> bytes_total{0};  // there are to read in this phase
    std::atomic<Waiting> waiting{Waiting::nothing};
};
const RunFigures& run_figures();

// All figures back to zero and nothing waited for: a run's start and init_state.
// Hold the state lock.
void reset_run_figures();

// The figures back to zero, and the STATE stats record that shows them (no phase,
// nothing elapsed; `waiting` is added once a run starts). Hold the state lock.
Json fresh_run_stats();

// The figures into a STATE stats record (items_done, items_total, found, bytes,
// bytes_total), and with `waiting` what the run waits for. Hold the state lock.
void write_figures(Json& stats, bool waiting);

// The ProgressCallback of every engine. Never throws.
void report_progress(std::optional<double> pct, const std::string& message, const ProgressStats& stats);

// report_progress and the run stop flag's test, ready to hand to an engine.
ProgressCallback progress_callback();
StopPredicate run_stop_predicate();

// Appends one activity-log entry and writes its line to the log file. Control
// characters in `text` are shown escaped (escape_log_text), so no text can add lines.
void log_line(const std::string& icon, const std::string& text, std::optional<std::string> size = std::nullopt);

// `text` with line breaks, other control characters, C1 controls and the Unicode line
// and paragraph separators written as visible escapes (\n, \x1B, \u0085, \u2028).
std::string escape_log_text(const std::string& text);

// Queues one toast for the next poll.
void add_toast(const std::string& type, const std::string& msg);

// A log line's size in the unit that fits it, as every size the user reads; nullopt
// for nullopt.
std::optional<std::string> fmt_size(std::optional<std::int64_t> bytes);

// Total size of the files under `folder` in GB, unrounded; unreadable parts skipped.
double dir_size_gb(const std::filesystem::path& folder);

// "9:05:07 PM" for now.
std::string now_ts();

// Start of a run: speed tracker to zero and run start time to now.
void start_run_clock();

// Path of this process's log file once it is open.
std::optional<std::filesystem::path> log_file_path();

// Tests: a clock in seconds for the speed tracker and elapsed time (nullptr restores
// the wall clock); forgetting the open log file and the run clock.
void set_clock_for_tests(std::function<double()> clock);
void reset_progress_for_tests();

}  // namespace velmora::webapp
