#pragma once
// The update flow: the `update` sub-record of STATE that the page renders, the
// quiet start-up check, and the work behind the five update bridge methods.
//
// Threading: every change of `update` and of the private keys `_update_manifest`
// and `_update_file` happens under the state lock (through set_update). Checks
// call back on their own worker threads; the download runs on its own daemon
// thread, linked to update_cancel only through the update stop flag.
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/json_text.h"

namespace velmora::webapp {

// Merges `keys` into STATE["update"] under the state lock.
void set_update(const Json& keys);

// The receiver of a check result (on the check's thread). A `quiet` result (the
// start-up check's) drops its errors and changes nothing unless the update state is
// "idle", "uptodate" or "error": it never replaces a check under way, an offer, a
// download or a download that is ready.
void update_found(std::optional<Json> manifest, std::optional<std::string> error, bool quiet = false);

// The download thread's body.
void update_download_thread();

// The start-up thread's body: after `delay_seconds`, the clean-up of old installers
// and a quiet check that is not forced and whose failures are dropped.
void startup_update_check(double delay_seconds = 4.0);
// Starts startup_update_check on a daemon thread.
void start_startup_update_check();

// The bridge methods' work. `restart` names the program to start again after the
// installer where the platform's installer does not (empty: none). update_install
// hands over only the download of the update on offer now (same version and
// SHA-256), proven again on the way (updater::install).
bool update_check();
bool update_download();
bool update_cancel();
bool update_install(const std::filesystem::path& restart);
bool update_dismiss();

}  // namespace velmora::webapp
