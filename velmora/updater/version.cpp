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
            value = value > (max - digit) / 10 ? max : value * 10 + digit;  // saturates
        }
        parts.push_back(value);
    }
    if (parts.empty()) parts.push_back(0);
    return parts;
}

bool is_newer(const std::string& candidate, const std::string& current) {
    // Lexicographic order: a sequence that is a prefix of the other is older.
    return parse_version(candidate) > parse_version(current);
}

bool is_newer(const std::string& candidate) { return is_newer(candidate, common::APP_VERSION); }

}  // namespace velmora::updater
