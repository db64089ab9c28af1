/*
 * Turns version text into lists of numbers and compares them. Both is_newer forms go through
 * parse_version, so text without digits counts as version 0 and is newer than nothing.
 */
#include <limits>

#include "velmora/common.h"
#include "velmora/updater/updater.h"

namespace velmora::updater {

std::vector<std::uint64_t> parse_version(const std::string& text) {
    std::vector<std::uint64_t> parts;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < text.size() && parts.size() < 4;) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            auto digit = static_cast<std::uint64_t>(text[i] - '0');
            // The test comes before the multiplication, so value * 10 + digit cannot wrap; once
            // value reaches max, further digits leave it there.
            value = value > (max - digit) / 10 ? max : value * 10 + digit;  // saturates
        }
        parts.push_back(value);
    }
    if (parts.empty()) parts.push_back(0);
    return parts;
}

namespace {

// Trailing zero parts say nothing: "1.0.2.0" is the release "1.0.2".
std::vector<std::uint64_t> without_trailing_zeros(std::vector<std::uint64_t> parts) {
    while (!parts.empty() && parts.back() == 0) parts.pop_back();
    return parts;
}

}  // namespace

bool is_newer(const std::string& candidate, const std::string& current) {
    // Lexicographic order: a sequence that is a prefix of the other is older.
    return without_trailing_zeros(parse_version(candidate)) > without_trailing_zeros(parse_version(current));
}

bool is_newer(const std::string& candidate) { return is_newer(candidate, common::APP_VERSION); }

}  // namespace velmora::updater
