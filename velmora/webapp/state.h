#pragma once
// The application state record `STATE`, its re-entrant lock, the options record and
// the page's poll snapshot.
//
// Threading: every read or write of app_state() or anything nested in it happens while
// holding state_lock(); hold it only for copies and assignments, never across device
// calls, file work, settings saves or child processes. The manifest lock and the
// iCloud sign-in lock are never taken while it is held.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "velmora/json_text.h"

namespace velmora::webapp {

std::recursive_mutex& state_lock();

// The record itself. Built from the settings at first use (or by init_state).
Json& app_state();

// Rebuilds STATE from the settings file and the environment: start-up, and tests
// after common::resolve_paths(). Also clears the run stop flag.
void init_state();

// True exactly when DUNMARROW_DEMO is "1" (read by init_state).
bool demo();

// A thread-safe flag that threads may wait on (like a Python Event).
class Event {
public:
    void set();
    void clear();
    bool is_set() const { return flag_.load(); }
    // Waits until set or `seconds` passed; returns is_set().
    bool wait_for(double seconds);

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Set by stop_backup, cleared when a run starts; engines read it via StopPredicate.
Event& run_stop();
// Set by update_cancel, cleared when an update download starts.
Event& update_stop();

// The option keys with their defaults, in order.
const Json& default_options();

// Only a real JSON true turns an option on: a destructive option must never be
// switched on by a stored value of another type ("false", 1, ...).
bool option_on(const Json& options, const char* key);

// A complete options record from a stored one (any JSON; non-objects count as empty),
// upgrading the earlier flags split_msg_photos and flatten_photos.
Json migrate_options(const Json& stored);

// Validates and stores one option, then saves the options record (outside the
// state lock, through store_options). Returns false for an unknown key or a refused value.
bool set_option(const std::string& key, const Json& value);

// The page's snapshot: STATE without log, toasts and "_" keys, plus log_new (entries
// with seq > since_seq, oldest first) and toasts_new (then emptied), plus "icloud"
// from the provider below when one is installed (computed outside the lock).
Json poll(std::int64_t since_seq);

// Applies `change` to STATE's options under the state lock and saves the resulting
// record as the options setting. Every writer of options goes through here, so
// saves reach the file in the order the changes were made. Do not call with the
// state lock held.
void store_options(const std::function<void(Json&)>& change);

// Hook for the iCloud account status added to every poll. Called without the state
// lock; must not throw. Pass nullptr to remove.
void set_icloud_status_provider(std::function<Json()> provider);

}  // namespace velmora::webapp
