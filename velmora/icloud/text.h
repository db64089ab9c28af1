#pragma once
// Small text helpers for reading the tool's output lines (ASCII white space and
// case only: the tool's own words are ASCII; names and paths pass through as bytes).
#include <cctype>
#include <string>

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

}  // namespace velmora::icloud
