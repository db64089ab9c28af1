#pragma once
// The contract between the engines and the application: one progress callback and
// one stop test. Engines call the callback after every chunk and every item, so it
// must stay cheap; the application's implementation is webapp's `report_progress`.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// The icon of an activity-log line, chosen by whoever reports the line.
enum class LogIcon : std::uint8_t { info, phase, spin, copy, done, warn, trash };

// What an engine waits for the user to do; the page and the desktop notices read it.
enum class Waiting : std::uint8_t {
    nothing,       // working
    unlock,        // the phone is locked: unlock it
    plug_back_in,  // the phone went away: plug it back in
};

// Optional named statistics of a report; absent fields leave STATE as it is.
struct ProgressStats {
    std::optional<std::int64_t> items_done;
    std::optional<std::int64_t> items_total;
    std::optional<std::int64_t> found;
    std::optional<std::int64_t> bytes_done;
    std::optional<std::int64_t> bytes_total;  // bytes there are to do in this phase (the page's time left)
    std::optional<std::int64_t> size;         // size shown on this message's log line
    LogIcon icon = LogIcon::info;             // of this message's log line
    // A report with a message sets the wait either way, so the first report after
    // the wait ends it.
    Waiting waiting = Waiting::nothing;
    // The message changes the status line only: no activity-log line (a wait's
    // running count of seconds, said once in the log).
    bool status_only = false;
};

// pct: a percentage or nullopt to keep the current one. message: empty = no status
// change and no log line. Never throws towards the engine; callable from any thread.
using ProgressCallback =
    std::function<void(std::optional<double> pct, const std::string& message, const ProgressStats& stats)>;

// True once the user asked the current work to stop.
using StopPredicate = std::function<bool()>;

inline ProgressStats with_icon(LogIcon icon) {
    ProgressStats s;
    s.icon = icon;
    return s;
}

inline ProgressStats waiting_for(Waiting what, bool status_only) {
    ProgressStats s = with_icon(LogIcon::warn);
    s.waiting = what;
    s.status_only = status_only;
    return s;
}

// The icon's name on the page ("copy").
inline const char* icon_name(LogIcon icon) {
    switch (icon) {
        case LogIcon::info: return "info";
        case LogIcon::phase: return "phase";
        case LogIcon::spin: return "spin";
        case LogIcon::copy: return "copy";
        case LogIcon::done: return "done";
        case LogIcon::warn: return "warn";
        case LogIcon::trash: return "trash";
    }
    return "info";
}

// The wait's name in STATE stats.waiting ("locked", "unplugged"); nullptr while working.
inline const char* waiting_name(Waiting waiting) {
    switch (waiting) {
        case Waiting::nothing: return nullptr;
        case Waiting::unlock: return "locked";
        case Waiting::plug_back_in: return "unplugged";
    }
    return nullptr;
}

}  // namespace velmora
