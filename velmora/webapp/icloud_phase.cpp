/*
 * Connects the page and a backup run to the icloud module. The email kept in STATE under
 * "icloud_email" links the parts: a sign-in writes it, and the poll entry and the photo phase read
 * it back to ask whether a session exists for it. The trial run switches the iCloud engine option
 * on and then goes through start_run. The photo phase checks tool and session, prepares the
 * folder, runs the download with the progress sink's callback and stop test, and turns a failed
 * result into an exception.
 */
#include "velmora/webapp/icloud_phase.h"

#include <filesystem>
#include <mutex>

#include "platform/failure.h"
#include "velmora/common.h"
#include "velmora/webapp/backup_run.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/state.h"
#include "platform/utf8_path.h"

namespace velmora::webapp {
namespace {

constexpr const char* WHITESPACE = " \t\n\r\f\v";

std::string strip(const std::string& s) {
    auto begin = s.find_first_not_of(WHITESPACE);
    // Text of whitespace alone must return here: substr throws when its start is npos.
    if (begin == std::string::npos) return {};
    return s.substr(begin, s.find_last_not_of(WHITESPACE) - begin + 1);
}

// Returns a copy, so callers can go on to the icloud module without holding the state lock.
// Anything but a string in STATE counts as no email.
std::string stored_email() {
    std::lock_guard lock(state_lock());
    const Json& email = app_state()["icloud_email"];
    return email.is_string() ? email.get<std::string>() : std::string();
}

}  // namespace

Json icloud_poll_entry() {
    try {
        std::string email = stored_email();
        Json signin = icloud::signin_status();
        bool signed_in = !email.empty() && icloud::has_session(email);
        return Json{{"email", email}, {"signed_in", signed_in}, {"signin", signin},
                    {"tool_found", icloud::tool_available()}};
    } catch (const std::exception&) {
        // One failing call replaces the whole entry, but the four keys stay the same, so the page
        // meets one shape either way.
        return Json{{"email", ""}, {"signed_in", false}, {"signin", Json::object()}, {"tool_found", false}};
    }
}

bool icloud_signin(const std::string& raw_email, const std::string& password) {
    std::string email = strip(raw_email);
    // The email is tested after trimming, so "  " counts as empty; the password is passed on
    // untouched, since spaces may belong to it. A refusal here leaves STATE and the settings as
    // they were.
    if (email.empty() || password.empty()) return false;
    {
        std::lock_guard lock(state_lock());
        app_state()["icloud_email"] = email;
    }
    common::save_settings(Json{{"icloud_email", email}});
    icloud::start_signin(email, password);
    return true;
}

bool icloud_mfa(const std::string& code) { return icloud::submit_mfa(code); }

bool icloud_signin_cancel() {
    icloud::stop_signin();
    return true;
}

bool icloud_test_run() {
    // One hold of the (re-entrant) state lock from the test of `running` to the
    // run's marking of itself, so no second start slips in between.
    std::lock_guard lock(state_lock());
    if (app_state()["running"].get<bool>()) return false;
    // A reference into STATE: the change below is at once what other readers see, and the whole
    // options record is saved, not just the one key. The option stays on after the trial.
    Json& options = app_state()["options"];
    if (!option_on(options, "icloud_engine")) {
        options["icloud_engine"] = true;
        common::save_settings(Json{{"options", options}});
    }
    return start_run("photos", "", 10, /*need_ready=*/false);
}

icloud::DownloadResult icloud_photos_phase(const Json& options, const std::string& dest, std::int64_t recent) {
    // The tool first: without it no sign-in could ever have worked.
    if (!icloud::tool_available()) throw velmora::runtime_error(icloud::TOOL_MISSING_MESSAGE);
    std::string email = stored_email();
    if (email.empty() || !icloud::has_session(email)) throw velmora::runtime_error(icloud::NOT_SIGNED_IN);
    std::filesystem::path target = platform::utf8_path(dest) / "Photos" / "iCloud";
    // Comes before create_directories, which makes missing parents too and would otherwise create
    // `dest` itself first.
    common::make_destination(platform::utf8_path(dest));
    std::filesystem::create_directories(target);
    bool delete_after = option_on(options, "delete_after");
    std::string scope = recent != 0 ? "the " + std::to_string(recent) + " most recent items" : "your full iCloud library";
    log_line("phase", "Photo backup from iCloud (" + scope + (delete_after ? ", delete after" : "") + ")");
    const Json& layout = options.contains("photo_layout") ? options["photo_layout"] : Json("one");
    // Only the exact string "iphone" turns flattening off; a missing option, another string or
    // another type gives true.
    bool flatten = !(layout.is_string() && layout.get<std::string>() == "iphone");
    auto result = icloud::run_backup(email, target.string(), delete_after, flatten, progress_callback(),
                                     run_stop_predicate(), recent);
    // The module's own message goes first, as it says more; the exit code is the fallback for a
    // failed run without one.
    if (!result.error.empty()) throw velmora::runtime_error(result.error);
    if (!result.ok)
        throw velmora::runtime_error("The iCloud download ended with an error (icloudpd exit code " +
                                     std::to_string(result.code) +
                                     "). The activity log shows what icloudpd said; try again.");
    // Items that could not be downloaded do not end the phase by themselves: with `ok` set they
    // are named in the closing message and left in the result for the caller.
    std::string not_downloaded =
        result.failed != 0 ? ", " + std::to_string(result.failed) + " could not be downloaded" : "";
    report_progress(delete_after ? 90.0 : 100.0,
              "iCloud photos done: " + std::to_string(result.downloaded) + " downloaded, " +
                  std::to_string(result.skipped) + " already backed up, " + std::to_string(result.deleted) +
                  " moved to Recently Deleted" + not_downloaded + ".",
              with_icon(LogIcon::done));
    if (result.deleted != 0)
        add_toast("warning", std::to_string(result.deleted) + " photos moved to iCloud Recently Deleted (recoverable for 30 days)");
    return result;
}

}  // namespace velmora::webapp
