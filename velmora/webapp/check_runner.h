#pragma once
// The check runner publishes the pre-flight checks into STATE; the device watcher
// notices a phone being plugged in or unplugged while the application is idle.
#include <atomic>
#include <chrono>
#include <string>

namespace velmora::webapp {

// The runner's body, on the calling thread: one full check run, published in one
// locked step, then one more for each request that came meanwhile. Only one runner
// works at a time; called while another works, it asks that one for a further run
// and returns at once.
void run_checks_thread();

// Starts a runner on a daemon thread unless a run or a check run is under way. The
// busy test and the marking of checks_running happen under one lock hold, so two
// requests never both pass. Returns whether a runner was started.
bool start_checks_if_idle();

// Starts a runner on a daemon thread, marking checks_running first (start-up,
// the watcher, a new destination). While a runner works, it runs once more after
// its current run instead, so the newest destination is what gets published.
void start_checks();

// The user's choice among the attached phones (STATE devices): kept while that
// phone stays attached, and checked at once. False while a run is under way or for
// a phone not listed.
bool choose_device(const std::string& udid);

// Whether the phone `udid` is still in the device listing (bounded to 3 seconds;
// a listing that does not answer counts as yes). When it is gone and was shown, the
// unplug is applied as the watcher would, and another phone still attached is
// checked. Do not call with the state lock held.
bool phone_still_attached(const std::string& udid);

struct WatcherTiming {
    std::chrono::milliseconds pass_interval{3000};
    std::chrono::milliseconds listing_limit{5000};
    double recheck_seconds = 15.0;
    // While the phone shown waits for Trust, each pass asks it again, for this long.
    std::chrono::seconds trust_wait_limit{600};
    const std::atomic<bool>* stop = nullptr;  // tests end a watcher with it
};

// The watcher's body: one pass after another, forever. Besides plug and unplug it
// follows the answer to a Trust prompt that the page shows waiting.
void device_watcher(WatcherTiming timing = {});

}  // namespace velmora::webapp
