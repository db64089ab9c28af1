#pragma once
// The iCloud engine: it drives the outside tool `icloudpd`, which signs in to the
// account, keeps the session in COOKIE_DIR and downloads the photo library.
//
// The account password is kept in memory only (the sign-in record) and reaches the
// tool through its standard input when the tool asks for it, never on a command line,
// in a log line, a file or the page's snapshot.
//
// Threading: the sign-in record is guarded by its own plain lock, held only for
// short copies and assignments, never while a process is started, killed or written
// to, and never together with the state lock. run_backup runs on the caller's thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/process.h"
#include "velmora/json_text.h"
#include "velmora/progress.h"

namespace velmora::icloud {

// Where the tool keeps the account's session: "icloud" in the data folder.
std::filesystem::path cookie_dir();

// What to start: the tool carried beside the application, else the bare name
// "icloudpd" when the search path has it, else the one pipx put in ~/.local/bin.
std::string icloudpd_program();

// True when icloudpd_program names a program that exists (beside us or on the search path).
bool tool_available();

// The failure kind (of a helper Failure) and message when the tool is not installed.
inline constexpr FailureKind TOOL_MISSING_KIND = FailureKind::not_found;
inline constexpr const char* TOOL_MISSING_MESSAGE =
    "Photos from iCloud need the free tool icloudpd, which is not installed on this computer. Install it in a "
    "terminal with \"sudo apt-get install pipx\" and then \"pipx install icloudpd\", then try again.";

// Starts the tool with `args` (without the executable): output piped with errors
// merged, input piped or the null device, in a session of its own. Creates
// COOKIE_DIR (owner-only) first. Throws Failure(TOOL_MISSING_KIND) when the tool
// is missing, other Failures when it cannot be started.
std::unique_ptr<platform::ChildProcess> start_tool(const std::vector<std::string>& args, bool stdin_pipe = false);

// One unit of output: a complete line or a prompt. Prompts end without a line break:
// a prompt is the line so far when the tool has paused in the middle of a line that
// looks like one, or the start of a whole line up to its first colon when that asks
// for the password or a code (the tool did not wait: its input was empty).
struct OutputUnit {
    std::string text;
    bool prompt = false;
};

// Reads a process's output through its read_line_for as UTF-8 text (malformed bytes
// become U+FFFD; CR, LF and CR LF each end a line) and hands it out unit by unit. A
// line longer than ChildProcess::MAX_LINE comes in pieces of that size, so what it
// holds stays bounded whatever the tool writes. One reader per process, on one thread.
class OutputReader {
public:
    enum class Got { unit, quiet, end };

    explicit OutputReader(platform::ChildProcess& process) : process_(process) {}
    // Waits at most about `wait` for the next unit: `quiet` when none came, `end` once
    // the output has ended. Throws on read errors.
    Got next(OutputUnit& unit, std::chrono::milliseconds wait);
    // The next unit, however long it takes; nullopt at the end of the output.
    std::optional<OutputUnit> next();

private:
    platform::ChildProcess& process_;
    std::deque<OutputUnit> lines_;  // the rest of a line read with CRs in it
    std::size_t prompt_shown_ = 0;  // how much of the pending line went out as a prompt
    bool ended_ = false;
};

// How often the engine looks at a stop request while the tool is silent.
inline constexpr std::chrono::milliseconds READ_WAIT{200};

// Removes a log prefix, the "', PyiCloud" tail and leading quotes for display.
std::string clean_tool_line(const std::optional<std::string>& line);

// Every occurrence of `secret` in `text` replaced, so a tool that echoes the
// password never carries it into a log line or the sign-in record.
std::string redact(std::string text, const std::string& secret);

// ---- sign-in -------------------------------------------------------------------

// Why a sign-in failed when the tool's own lines do not say it.
inline constexpr const char* PASSWORD_REFUSED = "iCloud did not accept the password - check it and sign in again.";
inline constexpr const char* SIGNIN_UNFINISHED =
    "The sign-in did not finish: icloudpd ended without saying that it had signed in. Try again.";

// Starts a sign-in (killing one still running) and returns once the tool runs; a
// worker thread reads its output. Throws when the tool cannot be started (the
// record has been reset by then).
void start_signin(const std::string& email, const std::string& password);
// Writes a two-factor code to the running sign-in's input. False when no sign-in
// runs or the tool closed its input.
bool submit_mfa(const std::string& code);
// {"mfa_needed", "done", "ok", "error", "email"} (email only after a sign-in). "ok"
// only when the tool exited with 0, said that it had signed in and never asked for
// the password a second time.
Json signin_status();
// Kills the running sign-in (its whole process group); its worker finishes the record
// within about READ_WAIT, even when something the tool left behind holds its output.
void stop_signin();
// True when the cookie folder holds an entry named after the account's local part.
bool has_session(const std::string& email);

// The account and password of the latest sign-in, when the password is known.
struct Credentials {
    std::string email;
    std::string password;
};
std::optional<Credentials> signin_credentials();

// Tests: forget the sign-in record (killing its tool).
void reset_signin_for_tests();

// ---- download --------------------------------------------------------------------

inline constexpr const char* SESSION_EXPIRED =
    "The iCloud session has expired. Sign in again in the iCloud block of the page, then try again.";
// The iCloud engine is on, but no account has signed in on this computer.
inline constexpr const char* NOT_SIGNED_IN =
    "Photos from iCloud are turned on, but no iCloud account is signed in. Sign in in the iCloud block of the "
    "page, or turn off \"Photos from iCloud\" to copy over the cable, then try again.";
// The tool ended well but never said that the download was complete.
inline constexpr const char* DOWNLOAD_UNFINISHED =
    "The iCloud download did not finish: icloudpd ended without saying that everything was downloaded. "
    "Check the Activity Log and try again.";

struct DownloadResult {
    bool ok = false;
    std::int64_t downloaded = 0;
    std::int64_t deleted = 0;
    std::int64_t skipped = 0;
    std::int64_t failed = 0;            // files the tool gave up on
    std::vector<std::string> failures;  // its words for the first FAILURES_LISTED of them
    int code = 0;
    // Why the run failed, in the user's words, when the tool's exit code does not say
    // it: an expired session, a refused sign-in, no word that the download completed.
    std::string error;
};
inline constexpr std::size_t FAILURES_LISTED = 20;

// The tool's arguments for a download run; `password_known` adds the console
// password provider (the password itself goes to the tool's input).
std::vector<std::string> download_args(const std::string& email, const std::string& dest_dir, bool delete_after,
                                       bool flatten, std::int64_t recent, bool password_known);

// Downloads the library (or its `recent` newest items) into `dest_dir` with the
// stored session, reporting item by item. `ok` only when the tool exited with 0, said
// that everything was downloaded and never that the account refused it. Throws InterruptedError when `should_stop`
// turned true (looked at every READ_WAIT, also while the tool is silent; the tool's
// whole process group is killed), the start failure of start_tool.
DownloadResult run_backup(const std::string& email, const std::string& dest_dir, bool delete_after, bool flatten,
                          const ProgressCallback& progress, const StopPredicate& should_stop, std::int64_t recent = 0);

}  // namespace velmora::icloud
