// What the tool's lines say, by plain scanning.
#include "velmora/icloud/text.h"

#include <algorithm>
#include <initializer_list>

#include "velmora/json_text.h"

namespace velmora::icloud {
namespace {

// Sorts one piece of tool output into prompts, sign-in results, download results and counts, and
// prepares such text for display. The prompt and sign-in failure matchers look for phrases in
// either letter case through find_nocase. The completion and item failure matchers first drop the
// log prefix with log_message and then compare the message case-sensitively. prefix_end is the
// single test for a log prefix, behind both log_prefix_length and log_message. announced_count
// uses a plain find, so its caller has to lower the text first.
constexpr auto npos = std::string_view::npos;

// The cast matters where char is signed: std::tolower is undefined for negative values other than
// EOF, and bytes of non-ASCII names would be negative.
char lower_char(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return find_nocase(text, n) != npos; });
}

// Where a log prefix starting at `at` ends, or npos when none starts there:
// "YYYY-MM-DD HH:MM:SS", blanks, a word (the level), blanks.
std::size_t prefix_end(std::string_view text, std::size_t at) {
    // A '0' in the shape accepts any digit and the other characters must match exactly. Only the
    // form is checked, so "9999-99-99 99:99:99" passes too.
    static constexpr std::string_view shape = "0000-00-00 00:00:00";
    // Needs `at` to be no greater than the text's size, or the unsigned subtraction wraps round.
    if (text.size() - at < shape.size()) return npos;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        char c = text[at + k];
        if (shape[k] == '0' ? !is_digit(c) : c != shape[k]) return npos;
    }
    std::size_t i = at + shape.size();
    auto run = [&](bool (*is)(char)) {
        std::size_t begin = i;
        while (i < text.size() && is(text[i])) ++i;
        return i > begin;
    };
    // Each run moves i past what it matched and fails when it matched nothing, so the order is the
    // grammar. For "2024-05-18 10:42:07 INFO     " i goes 19, 20, 24, 29.
    if (!run(is_space) || !run(is_word) || !run(is_space)) return npos;
    return i;
}

std::string_view trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(WHITESPACE);
    if (begin == npos) return {};
    return text.substr(begin, text.find_last_not_of(WHITESPACE) - begin + 1);
}

}  // namespace

// Only the text is lowered, so a needle with a capital letter never matches there. An empty needle
// matches at `from` if that lies within the text.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.size() > text.size()) return npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower_char(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return npos;
}

// 0 can stand for "no prefix" because a real one has at least 22 characters: 19 of date and time,
// then a blank, a letter and a blank.
std::size_t log_prefix_length(std::string_view text) {
    std::size_t end = prefix_end(text, 0);
    return end == npos ? 0 : end;
}

std::string_view log_message(std::string_view text) {
    if (std::size_t at_start = log_prefix_length(text)) return text.substr(at_start);
    // The blanks and word after one prefix hold no '-', so the scans of the prefixes
    // overlap by a few characters at most: one pass over the text.
    std::size_t cut = 0;
    // A later prefix overwrites an earlier one, so the last one wins; cut stays 0, and the whole
    // text is returned, when none is found.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!is_digit(text[at])) continue;
        std::size_t end = prefix_end(text, at);
        if (end != npos) cut = end;
    }
    return text.substr(cut);
}

bool asks_for_code(std::string_view text) {
    if (find_nocase(text, "mfa code") != npos) return true;
    std::size_t enter = find_nocase(text, "enter");
    if (enter == npos) return false;
    std::size_t from = enter + 5;
    // The earliest end of a middle word leaves the most room for "code" after it.
    std::size_t end = npos;
    for (std::string_view word : {std::string_view("mfa"), std::string_view("verification")}) {
        std::size_t at = find_nocase(text, word, from);
        if (at != npos) end = std::min(end, at + word.size());
    }
    for (std::size_t at = find_nocase(text, "two", from); at != npos; at = find_nocase(text, "two", at + 1)) {
        // Offset 4 skips "two" and one character of whatever kind, so "two-factor" and "two
        // factor" both match. The size test comes first because substr throws when it starts past
        // the end. In "Please enter two-factor authentication code: " "two" is at 13, end becomes
        // 23 and "code" is found at 39.
        if (at + 10 <= text.size() && find_nocase(text.substr(at + 4, 6), "factor") == 0) {
            end = std::min(end, at + 10);
            break;
        }
    }
    return end != npos && find_nocase(text, "code", end) != npos;
}

// The colon has to be the very last character: a blank after it makes the answer false, so callers
// cut the text at the colon.
bool asks_for_password(std::string_view text) {
    if (text.empty() || text.back() != ':') return false;
    std::string_view body = text.substr(0, text.size() - 1);
    static constexpr std::string_view word = "password";
    if (body.size() >= word.size() && find_nocase(body.substr(body.size() - word.size()), word) == 0) return true;
    // "password for NAME": NAME runs to the final colon, so it starts after any other.
    std::size_t last_colon = body.rfind(':');
    return find_nocase(body, "password for ", last_colon == npos ? 0 : last_colon + 1) != npos;
}

bool reports_signin_failure(std::string_view text) {
    return contains_any(text, {"invalid username/password", "invalid email/password", "failed to login",
                               "failed to log in", "failed to verify", "invalid password", "unauthorized",
                               "authentication failed", "invalid code"});
}

// The whole message must be equal, so a longer line that merely contains these words, in a file
// name say, does not count as completion.
bool reports_download_complete(std::string_view text) {
    std::string_view message = trimmed(log_message(text));
    return message == "All photos and videos have been downloaded" || message == "All photos have been downloaded" ||
           message == "All videos have been downloaded";
}

bool reports_signin_complete(std::string_view text) {
    return trimmed(log_message(text)) == "Authentication completed successfully";
}

bool reports_item_failure(std::string_view text) {
    std::string_view message = trimmed(log_message(text));
    for (std::string_view start : {"Could not download ", "IOError while writing file to ", "Could not find URL to download "})
        if (message.substr(0, start.size()) == start) return true;
    return false;
}

std::optional<std::int64_t> announced_count(std::string_view low) {
    static constexpr std::string_view word = "downloading ";
    for (std::size_t at = low.find(word); at != npos; at = low.find(word, at + 1)) {
        std::size_t i = at + word.size();
        std::size_t digits = 0;
        while (i + digits < low.size() && is_digit(low[i + digits])) ++digits;
        // Digits must be followed by a space; otherwise the search goes on to the next
        // "downloading ", so a file name such as "5.jpg" is not taken for a count.
        if (digits == 0 || i + digits >= low.size() || low[i + digits] != ' ') continue;
        if (digits > 18) return std::nullopt;  // a number too long to be a count
        std::int64_t count = 0;
        // Cannot overflow: 18 digits stay below 10^18, and an int64 holds about 9.2 * 10^18.
        for (std::size_t k = 0; k < digits; ++k) count = count * 10 + (low[i + k] - '0');
        return count;
    }
    if (low.find("downloading the first ") != npos) return 1;
    return std::nullopt;
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned cp = 0;
        // The ASCII test is needed, not just faster: decode_utf8 returns 0 for bytes below 0x80,
        // which would turn plain text into replacement marks.
        std::size_t length = static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : decode_utf8(bytes, i, cp);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid character right after a broken one is kept: E2
            // 82 41 gives two marks and then "A".
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string shortened(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // Leaves room for the three dots: a limit of 300 keeps at most 297 bytes. The loop below looks
    // at the first byte dropped and steps back while that byte continues a character.
    std::size_t cut = limit > 3 ? limit - 3 : 0;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace velmora::icloud
