#pragma once
// Reading the tool's output lines: small text helpers and the matchers that say what
// a line means. ASCII white space and case only: the tool's own words are ASCII;
// names and paths pass through as bytes.
//
// Every matcher is a plain scan, linear in the length of its text, and keeps nothing:
// no line the tool writes, however long or odd, costs more than reading it.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::icloud {

inline constexpr const char* WHITESPACE = " \t\n\r\f\v";

inline std::string rstrip(const std::string& s) {
    auto end = s.find_last_not_of(WHITESPACE);
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

inline std::string strip(const std::string& s) {
    auto begin = s.find_first_not_of(WHITESPACE);
    if (begin == std::string::npos) return {};
    return s.substr(begin, s.find_last_not_of(WHITESPACE) - begin + 1);
}

inline std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What follows the last `sep`, or all of `s` without one.
inline std::string after_last(const std::string& s, char sep) {
    auto at = s.rfind(sep);
    return at == std::string::npos ? s : s.substr(at + 1);
}

// Where `needle` (lower case) first occurs in `text` at or after `from`, ASCII case
// ignored; npos when it does not.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from = 0);

// The length of the log prefix ("2024-05-18 10:42:07 INFO     ") that starts `text`,
// 0 when it has none.
std::size_t log_prefix_length(std::string_view text);

// The message of a log line: what follows its prefix or, without one at the start,
// the last prefix in it (an answered prompt runs on into the tool's next line); all
// of `text` when it holds none.
std::string_view log_message(std::string_view text);

// The two-factor prompt: "enter" ... "mfa", "two-factor" or "verification" ... "code",
// or "mfa code" ("Please enter two-factor authentication code: ").
bool asks_for_code(std::string_view text);

// The console password prompt at the end of `text`: "Password:" or "Password for
// NAME:" with no colon in NAME ("iCloud Password for alice@example.com:").
bool asks_for_password(std::string_view text);

// A line saying that the account refused the sign-in ("Invalid email/password
// combination.", "Failed to verify two-factor authentication code", ...).
bool reports_signin_failure(std::string_view text);

// The tool's last word after a download it finished: "All photos and videos have been
// downloaded" ("All photos ..." in older versions, "All videos ..." with --skip-photos).
bool reports_download_complete(std::string_view text);

// The tool's last word after an --auth-only sign-in: "Authentication completed successfully".
bool reports_signin_complete(std::string_view text);

// A file the tool gave up on ("Could not download IMG_0001.JPG. Please try again
// later.", "IOError while writing file to ...", "Could not find URL to download ...").
bool reports_item_failure(std::string_view text);

// The count line "Downloading 5 original photos and videos to /x ..." (searched in
// lower case): its number, 1 for "the first"; nullopt for any other line or a number
// too long to be a count.
std::optional<std::int64_t> announced_count(std::string_view low);

// `bytes` with every malformed UTF-8 byte replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// At most `limit` bytes of `text`, cut at a character boundary and marked with "..."
// when cut: the tool's words as shown to the user, whatever their length.
std::string shortened(std::string_view text, std::size_t limit = 300);

}  // namespace velmora::icloud
