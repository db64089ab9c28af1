// Reading manifest text and rebuilding the exact bytes its signature covers.
//
// The signature covers a canonical form rebuilt from the parsed record, so the
// reader must keep what the form depends on: an integer's exact digits (of any
// size), whether a number had a fraction or exponent, and the last value of a
// repeated key. nlohmann's reader drops the first and rejects NaN/Infinity, hence
// a record built here from the application's scanner (json_text.h).
#include <algorithm>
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

const char* const UNREADABLE = "The update server returned something unreadable.";

// The record of a manifest text, read through the application's scanner.
class Reader {
public:
    explicit Reader(std::string_view text) : json_(text, limits()) {}

    Json document() {
        try {
            Json value = read_value();
            json_.finish();
            return value;
        } catch (const JsonScanner::Bad&) {
            throw UpdateError(UNREADABLE);
        }
    }

private:
    static JsonScanner::Limits limits() {
        JsonScanner::Limits l;
        l.max_bytes = MANIFEST_MAX_BYTES;  // no more is ever downloaded
        return l;
    }

    Json read_value() {
        switch (json_.peek()) {
            case '{': {
                Json object = Json::object();
                // A repeated key keeps its last value.
                json_.members([&](const std::string& key) { object[key] = read_value(); });
                return object;
            }
            case '[': {
                Json array = Json::array();
                json_.elements([&] { array.push_back(read_value()); });
                return array;
            }
            case '"': return Json(json_.string());
            default: break;
        }
        if (json_.take("true")) return Json(true);
        if (json_.take("false")) return Json(false);
        if (json_.take("null")) return Json(nullptr);
        if (json_.take("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        if (json_.take("Infinity")) return Json(std::numeric_limits<double>::infinity());
        if (json_.take("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return read_number(json_.number());
    }

    static Json read_number(const JsonScanner::Number& number) {
        std::string_view text = number.text;
        const char* first = text.data();
        const char* last = first + text.size();
        if (number.integral) {
            std::int64_t small = 0;
            auto [p1, e1] = std::from_chars(first, last, small);
            if (e1 == std::errc() && p1 == last) return Json(small);
            std::uint64_t large = 0;
            auto [p2, e2] = std::from_chars(first, last, large);
            if (e2 == std::errc() && p2 == last) return Json(large);
            return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), BIG_INTEGER);
        }
        double value = 0;
        auto [p, ec] = std::from_chars(first, last, value);
        if (ec == std::errc::result_out_of_range) {
            // Beyond the double range: overflow reads as infinity, underflow as zero.
            std::size_t e = text.find_first_of("eE");
            bool negative_exponent = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
            value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
            if (text.front() == '-') value = -value;
        } else if (ec != std::errc() || p != last) {
            throw UpdateError(UNREADABLE);
        }
        return Json(value);
    }

    JsonScanner json_;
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
    // Strict UTF-8: the scanner checks every string, and outside strings only ASCII
    // is JSON (a byte-order mark is not).
    try {
        return Reader(text).document();
    } catch (const JsonScanner::Bad&) {
        throw UpdateError(UNREADABLE);  // longer than any manifest is
    }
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
