/*
 * Pins the JSON writer byte for byte. The first test covers layout: indent width, CRLF line ends,
 * key order and empty containers. The second covers strings, which are escaped down to ASCII and
 * then parsed again to show that valid text survives the trip.
 */
#include <gtest/gtest.h>

#include "velmora/json_text.h"

using velmora::Json;

TEST(JsonText, ShapeWithIndentCrlfAndOrder) {
    // "zeta" goes in before "alpha" and must come out first: keys keep insertion order and are not
    // sorted.
    Json record = Json::object();
    record["zeta"] = "z";
    record["alpha"] = {{"n", 1}, {"f", 2.5}, {"t", true}, {"none", nullptr}};
    record["empty_obj"] = Json::object();
    record["empty_list"] = Json::array();
    record["list"] = {1, "two"};
    EXPECT_EQ(velmora::json_text(record, 2),
              "{\r\n"
              "  \"zeta\": \"z\",\r\n"
              "  \"alpha\": {\r\n"
              "    \"n\": 1,\r\n"
              "    \"f\": 2.5,\r\n"
              "    \"t\": true,\r\n"
              "    \"none\": null\r\n"
              "  },\r\n"
              "  \"empty_obj\": {},\r\n"
              "  \"empty_list\": [],\r\n"
              "  \"list\": [\r\n"
              "    1,\r\n"
              "    \"two\"\r\n"
              "  ]\r\n"
              "}");
    // An empty container stays on one line, and no text ends with a line break.
    EXPECT_EQ(velmora::json_text(Json::object(), 1), "{}");
    EXPECT_EQ(velmora::json_text(Json{{"a", 1}}, 1), "{\r\n \"a\": 1\r\n}");
}

TEST(JsonText, StringsAreAsciiOnlyWithSurrogatePairs) {
    // Beyond the BMP a character becomes two escapes: U+1F600 less 0x10000 is 0xF600, whose upper
    // and lower ten bits, 0x3D and 0x200, give d83d and de00. The last row passes its length, or
    // the string would stop at the NUL.
    struct Case { std::string in; std::string out; } cases[] = {
        {"plain", "\"plain\""},
        {"caf\xC3\xA9", "\"caf\\u00e9\""},
        {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},      // beyond the BMP
        {"\xE2\x82\xAC", "\"\\u20ac\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"\n\r\t\b\f\x01\x7f", "\"\\n\\r\\t\\b\\f\\u0001\x7f\""},
        {"bad\xFFz", "\"bad\\ufffdz\""},                   // not UTF-8: replaced, not dropped
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
    };
    for (const auto& c : cases) {
        std::string out;
        velmora::append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
        // What we write reads back as the same text (valid input only).
        if (c.in.find('\xFF') == std::string::npos) {
            // The replaced byte is left out because it reads back as U+FFFD, not as itself.
            EXPECT_EQ(Json::parse(out).get<std::string>(), c.in);
        }
    }
}
