// The nesting check that runs before libplist parses plists from outside.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "platform/device_backup/plist_guard.h"

namespace velmora::device_backup {
namespace {

void put_be(std::string& out, std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A binary plist of `count` one-element arrays, object i holding object `next(i)`;
// the last one empty (or pointing where `next` says). Four-byte offsets and refs.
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
            put_be(body, static_cast<std::uint64_t>(child), 4);
        }
    }
    std::uint64_t table = body.size();
    for (auto o : offsets) put_be(body, o, 4);
    body += std::string(6, '\0');
    body += '\x04';  // offset size
    body += '\x04';  // ref size
    put_be(body, count, 8);
    put_be(body, 0, 8);  // top object
    put_be(body, table, 8);
    return body;
}

std::string nested_bplist(std::uint32_t depth) {
    return arrays_bplist(depth, [&](std::uint32_t i) { return i + 1 < depth ? std::int64_t(i) + 1 : -1; });
}

std::string nested_xml(std::size_t depth) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (std::size_t i = 0; i < depth; ++i) text += "<array>";
    text += "<array/><!-- <array><array> -->";
    for (std::size_t i = 0; i < depth; ++i) text += "</array>";
    return text + "</plist>";
}

// What libplist itself writes for an ordinary message.
std::string ordinary_message() {
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("DLMessageProcessMessage"));
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "ErrorCode", plist_new_uint(0));
    plist_array_append_item(array, dict);
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(array, &bin, &length);
    std::string out(bin, length);
    std::free(bin);
    plist_free(array);
    return out;
}

TEST(PlistGuard, RefusesWhatWouldOverflowTheParser) {
    struct Case {
        std::string name;
        std::string data;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"an ordinary message", ordinary_message(), true},
        {"binary, as deep as allowed", nested_bplist(MAX_PLIST_DEPTH), true},
        {"binary, one deeper", nested_bplist(MAX_PLIST_DEPTH + 1), false},
        {"binary, 100,000 deep", nested_bplist(100000), false},
        {"binary, a circle", arrays_bplist(3, [](std::uint32_t i) { return std::int64_t((i + 1) % 3); }), false},
        {"binary, a reference past the last object", arrays_bplist(2, [](std::uint32_t i) { return std::int64_t(i) + 5; }),
         false},
        {"xml, as deep as allowed", nested_xml(MAX_PLIST_DEPTH), true},
        {"xml, one deeper", nested_xml(MAX_PLIST_DEPTH + 1), false},
        {"xml, 100,000 deep", nested_xml(100000), false},
        {"not a plist at all", "hello", true},
    };
    for (const auto& c : cases) EXPECT_EQ(plist_depth_ok(c.data), c.ok) << c.name;
}

}  // namespace
}  // namespace velmora::device_backup
