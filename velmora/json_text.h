#pragma once
// The one JSON text writer of the application, and the one reader of JSON text for
// records read field by field (JsonScanner). Settings, manifests and stamp files
// all come out of the writer, so every file the application writes has the same shape:
// UTF-8, members in record order, `indent` spaces per level, ": " between key and
// value, CRLF line breaks, no line break after the last brace, and every character
// outside ASCII as a \uXXXX escape (a surrogate pair beyond the Basic Multilingual
// Plane). A negative indent writes one line with ", " between members (the stamp
// file). Not thread-safe per writer object; the free functions are.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// Records keep their members in insertion order, as they read from a file.
using Json = nlohmann::ordered_json;

// What becomes of bytes that are not valid UTF-8: `replace` writes U+FFFD, so any
// JSON reader takes the text; `escape` writes byte 0xXX as the lone surrogate
// "\uDCXX" (the usual "surrogate escape"), so that two names that differ only in
// such bytes stay two names. Only files read back by read_escaped_byte's users
// (the manifests) use `escape`.
enum class BadBytes { replace, escape };

// Appends `text` (UTF-8) as a quoted JSON string, ASCII only.
void append_json_string(std::string& out, std::string_view text, BadBytes bad = BadBytes::replace);

// A streaming writer for large records (the manifest) that never builds a DOM.
class JsonTextWriter {
public:
    explicit JsonTextWriter(int indent, std::size_t reserve = 0, BadBytes bad = BadBytes::replace);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view text);
    void integer(std::int64_t number);
    void value(const Json& value);  // any record, written through the same rules

    std::string& text() { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline(std::size_t depth);
    void close(char bracket);

    int indent_;
    BadBytes bad_;
    std::string out_;
    std::vector<std::size_t> counts_;  // members written per open level
    bool after_key_ = false;
};

// The whole text of `value` in the shape above.
std::string json_text(const Json& value, int indent);

// Length of the valid UTF-8 sequence at s[i] and its code point in `cp`; 0 when
// the bytes there are not valid UTF-8 (overlong, surrogate, beyond U+10FFFF, cut).
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp);

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void encode_utf8(std::string& out, unsigned cp);

// The code point of a JSON "\u" escape whose four hex digits start at s[i] (just past
// the "\u"), with the low half that must follow a high surrogate. Moves `i` past what
// it read. nullopt for bad digits, a lone surrogate or a broken pair.
std::optional<unsigned> read_unicode_escape(std::string_view s, std::size_t& i);

// The byte that BadBytes::escape wrote as the "\u" escape whose digits start at
// s[i] (a lone U+DC80..U+DCFF); nullopt for any other escape. Does not move.
std::optional<unsigned char> read_escaped_byte(std::string_view s, std::size_t i);

// A reader of JSON text (RFC 8259, UTF-8) that walks a document without building
// it, so that a large record (a manifest of 100,000 items) fills its own structures
// straight from the text; the caller decides at every value what to read or skip.
// Bounded: a text longer than `max_bytes` or nested deeper than `max_depth` is
// rejected. Every fault (not JSON, not UTF-8, too deep) throws JsonScanner::Bad,
// which callers turn into their own error. Not thread-safe per scanner.
class JsonScanner {
public:
    struct Bad : std::exception {
        const char* what() const noexcept override { return "not readable JSON"; }
    };
    struct Limits {
        std::size_t max_bytes = std::size_t(1) << 30;
        int max_depth = 512;
        // The "\uDC80".."\uDCFF" escapes BadBytes::escape writes read back as the
        // bytes they stand for (files this application wrote with it).
        bool escaped_bytes = false;
    };
    struct Number {
        std::string_view text;  // as written
        bool integral = true;   // neither fraction nor exponent
    };

    explicit JsonScanner(std::string_view text) : JsonScanner(text, Limits{}) {}
    JsonScanner(std::string_view text, const Limits& limits);

    // The next character after white space, '\0' at the end.
    char peek() {
        ws();
        return i_ < s_.size() ? s_[i_] : '\0';
    }
    // Throws Bad unless only white space is left.
    void finish();
    // Takes `word` (a literal) when it comes next.
    bool take(std::string_view word);

    // At '{': calls `member(std::string& key)` for each member, which must read or
    // skip its value.
    template <typename Fn>
    void members(Fn&& member);
    // At '[': calls `element()` for each element, which must read or skip it.
    template <typename Fn>
    void elements(Fn&& element);
    // At '"': the string, unescaped and UTF-8 checked.
    std::string string();
    // At a number: its text, checked against the grammar.
    Number number();
    // Reads any value and drops it.
    void skip_value();
    // Reads any value; true with `out` set when it is an integral number that fits
    // (a fraction of zero, "3.0", counts as integral).
    bool integer(std::int64_t& out);

    [[noreturn]] static void bad() { throw Bad{}; }

private:
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    void expect(char c) {
        if (peek() != c) bad();
        ++i_;
    }
    struct Level {
        explicit Level(JsonScanner& s) : s_(s) {
            if (++s_.depth_ > s_.limits_.max_depth) bad();
        }
        ~Level() { --s_.depth_; }
        JsonScanner& s_;
    };

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    Limits limits_;
};

template <typename Fn>
void JsonScanner::members(Fn&& member) {
    Level level(*this);
    expect('{');
    if (peek() == '}') {
        ++i_;
        return;
    }
    while (true) {
        if (peek() != '"') bad();
        std::string key = string();
        expect(':');
        ws();
        member(key);
        if (peek() == ',') {
            ++i_;
            continue;
        }
        expect('}');
        return;
    }
}

template <typename Fn>
void JsonScanner::elements(Fn&& element) {
    Level level(*this);
    expect('[');
    if (peek() == ']') {
        ++i_;
        return;
    }
    while (true) {
        ws();
        element();
        if (peek() == ',') {
            ++i_;
            continue;
        }
        expect(']');
        return;
    }
}

}  // namespace velmora
