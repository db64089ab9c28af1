// Lockdown values as JSON, and which names from the phone may be joined to a path.
#include <gtest/gtest.h>

#include "velmora/device/device_plist.h"

namespace velmora::device::detail {
namespace {

// The handle starts as null, so a text that does not parse yields an empty PlistPtr, which the
// caller must check before using it.
PlistPtr parse(const std::string& xml) {
    plist_t p = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &p);
    return PlistPtr(p);
}

TEST(PlistToJson, MapsEveryValueKind) {
    auto p = parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Name</key><string>Anna's iPhone</string>
  <key>On</key><true/>
  <key>Count</key><integer>42</integer>
  <key>Negative</key><integer>-5</integer>
  <key>Ratio</key><real>0.5</real>
  <key>When</key><date>2001-01-01T00:01:00Z</date>
  <key>Bytes</key><data>AAEC/w==</data>
  <key>Short</key><data>YQ==</data>
  <key>List</key><array><string>a</string><dict><key>k</key><false/></dict></array>
</dict></plist>)");
    ASSERT_TRUE(p);
    // The date is one minute into 2001: 978307200 + 60 = 978307260. Data comes out as base64 text
    // with its padding. In the nested list, "a" is no key-value pair, so the braces build an
    // array, while {{"k", false}} builds an object.
    nlohmann::json expected = {
        {"Name", "Anna's iPhone"},
        {"On", true},
        {"Count", 42},
        {"Negative", -5},
        {"Ratio", 0.5},
        {"When", 978307260.0},  // seconds since the Unix epoch
        {"Bytes", "AAEC/w=="},
        {"Short", "YQ=="},
        {"List", {"a", {{"k", false}}}},
    };
    EXPECT_EQ(plist_to_json(p.get()), expected);
    // A null node becomes JSON null instead of being dereferenced.
    EXPECT_EQ(plist_to_json(nullptr), nullptr);
}

TEST(PlainName, OnlyNamesThatStayInTheirFolder) {
    // The explicit length 3 keeps the zero byte inside the last name; without it the string would
    // end at "a" and count as plain.
    const std::pair<std::string, bool> cases[] = {
        {"IMG_0001.JPG", true}, {".hidden", true},     {"..and more", true}, {"", false},
        {".", false},           {"..", false},         {"a/b", false},       {"/", false},
        {"../x", false},        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_name(name), plain) << name;
}

}  // namespace
}  // namespace velmora::device::detail
