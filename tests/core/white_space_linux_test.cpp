// The white-space table against ICU's answer for every code point.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "velmora/white_space.h"

namespace velmora {
namespace {

TEST(WhiteSpace, MatchesUnicodeForEveryCodePoint) {
    int spaces = 0;
    for (unsigned cp = 0; cp <= 0x10FFFF; ++cp) {
        bool expected = u_isUWhiteSpace(static_cast<UChar32>(cp));
        ASSERT_EQ(is_unicode_white_space(cp), expected) << std::hex << "U+" << cp;
        spaces += expected;
    }
    EXPECT_EQ(spaces, 25);
}

}  // namespace
}  // namespace velmora
