/*
 * Turns numbers, byte counts and calendar times into text, keeping no state between calls.
 * Rounding has a single source: round_to parses back what fixed printed, and size_text compares
 * those rounded figures with its limits, so a choice of unit or decimals agrees with the digits
 * shown. The time functions only lay out the fields of a std::tm, which local_tm makes from a
 * time_t.
 */
#include "velmora/format.h"

#include <charconv>
#include <cstdio>
#include <iterator>

#include "platform/local_time.h"

namespace velmora::format {

std::string fixed(double value, int decimals) {
    // to_chars converts the exact binary value, rounds ties to even like printf, and
    // ignores the locale (the window toolkit sets one with a decimal comma).
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // The largest double has 309 digits before the point, so 400 characters run out only when very
    // many decimals are asked for.
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

double round_to(double value, int decimals) {
    std::string text = fixed(value, decimals);
    double out = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

std::string thousands(std::int64_t value) {
    std::string digits = std::to_string(value);
    std::size_t start = (value < 0) ? 1 : 0;
    std::string out = digits.substr(0, start);
    std::size_t len = digits.size() - start;
    for (std::size_t i = 0; i < len; ++i) {
        // A comma goes in where a multiple of three digits remains: with 1234567, before i = 1 (6
        // left) and i = 4 (3 left).
        if (i > 0 && (len - i) % 3 == 0) out += ',';
        out += digits[start + i];
    }
    return out;
}

std::string size_text(std::int64_t bytes) {
    if (bytes < 1024) {
        std::int64_t n = bytes < 0 ? 0 : bytes;
        return std::to_string(n) + (n == 1 ? " byte" : " bytes");
    }
    static const char* const units[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1024.0;
    for (std::size_t unit = 0;; ++unit, value /= 1024.0) {
        std::string text = fixed(value, 1);
        // Tests the rounded figure, so 99.96 reads "100", not "100.0".
        if (round_to(value, 1) >= 100.0) text = fixed(value, 0);
        // 1048575 bytes is 1023.999 KB, which would read 1024, so it becomes "1.0 MB". GB has no
        // next unit, which ends the loop.
        if (unit + 1 < std::size(units) && round_to(value, 0) >= 1024.0) continue;
        return text + " " + units[unit];
    }
}

std::string counted(std::int64_t n, const char* one, const char* many) {
    return thousands(n) + " " + (n == 1 ? one : many);
}

std::tm local_tm(std::time_t when) {
    // A failed conversion gives an all-zero tm, which iso_local prints as "1900-01-00T00:00:00".
    return platform::local_time(when).value_or(std::tm{});
}

std::string iso_local(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string iso_local_now() { return iso_local(local_tm(std::time(nullptr))); }

std::string clock12(const std::tm& t) {
    int hour = t.tm_hour % 12;
    // Hours 0 and 12 both leave remainder 0 and read as 12.
    if (hour == 0) hour = 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", hour, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

std::string clock24(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string file_stamp(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return buf;
}

}  // namespace velmora::format
