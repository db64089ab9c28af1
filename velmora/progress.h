#pragma once
// The contract between the engines and the application: one progress callback and
// one stop test. Engines call the callback after every chunk and every item, so it
// must stay cheap; the application's implementation is webapp's `report_progress`.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// Optional named statistics of a report; absent fields leave STATE as it is.
struct ProgressStats {
    std::optional<std::int64_t> items_done;
    std::optional<std::int64_t> items_total;
    std::optional<std::int64_t> found;
    std::optional<std::int64_t> bytes_done;
    std::optional<std::int64_t> bytes_total;  // bytes there are to do in this phase (the page's time left)
    std::optional<std::int64_t> size;         // size shown on this message's log line
    std::string kind;                         // icon kind overriding the inference; empty = infer
    // What the engine is waiting for the user to do ("locked": unlock the phone,
    // "unplugged": plug it back in); empty when it is working. A report with a message
    // sets it either way, so the first report after the wait ends it.
    std::string waiting;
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

inline ProgressStats with_kind(std::string kind) {
    ProgressStats s;
    s.kind = std::move(kind);
    return s;
}

inline ProgressStats waiting_for(std::string what, bool status_only) {
    ProgressStats s = with_kind("warn");
    s.waiting = std::move(what);
    s.status_only = status_only;
    return s;
}

}  // namespace velmora
