/*
 * Writes JSON as ASCII text and scans JSON text strictly, with one UTF-8 encoder and decoder under
 * both. In JsonTextWriter every value first passes through before_value, which relies on two
 * pieces of state: counts_, with one entry per open container, and after_key_, set by key until
 * its value comes. JsonScanner moves a single position, i_, forward through the text and calls
 * bad() on malformed input; the code after such a call relies on it not returning. The writer can
 * keep malformed bytes as lone low surrogates, and the scanner turns these back into bytes when
 * limits_.escaped_bytes is set.
 */
#include "velmora/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

const char HEX[] = "0123456789abcdef";

// Writes one UTF-16 unit of at most 16 bits; higher bits would be dropped, so larger code points
// have to be split into a pair first.
void append_u_escape(std::string& out, unsigned unit) {
    char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 15], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15], HEX[unit & 15]};
    out.append(buf, 6);
}

}  // namespace

// Does not check cp: surrogates and values above 0x10FFFF are encoded as they come, so callers
// pass valid code points. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void encode_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns the length of the multi-byte character at i, or 0 when there is none. ASCII also gives
// 0, so callers handle it beforehand. i must be inside s, and cp may have been changed even when
// the result is 0.
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned min;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and F5 and
    // above because they would pass 0x10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07, min = 0x10000;
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects what the lead byte alone cannot rule out: overlong forms (E0 80 80 decodes to 0,
    // below min 0x800), values past the Unicode range, and surrogates (ED A0 80 decodes to
    // 0xD800).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void append_json_string(std::string& out, std::string_view text, BadBytes bad) {
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Plain ASCII runs are copied in one go: paths are mostly plain.
        std::size_t run = i;
        while (run < n) {
            auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            append_u_escape(out, c);
            ++i;
            continue;
        }
        unsigned cp = 0;
        std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            append_u_escape(out, bad == BadBytes::escape ? 0xDC00 + c : 0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            unsigned v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out.push_back('"');
}

JsonTextWriter::JsonTextWriter(int indent, std::size_t reserve, BadBytes bad) : indent_(indent), bad_(bad) {
    if (reserve) out_.reserve(reserve);
}

// A negative indent means one line; an indent of 0 still breaks lines, just without leading
// spaces.
void JsonTextWriter::newline(std::size_t depth) {
    if (indent_ < 0) return;  // one line
    out_ += "\r\n";
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

// After a key the separator and line break are already written, so only the flag is cleared. On
// one line the comma brings its own space; when indented, the line break follows it instead.
void JsonTextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;  // the top-level value
    // An array element.
    if (counts_.back()++ > 0) out_ += indent_ < 0 ? ", " : ",";
    newline(counts_.size());
}

void JsonTextWriter::begin_object() {
    before_value();
    out_ += '{';
    counts_.push_back(0);
}

// The entry is popped before the line break so that the bracket lines up with the container's own
// opening line. An empty container gets no break and stays "{}" or "[]". Needs an open container.
void JsonTextWriter::close(char bracket) {
    std::size_t count = counts_.back();
    counts_.pop_back();
    if (count > 0) newline(counts_.size());
    out_ += bracket;
}

void JsonTextWriter::end_object() { close('}'); }

void JsonTextWriter::begin_array() {
    before_value();
    out_ += '[';
    counts_.push_back(0);
}

void JsonTextWriter::end_array() { close(']'); }

// Needs an open object and must be followed by exactly one value: that value's before_value clears
// after_key_. Counting the member here is what puts the comma before the next key.
void JsonTextWriter::key(std::string_view name) {
    if (counts_.back()++ > 0) out_ += indent_ < 0 ? ", " : ",";
    newline(counts_.size());
    append_json_string(out_, name, bad_);
    out_ += ": ";
    after_key_ = true;
}

void JsonTextWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text, bad_);
}

void JsonTextWriter::integer(std::int64_t number) {
    before_value();
    out_ += std::to_string(number);
}

// Calls itself for nested values, so stack use grows with the depth of v. Strings go through
// string() rather than dump() so that bad_ decides about malformed bytes, where dump() by default
// throws.
void JsonTextWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(*it);
            }
            end_object();
            return;
        case Json::value_t::array:
            begin_array();
            for (const auto& element : v) value(element);
            end_array();
            return;
        case Json::value_t::string:
            string(v.get_ref<const std::string&>());
            return;
        default:
            // Numbers, booleans and null: nlohmann's shortest round-trip form.
            before_value();
            out_ += v.dump();
            return;
    }
}

std::string json_text(const Json& value, int indent) {
    JsonTextWriter writer(indent);
    writer.value(value);
    return writer.take();
}

