#pragma once
// Binary plists built byte by byte, for what libplist itself would never write:
// nesting deep enough to overflow a recursive parser, circles, references past the
// last object.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

inline void put_big_endian(std::string& out, std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// `count` one-element arrays, object i holding object `next(i)` (an empty array
// where `next` is negative); object 0 on top. Four-byte offsets and references.
template <typename Next>
std::string arrays_bplist(std::uint32_t count, Next next) {
    std::string body = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < count; ++i) {
        offsets.push_back(static_cast<std::uint32_t>(body.size()));
        std::int64_t child = next(i);
        if (child < 0) {
            body += '\xA0';
        } else {
            body += '\xA1';
            put_big_endian(body, static_cast<std::uint64_t>(child), 4);
        }
    }
    std::uint64_t table = body.size();
    for (auto o : offsets) put_big_endian(body, o, 4);
    body += std::string(6, '\0');
    body += '\x04';  // offset size
    body += '\x04';  // reference size
    put_big_endian(body, count, 8);
    put_big_endian(body, 0, 8);  // top object
    put_big_endian(body, table, 8);
    return body;
}

// `depth` arrays, each holding the next.
inline std::string nested_bplist(std::uint32_t depth) {
    return arrays_bplist(depth, [&](std::uint32_t i) { return i + 1 < depth ? std::int64_t(i) + 1 : -1; });
}

}  // namespace velmora::testing
