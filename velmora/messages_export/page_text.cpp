// Text forms shared by the pages and the CSV file: dates and times as the export
// shows them, HTML escaping, links, CSV fields.
#include <string>

#include "velmora/format.h"
#include "velmora/messages_export/writer.h"

namespace velmora::messages_export {

namespace detail {

namespace {

// Indexed by LocalTime::weekday, where 0 is Sunday, so the order of the names must not change.
const char* const WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

// Zero-padded decimal without printf: this runs several times per message.
void pad(std::string& out, int value, int width) {
    char buf[12];
    int n = 0;
    bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the smallest int defined: -2147483648 becomes
    // 2147483648, whose ten digits still fit buf.
    unsigned v = negative ? 0u - unsigned(value) : unsigned(value);
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) out += '-';
    // The width counts digits without the sign and is a minimum: 7 at width 2 gives "07", -5 gives
    // "-05", and 12345 at width 4 stays whole.
    for (int i = n; i < width; ++i) out += '0';
    while (n) out += buf[--n];
}

// Characters that need work: escaping or CR LF for HTML, quoting for CSV, keeping in links.
struct CharTable {
    // Indexed by the byte as unsigned char. Bytes from 0x80 up stay false in all three tables, so
    // UTF-8 text passes unchanged through HTML and CSV but is percent-encoded in links.
    bool html[256] = {};
    bool csv[256] = {};
    bool url_plain[256] = {};
    constexpr CharTable() {
        for (unsigned char c : {'&', '<', '>', '"', '\'', '\n'}) html[c] = true;
        for (unsigned char c : {',', '"', '\r', '\n'}) csv[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) url_plain[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) url_plain[c] = true;
        for (int c = '0'; c <= '9'; ++c) url_plain[c] = true;
        for (unsigned char c : {'-', '.', '_', '~'}) url_plain[c] = true;
    }
};
constexpr CharTable CHARS;

}  // namespace

std::string month_text(const LocalTime& t) {
    std::string out = t.month >= 1 && t.month <= 12 ? MONTHS[t.month - 1] : "?";
    out += ' ';
    pad(out, t.year, 4);
    return out;
}

void append_date(std::string& out, const LocalTime& t) {
    pad(out, t.year, 4);
    out += '-';
    pad(out, t.month, 2);
    out += '-';
    pad(out, t.day, 2);
}

void append_datetime(std::string& out, const LocalTime& t) {
    append_date(out, t);
    out += ' ';
    pad(out, t.hour, 2);
    out += ':';
    pad(out, t.minute, 2);
    out += ':';
    pad(out, t.second, 2);
}

// Month must be 1 to 12 and weekday 0 to 6, since both index the name tables directly.
std::string day_text(const LocalTime& t) {
    std::string out = WEEKDAYS[t.weekday];
    out += ", ";
    out += MONTHS[t.month - 1];
    out += ' ';
    pad(out, t.day, 2);
    out += ", ";
    pad(out, t.year, 4);
    return out;
}

void append_time12(std::string& out, const LocalTime& t) {
    // Hours 0 and 12 both leave 0 here and show as 12: 0:05 becomes "12:05 AM", 12:05 "12:05 PM"
    // and 13:05 "01:05 PM".
    int h = t.hour % 12;
    pad(out, h == 0 ? 12 : h, 2);
    out += ':';
    pad(out, t.minute, 2);
    out += t.hour < 12 ? " AM" : " PM";
}

void append_stamp(std::string& out, const LocalTime& t) {
    out += MONTHS[t.month - 1];
    out += ' ';
    pad(out, t.day, 2);
    out += ", ";
    pad(out, t.year, 4);
    out += ' ';
    append_time12(out, t);
}

// Appends unchanged stretches in one piece: start marks the first byte not yet copied, and only a
// replacement moves it. The single quote must be escaped too, because the pages put attribute
// values in single quotes.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!CHARS.html[static_cast<unsigned char>(text[i])]) continue;
        const char* rep = nullptr;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            case '\'': rep = "&#x27;"; break;
            default:
                if (i == 0 || text[i - 1] != '\r') rep = "\r\n";
                break;
        }
        // A line feed that already follows a carriage return stays part of the pending stretch, so
        // "a\r\nb" comes out as it was, while "a\nb" gains the carriage return.
        if (!rep) continue;
        out.append(text, start, i - start);
        out += rep;
        start = i + 1;
    }
    out.append(text, start, std::string_view::npos);
}

// Encodes byte by byte and keeps slashes as folder separators: "a b/é.jpg" becomes
// "a%20b/%C3%A9.jpg". A '#' or '?' in a file name is encoded as well, so it cannot start a
// fragment or query.
void append_link(std::string& out, std::string_view relative_path) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(relative_path.size() + 16);
    for (char ch : relative_path) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '/' || CHARS.url_plain[c]) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 15];
        }
    }
    append_escaped(out, encoded);  // nothing left to escape; kept so the link stays safe if the set grows
}

void append_csv_field(std::string& out, std::string_view field) {
    bool quote = false;
    for (char c : field)
        if (CHARS.csv[static_cast<unsigned char>(c)]) {
            quote = true;
            break;
        }
    if (!quote) {
        out += field;
        return;
    }
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '"') continue;
        // The copied stretch includes the quote itself and the next line adds its double, so a"b
        // is written as "a""b".
        out.append(field, start, i + 1 - start);
        out += '"';
        start = i + 1;
    }
    out.append(field, start, std::string_view::npos);
    out += '"';
}

// Zero takes the plural. The result is a view of the caller's argument, so it lives only as long
// as that text.
std::string_view noun(std::int64_t n, std::string_view one, std::string_view many) { return n == 1 ? one : many; }

}  // namespace detail

// Unlike append_escaped, this leaves line breaks as they are.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace velmora::messages_export
