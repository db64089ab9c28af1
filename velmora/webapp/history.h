#pragma once
// The history of backup runs: one row per run end, kept in a small SQLite database
// in the data folder, read back by the page newest first.
//
// Threading: safe from any thread; calls are serialised by the unit's own lock,
// which is never held while the state lock is taken (callers hold neither).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/json_text.h"

namespace velmora::webapp {

// How many runs the page is shown.
inline constexpr std::int64_t HISTORY_SHOWN = 200;

// One run, as it ended.
struct RunRecord {
    std::int64_t started = 0;  // seconds since the epoch
    std::int64_t ended = 0;
    std::string phone;   // the phone's name; empty when the run had none
    std::string udid;
    std::string mode;    // "photos", "messages" or "both"
    std::string engine;  // "usb" or "icloud": where the photos came from
    std::int64_t trial = 0;  // the newest N items only; 0 for a full run
    std::optional<std::int64_t> items;     // new photos and videos; none when not known
    std::optional<std::int64_t> bytes;     // their size
    std::optional<std::int64_t> messages;  // messages exported
    std::string outcome;  // "success", "incomplete", "disk_full", "stopped", "failed"
    std::string text;     // the ending in the user's words
    std::string done;     // what was saved ("60 new photos and videos, 215 MB")
};

// <data folder>/history.sqlite3
std::filesystem::path history_file();

// Adds one run in its own transaction. A file that cannot be opened as a history
// (damaged, not a database, not a file) is moved aside and a new one started.
// Returns an empty string on success, else why the run could not be recorded.
// Never throws.
std::string record_run(const RunRecord& run);

// The run under way, kept on disk from its start to its end: a run that the
// process did not live to end (the window closed, a crash, the power) is still told
// at the next start. One file, <data folder>/run-under-way.json, for the one run.

std::filesystem::path run_mark_file();

// Writes `run` (its start: when, phone, mode, engine, trial) as the run under way.
// Returns an empty string on success, else why not. Never throws.
std::string mark_run_under_way(const RunRecord& run);

// The run ended and its row is in the history: the mark goes. Never throws.
void clear_run_mark();

// The mark a run left behind when it did not end: its start as written, checked
// field by field (the file is as untrusted as any). nullopt when there is none; a
// mark that cannot be read gives a record with only what could be read (at least
// `started`, 0 when unknown). Never throws.
std::optional<RunRecord> leftover_run_mark();

// The newest `limit` runs, newest first, as the page shows them: "started",
// "ended", "when" ("May 18, 2024 - 10:42 AM", local time of the start),
// "duration" (seconds), "phone", "mode", "engine", "trial", "items", "bytes",
// "messages" (the last three null when not known), "outcome", "text", "done".
// An empty list when there is no history or it cannot be read. Never throws.
Json recent_runs(std::int64_t limit = HISTORY_SHOWN);

}  // namespace velmora::webapp
