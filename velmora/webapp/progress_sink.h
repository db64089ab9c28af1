#pragma once
// The application's progress callback, the activity log (a ring in STATE plus one
// log file per process), toasts, the transfer-speed tracker and the run clock.
//
// Threading: every function is safe from any thread. State changes happen under the
// state lock; the log file is written after the lock is released, under its own
// lock, so lines never interleave and the file is opened once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmora/progress.h"

namespace velmora::webapp {

inline constexpr std::size_t LOG_RING_SIZE = 400;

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

// The icon kind for a message without an explicit kind.
std::string infer_icon(const std::string& message);

// Start of a run: speed tracker to zero and run start time to now.
void start_run_clock();

// Path of this process's log file once it is open.
std::optional<std::filesystem::path> log_file_path();

// Tests: a clock in seconds for the speed tracker and elapsed time (nullptr restores
// the wall clock); forgetting the open log file and the run clock.
void set_clock_for_tests(std::function<double()> clock);
void reset_progress_for_tests();

}  // namespace velmora::webapp
