#pragma once
// A backup run: one pass of the engines on a worker thread, with one toast and one
// log line for its ending, the archive summary and the last-backup record.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmora/json_text.h"

namespace velmora::webapp {

// Starts a run on a daemon thread unless one is under way or (when `need_ready`)
// the checks have not passed. The test and the marking of `running` happen under
// one hold of the state lock, so two requests never both start a run. A thread that
// cannot be started leaves nothing marked as running. A run that needs the phone
// shown is refused when the device listing no longer holds it (the unplug is then
// applied at once, check_runner.h); that listing is asked before the lock is taken.
// With `here_only` the photo phase counts copies on other drives than the
// destination's as absent, so it makes one here too.
bool start_run(const std::string& mode, const std::string& password, std::int64_t recent, bool need_ready = true,
               bool here_only = false);

// The trial run's `recent` for a requested count: 0 (refuse) below 1, else at most
// the largest count the engine takes.
std::int64_t trial_count(std::int64_t count);

// The run's body; `running` is already true (start_run marked it). It clears
// `running` as its very last write to STATE. The password lives only in this
// call's memory: it is handed to the messages export and never logged, stored or
// published.
void run_backup(const std::string& mode, const std::string& password, std::int64_t recent, bool here_only = false);

// Hands a backup password to the run that waits for one after the first did not
// open the device backup (STATE need_password). False when no run waits or the
// password is empty. Any thread. The password is kept in memory only.
bool answer_password(const std::string& password);

// Wakes a run waiting for a password so that it sees the stop flag at once.
void wake_password_wait();

// STATE archive from the manifest summary of the phone `udid` (its `udid` says
// whose it is); kept as it was when the summary cannot be read or `udid` is empty.
// Do not call with the state lock held.
void refresh_archive(const std::string& udid);
// Whether STATE archive is the summary of the phone `udid`.
bool archive_is_of(const std::string& udid);

// At start-up, before any run: a run that left its mark (history.h) did not end.
// It becomes a history row of outcome "cut_off" with what the manifest shows it
// saved, and a line in the activity log.
void record_cut_off_run();

// "May 18, 2024 - 10:42 AM" for the local time `when`, in English whatever the locale.
std::string last_backup_when(std::time_t when);

// The device-backup folder: `_DeviceBackup` in the destination when the option
// device_backup_in_dest is on, else DEVICE_BACKUP_DIR.
std::filesystem::path device_backup_folder(const Json& options, const std::string& dest);

// The drive part of a path that continue_on_new_disk compares: the volume holding it.
std::string drive_part(const std::string& path);

}  // namespace velmora::webapp
