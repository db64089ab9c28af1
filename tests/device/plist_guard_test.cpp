// The nesting check that runs before libplist parses plists from outside.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "velmora/device_backup/plist_guard.h"
#include "tests/support/deep_plist.h"

namespace velmora::device_backup {
namespace {

using testing::arrays_bplist;
using testing::nested_bplist;

// Wraps an empty array in `depth` open ones: nested_xml(2) gives two <array> tags around <array/>,
// then two closing tags.
std::string nested_xml(std::size_t depth) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (std::size_t i = 0; i < depth; ++i) text += "<array>";
    // Neither the self-closed array nor the unclosed tags inside the XML comment may count as
    // levels, or the case at exactly MAX_PLIST_DEPTH would be refused.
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
    // The array now owns dict, so the single plist_free below releases the whole tree.
    plist_array_append_item(array, dict);
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(array, &bin, &length);
    // Binary plists can hold zero bytes, so the copy goes by length; the buffer is separate from
    // the tree and needs its own free.
    std::string out(bin, length);
    std::free(bin);
    plist_free(array);
    return out;
}

// Only the guard sees these inputs, never libplist, so a wrong verdict shows as a failed
// expectation rather than an exhausted stack.
TEST(PlistGuard, RefusesWhatWouldOverflowTheParser) {
    struct Case {
        std::string name;
        std::string data;
        bool ok;
    };
    // The circle runs 0, 1, 2 and back to 0; the stray references are 5 and 6 among two objects.
    // "hello" passes because the guard judges nesting, not format.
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
