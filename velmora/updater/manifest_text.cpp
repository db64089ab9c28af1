// Reading manifest text and rebuilding the exact bytes its signature covers.
//
// The signature covers a canonical form rebuilt from the parsed record, so the
// reader must keep what the form depends on: an integer's exact digits (of any
// size), whether a number had a fraction or exponent, and the last value of a
// repeated key. nlohmann's reader drops the first and rejects NaN/Infinity, hence
// this small reader of its own.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "velmora/json_text.h"
#include "velmora/updater/updater.h"

namespace velmora::updater {
namespace {

// Integers beyond 64 bits ride in the record as binary values with this subtype,
// holding their decimal digits; only canonical_bytes reads them.
constexpr std::uint64_t BIG_INTEGER = 0x6269;  // "bi"
constexpr int MAX_DEPTH = 512;

const char* const UNREADABLE = "The update server returned something unreadable.";

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Json document() {
        skip_space();
        Json value = read_value(0);
        skip_space();
        if (i_ != s_.size()) fail();
        return value;
    }

private:
    [[noreturn]] static void fail() { throw UpdateError(UNREADABLE); }

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool take(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    Json read_value(int depth) {
        if (depth > MAX_DEPTH || i_ >= s_.size()) fail();
        char c = s_[i_];
        if (c == '{') return read_object(depth);
        if (c == '[') return read_array(depth);
        if (c == '"') return Json(read_string());
        if (take("true")) return Json(true);
        if (take("false")) return Json(false);
        if (take("null")) return Json(nullptr);
        if (take("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        if (take("Infinity")) return Json(std::numeric_limits<double>::infinity());
        if (take("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        if (c == '-' || (c >= '0' && c <= '9')) return read_number();
        fail();
    }

    Json read_object(int depth) {
        ++i_;
        Json object = Json::object();
        skip_space();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return object;
        }
        while (true) {
            skip_space();
            if (i_ >= s_.size() || s_[i_] != '"') fail();
            std::string key = read_string();
            skip_space();
            if (i_ >= s_.size() || s_[i_] != ':') fail();
            ++i_;
            skip_space();
            object[key] = read_value(depth + 1);  // a repeated key keeps its last value
            skip_space();
            if (i_ >= s_.size()) fail();
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != '}') fail();
            ++i_;
            return object;
        }
    }

    Json read_array(int depth) {
        ++i_;
        Json array = Json::array();
        skip_space();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return array;
        }
        while (true) {
            skip_space();
            array.push_back(read_value(depth + 1));
            skip_space();
            if (i_ >= s_.size()) fail();
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != ']') fail();
            ++i_;
            return array;
        }
    }


    std::string read_string() {
        ++i_;  // opening quote
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail();
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) fail();  // raw control characters are not allowed in strings
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) fail();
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
                    std::optional<unsigned> cp = read_unicode_escape(s_, i_);
                    if (!cp) fail();
                    encode_utf8(out, *cp);
                    break;
                }
                default: fail();
            }
        }
    }

    Json read_number() {
        std::size_t start = i_;
        bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
        if (s_[i_] == '0') ++i_;
        else
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        bool integral = true;
        bool negative_exponent = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            std::size_t digits = ++i_;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (i_ == digits) fail();
            integral = false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) negative_exponent = s_[i_++] == '-';
            std::size_t digits = i_;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (i_ == digits) fail();
            integral = false;
        }
        std::string_view text = s_.substr(start, i_ - start);
        if (integral) {
            std::int64_t small = 0;
            auto [p1, e1] = std::from_chars(text.data(), text.data() + text.size(), small);
            if (e1 == std::errc() && p1 == text.data() + text.size()) return Json(small);
            std::uint64_t large = 0;
            auto [p2, e2] = std::from_chars(text.data(), text.data() + text.size(), large);
            if (e2 == std::errc() && p2 == text.data() + text.size()) return Json(large);
            return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), BIG_INTEGER);
        }
        double value = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) {
            // Beyond the double range: overflow reads as infinity, underflow as zero.
            value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
            if (negative) value = -value;
        } else if (ec != std::errc() || p != text.data() + text.size()) {
            fail();
        }
        return Json(value);
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The shortest decimal form that reads back to the same double, laid out as
// "1000.0", "0.0001", "1e-05", "1e+16" (positional for exponents -4 < p <= 16).
void append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    int p = exponent + 1;  // value = 0.d1d2...dn x 10^p
    int n = static_cast<int>(digits.size());
    if (p <= -4 || p > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        int shown = p - 1;
        out += 'e';
        out += shown < 0 ? '-' : '+';
        std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
        if (magnitude.size() < 2) out += '0';
        out += magnitude;
    } else if (p <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-p), '0');
        out += digits;
    } else if (p < n) {
        out.append(digits, 0, static_cast<std::size_t>(p));
        out += '.';
        out.append(digits, static_cast<std::size_t>(p));
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(p - n), '0');
        out += ".0";
    }
}

// The application's string form, with DEL escaped too, as the signed form wants
// every character outside space..tilde escaped.
void append_signed_string(std::string& out, const std::string& text) {
    std::size_t from = out.size();
    append_json_string(out, text);
    for (std::size_t at = out.find('\x7f', from); at != std::string::npos; at = out.find('\x7f', at + 6))
        out.replace(at, 1, "\\u007f");
}

void append_canonical(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: append_double(out, value.get<double>()); return;
        case Json::value_t::string: append_signed_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::binary: {
            const auto& bytes = value.get_binary();
            out.append(bytes.begin(), bytes.end());
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                append_canonical(out, element);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            std::vector<const std::string*> keys;
            for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
            // Byte order of UTF-8 is code point order.
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            bool first = true;
            for (const std::string* key : keys) {
                if (!first) out += ',';
                first = false;
                append_signed_string(out, *key);
                out += ':';
                append_canonical(out, value.at(*key));
            }
            out += '}';
            return;
        }
        default: return;
    }
}

}  // namespace

Json read_manifest_text(const std::string& text) {
    // Strict UTF-8 first; a byte-order mark is not JSON text.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) throw UpdateError(UNREADABLE);
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        unsigned cp = 0;
        std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) throw UpdateError(UNREADABLE);
        i += len;
    }
    return Reader(text).document();
}

std::string canonical_bytes(const Json& manifest) {
    std::string out = SIGN_PREFIX;
    if (manifest.is_object() && manifest.contains("signature")) {
        Json covered = manifest;
        covered.erase("signature");
        append_canonical(out, covered);
    } else {
        append_canonical(out, manifest);
    }
    return out;
}

}  // namespace velmora::updater
