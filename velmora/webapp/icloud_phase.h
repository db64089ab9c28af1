#pragma once
// The iCloud side of the application: the poll's "icloud" entry, the bridge's
// sign-in methods and trial run, and the iCloud photo phase of a backup run.
#include <cstdint>
#include <string>

#include "velmora/icloud/icloud.h"
#include "velmora/json_text.h"

namespace velmora::webapp {

// The poll's "icloud" entry: "email", "signed_in", "signin" (the sign-in status)
// and "tool_found" (false while icloudpd is not installed). Takes the state lock and
// the sign-in lock one after the other, never together. Never throws.
Json icloud_poll_entry();

// Bridge methods.
bool icloud_signin(const std::string& email, const std::string& password);
bool icloud_mfa(const std::string& code);
bool icloud_signin_cancel();
bool icloud_test_run();

// The photo phase of a run when the option icloud_engine is on, on the run's
// thread: downloads into Photos/iCloud under `dest`. Throws plain failures with a
// message for the user, InterruptedError on a stop.
icloud::DownloadResult icloud_photos_phase(const Json& options, const std::string& dest, std::int64_t recent = 0);

}  // namespace velmora::webapp