namespace {

// Moves i past the four digits on success. On a bad digit i has already moved past it, so a caller
// who wants to try another reading must keep its own copy.
std::optional<unsigned> hex4(std::string_view s, std::size_t& i) {
    if (i + 4 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        char c = s[i++];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

}  // namespace

// Takes i by value, so a failed try leaves the caller's position alone for read_unicode_escape; on
// success the caller skips the four digits itself. "dce9" gives byte E9.
std::optional<unsigned char> read_escaped_byte(std::string_view s, std::size_t i) {
    std::optional<unsigned> cp = hex4(s, i);
    if (!cp || *cp < 0xDC80 || *cp > 0xDCFF) return std::nullopt;
    return static_cast<unsigned char>(*cp - 0xDC00);
}

std::optional<unsigned> read_unicode_escape(std::string_view s, std::size_t& i) {
    std::optional<unsigned> cp = hex4(s, i);
    if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return std::nullopt;  // a lone low surrogate
    if (*cp < 0xD800 || *cp > 0xDBFF) return cp;
    if (s.substr(i, 2) != "\\u") return std::nullopt;
    i += 2;
    std::optional<unsigned> low = hex4(s, i);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
}

JsonScanner::JsonScanner(std::string_view text, const Limits& limits) : s_(text), limits_(limits) {
    if (text.size() > limits.max_bytes) bad();
}

// Call after the last value: anything but white space left over is an error.
void JsonScanner::finish() {
    ws();
    if (i_ != s_.size()) bad();
}

// White space is skipped even when the word does not match; nothing else is consumed then.
bool JsonScanner::take(std::string_view word) {
    ws();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
}

std::string JsonScanner::string() {
    expect('"');
    std::string out;
    while (true) {
        // Plain runs are copied in one go: paths are mostly plain.
        std::size_t run = i_;
        while (run < s_.size()) {
            auto c = static_cast<unsigned char>(s_[run]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++run;
        }
        out.append(s_.data() + i_, run - i_);
        i_ = run;
        if (i_ >= s_.size()) bad();
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return out;
        }
        // JSON allows control characters in strings only as escapes.
        if (c < 0x20) bad();
        if (c >= 0x80) {
            unsigned cp = 0;
            std::size_t len = decode_utf8(s_, i_, cp);
            if (len == 0) bad();
            out.append(s_.data() + i_, len);
            i_ += len;
            continue;
        }
        ++i_;  // backslash
        if (i_ >= s_.size()) bad();
        char e = s_[i_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Tried first because read_unicode_escape refuses a lone low surrogate. A proper
                // pair is not affected: it starts with a high surrogate, and its low half is read
                // together with it. With this limit set the result may hold bytes that are not
                // valid UTF-8.
                if (limits_.escaped_bytes) {
                    if (auto byte = read_escaped_byte(s_, i_)) {
                        out += static_cast<char>(*byte);
                        i_ += 4;
                        break;
                    }
                }
                std::optional<unsigned> cp = read_unicode_escape(s_, i_);
                if (!cp) bad();
                encode_utf8(out, *cp);
                break;
            }
            default: bad();
        }
    }
}

JsonScanner::Number JsonScanner::number() {
    ws();
    const std::size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    Number n;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading zero stands alone, as JSON demands: of "01" only "0" is taken, and the "1" is left
    // for whatever is read next.
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (digit()) while (digit()) ++i_;
    else bad();
    if (i_ < s_.size() && s_[i_] == '.') {
        n.integral = false;
        ++i_;
        if (!digit()) bad();
        while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        n.integral = false;
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (!digit()) bad();
        while (digit()) ++i_;
    }
    n.text = s_.substr(start, i_ - start);
    return n;
}

// Reads the value in full rather than looking for its end, so malformed content is refused even in
// parts nobody wants. Nested containers recurse once per level.
void JsonScanner::skip_value() {
    switch (peek()) {
        case '{': members([&](const std::string&) { skip_value(); }); return;
        case '[': elements([&] { skip_value(); }); return;
        case '"': string(); return;
        case 't': if (!take("true")) bad(); return;
        case 'f': if (!take("false")) bad(); return;
        case 'n': if (!take("null")) bad(); return;
        default: number(); return;
    }
}

// False means the value is no integer that fits; a value of another type is still consumed, so the
// caller can go on with what follows.
bool JsonScanner::integer(std::int64_t& out) {
    char c = peek();
    if (c != '-' && (c < '0' || c > '9')) {
        skip_value();
        return false;
    }
    Number n = number();
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    if (n.integral) {
        // For an integer beyond 64 bits from_chars reports an error and leaves out unchanged.
        auto [p, ec] = std::from_chars(first, last, out);
        return ec == std::errc() && p == last;
    }
    double d = 0;
    std::from_chars(first, last, d);
    // Whole numbers in fraction or exponent form count as integers: "1e3" gives 1000, "2.5" gives
    // false. The bounds sit just inside the int64 range, about 9.22e18, because casting a double
    // outside it is undefined.
    if (d != std::floor(d) || d < -9.2e18 || d > 9.2e18) return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

}  // namespace velmora
