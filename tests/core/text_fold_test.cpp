// Keys for matching names, as each system's own Unicode calls make them: the names
// people use must meet (or stay apart) alike on every system.
#include <gtest/gtest.h>

#include "platform/text_fold.h"

namespace velmora::platform {
namespace {

TEST(TextFold, NamesMeetWhereCaseAndCompositionDiffer) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"Alice Smith", "aLICE sMITH", true},
        {"\xC3\x89lan", "\xC3\xA9LAN", true},                                           // Élan, éLAN
        {"E\xCC\x81lan", "\xC3\xA9lan", true},                                          // decomposed é
        {"\xCE\xA9mega", "\xCF\x89MEGA", true},                                         // Greek
        {"\xCF\x83\xCE\xBF\xCF\x86\xCF\x8C\xCF\x82", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8C\xCE\xA3", true},  // final sigma
        {"\xD0\x96\xD0\xB5\xD0\xBD\xD1\x8F", "\xD0\xB6\xD0\x95\xD0\x9D\xD0\xAF", true}, // Cyrillic
        {"\xC4\xB1", "I", true},                                                        // dotless i
        {"Stra\xC3\x9F" "e", "STRASSE", true},                                          // sharp s
        {"\xEF\xAC\x81le", "FILE", true},                                               // fi ligature
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "ab", true},                                       // full-width letters
        {"Al\xC2\xADice", "alice", true},                                               // soft hyphen
        {"Bo\xE2\x80\x8B" "b", "bob", true},                                            // zero-width space
        {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC", true},                 // CJK
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},                                 // emoji
        {"\xC3\xA9lan", "elan", false},
        {"Anna", "Anne", false},
        {"\xCE\xA9", "O", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fold_for_matching(c.a) == fold_for_matching(c.b), c.same) << c.a << " / " << c.b;
}

TEST(TextFold, KeysAreLowerCaseText) {
    EXPECT_EQ(fold_for_matching("\xC3\x89LAN"), "\xC3\xA9lan");
    EXPECT_EQ(fold_for_matching("Stra\xC3\x9F" "e"), "strasse");
    EXPECT_EQ(fold_for_matching(""), "");
}

}  // namespace
}  // namespace velmora::platform
