// Names made from backup data, and their case-folded keys.
#include "velmora/messages_export/names.h"

#include <cstring>

#include "platform/text_fold.h"
#include "velmora/json_text.h"
#include "velmora/messages_export/messages_export.h"

namespace velmora::messages_export {

namespace detail {

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Length of a Unicode white-space character at s[i] (0 if none).
std::size_t space_len(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return is_space(c) ? 1 : 0;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 ||
                                       at(2) == 0xAF))
        return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Characters that a name never keeps: controls (C0, DEL, C1), direction marks and
// overrides (they make a name read otherwise than it is), and what Windows forbids.
bool dropped(unsigned cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp < 0x80) return std::strchr("\\/:*?\"<>|", static_cast<int>(cp)) != nullptr;
    return cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Start of the last character of s[0, end).
std::size_t last_char_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Drops white space and dots at the end (Windows drops them from file names).
void trim_end(std::string& s) {
    while (!s.empty()) {
        if (s.back() == '.') {
            s.pop_back();
            continue;
        }
        std::size_t start = last_char_start(s, s.size());
        if (space_len(s, start) != s.size() - start) break;
        s.resize(start);
    }
}

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 name devices on Windows, with any extension.
bool is_device_name(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    stem = std::string(strip(stem));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
           stem[3] <= '9';
}

}  // namespace

std::string_view strip(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t n = space_len(s, b);
        if (!n) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t start = last_char_start(s, e);
        if (start < b) break;
        std::size_t n = space_len(s, start);
        if (!n || start + n != e) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::string fold_case(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return platform::fold_for_matching(text);
}

std::string clean_name(std::string_view name) {
    std::string valid = is_ascii(name) ? std::string(name) : to_valid_utf8(name);
    std::string kept;
    kept.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        unsigned cp = static_cast<unsigned char>(valid[i]);
        std::size_t len = cp < 0x80 ? 1 : decode_utf8(valid, i, cp);
        if (!dropped(cp)) kept.append(valid, i, len);
        i += len;
    }
    std::string out(strip(kept));
    // Leading dots hide a file and "." and ".." name folders; spaces after them go too.
    while (!out.empty() && out.front() == '.') out = std::string(strip(std::string_view(out).substr(1)));
    trim_end(out);
    if (!out.empty() && is_device_name(out)) {
        std::size_t dot = out.find('.');
        out.insert(dot == std::string::npos ? out.size() : dot, "_");
    }
    return out;
}

std::string fit_name(std::string_view stem, std::string_view tail) {
    std::size_t room = tail.size() >= MAX_NAME_BYTES ? 0 : MAX_NAME_BYTES - tail.size();
    std::string out(stem);
    if (out.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        trim_end(out);
    }
    return out + std::string(tail);
}

NameParts split_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 16) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

}  // namespace detail

std::string safe_filename(std::string_view name, std::size_t maxlen) {
    std::string out = detail::clean_name(name);
    // Cut by characters (UTF-8 lead bytes), then by bytes.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
        if (chars == maxlen) {
            out.resize(i);
            detail::trim_end(out);
            break;
        }
        ++chars;
    }
    out = detail::fit_name(out);
    return out.empty() ? "conversation" : out;
}

}  // namespace velmora::messages_export
