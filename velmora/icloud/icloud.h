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
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "velmora/json_text.h"
#include "velmora/progress.h"

namespace velmora::icloud {

// Where the tool keeps the account's session: "icloud" in the data folder.
std::filesystem::path COOKIE_DIR();

// Output patterns, searched anywhere in a text.
const std::regex& MFA_PATTERNS();
const std::regex& FAIL_PATTERNS();
const std::regex& _LOG_PREFIX();
// The console password prompt ("iCloud Password for alice@example.com:").
const std::regex& PASSWORD_PROMPT();

// What to start: the tool carried beside the application, else the bare name
// "icloudpd" that the search path resolves.
std::string _exe();

// True when _exe names a program that exists (beside us or on the search path).
bool tool_available();

// The failure kind and message when the tool is not installed.
inline constexpr const char* TOOL_MISSING_KIND = "FileNotFoundError";
inline constexpr const char* TOOL_MISSING_MESSAGE =
    "icloudpd is not installed - install it with \"pipx install icloudpd\" (see the README).";

// Starts the tool with `args` (without the executable): output piped with errors
// merged, input piped or the null device, in a session of its own. Creates
// COOKIE_DIR (owner-only) first. Throws Failure(TOOL_MISSING_KIND) when the tool
// is missing, other Failures when it cannot be started.
std::unique_ptr<platform::ChildProcess> _popen(const std::vector<std::string>& args, bool stdin_pipe = false);

// One unit of output: a complete line, or the part of a line read so far when it
// looks like a prompt that may not be followed by a line break.
struct OutputUnit {
    std::string text;
    bool prompt = false;
};

// Reads a process's output as UTF-8 text (malformed bytes become U+FFFD; CR, LF and
// CR LF each end a line) and hands it out unit by unit. One reader per process.
class OutputReader {
public:
    explicit OutputReader(platform::ChildProcess& process) : process_(process) {}
    // The next unit, or nullopt at the end of the output. Throws on read errors.
    std::optional<OutputUnit> next();

private:
    void take_char(char32_t c);
    bool fill();

    platform::ChildProcess& process_;
    std::string line_;
    bool line_has_mfa_ = false;
    bool skip_lf_ = false;
    bool ended_ = false;
    std::vector<OutputUnit> ready_;
    std::size_t ready_pos_ = 0;
    std::string bytes_;  // undecoded bytes carried over between reads
};

// Removes a log prefix, the "', PyiCloud" tail and leading quotes for display.
std::string _clean(const std::optional<std::string>& line);

// Every occurrence of `secret` in `text` replaced, so a tool that echoes the
// password never carries it into a log line or the sign-in record.
std::string redact(std::string text, const std::string& secret);

// ---- sign-in -------------------------------------------------------------------

// Starts a sign-in (killing one still running) and returns once the tool runs; a
// worker thread reads its output. Throws when the tool cannot be started (the
// record has been reset by then).
void start_signin(const std::string& email, const std::string& password);
// Writes a two-factor code to the running sign-in's input. False when no sign-in
// runs or the tool closed its input.
bool submit_mfa(const std::string& code);
// {"mfa_needed", "done", "ok", "error", "email"} (email only after a sign-in).
Json signin_status();
// Kills the running sign-in; its worker finishes the record.
void stop_signin();
// True when the cookie folder holds an entry named after the account's local part.
bool has_session(const std::string& email);

// The account and password of the latest sign-in, when the password is known.
struct Credentials {
    std::string email;
    std::string password;
};
std::optional<Credentials> _signin_credentials();

// Tests: forget the sign-in record (killing its tool).
void reset_signin_for_tests();

// ---- download --------------------------------------------------------------------

inline constexpr const char* SESSION_EXPIRED = "iCloud session expired - sign in again in Settings.";

struct DownloadResult {
    bool ok = false;
    std::int64_t downloaded = 0;
    std::int64_t deleted = 0;
    std::int64_t skipped = 0;
    int code = 0;
    std::string error;  // set only when the run was ended for an expired session
};

// The tool's arguments for a download run; `password_known` adds the console
// password provider (the password itself goes to the tool's input).
std::vector<std::string> download_args(const std::string& email, const std::string& dest_dir, bool delete_after,
                                       bool flatten, std::int64_t recent, bool password_known);

// Downloads the library (or its `recent` newest items) into `dest_dir` with the
// stored session, reporting item by item. Throws InterruptedError when
// `should_stop` turned true (the tool is killed), the start failure of _popen.
DownloadResult run_backup(const std::string& email, const std::string& dest_dir, bool delete_after, bool flatten,
                          const ProgressCallback& progress, const StopPredicate& should_stop, std::int64_t recent = 0);

}  // namespace velmora::icloud
