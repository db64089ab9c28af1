// Names beyond ASCII reach the file system as the same characters on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/utf8_path.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora::platform::path_text;
using velmora::platform::utf8_path;

TEST(Utf8Path, NamesBeyondAsciiRoundTripThroughTheFileSystem) {
    velmora::testing::TempDir dir;
    // A typographic apostrophe (outside every ANSI code page but 1252's), Greek,
    // Chinese and an emoji outside the Basic Multilingual Plane.
    for (const std::string name : {"Anna\u2019s iPhone", "\u0391\u03b8\u03b7\u03bd\u03ac", "\u76f8\u518c",
                                   "Trip \U0001F30A.HEIC"}) {
        const fs::path file = dir.path() / utf8_path(name);
        velmora::platform::write_file_atomic(file, dir.path() / "staging.tmp", name);
        bool found = false;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (path_text(entry.path().filename()) == name) found = true;
        EXPECT_TRUE(found) << name;
        EXPECT_EQ(path_text(file.filename()), name);
        EXPECT_EQ(file.filename().string(), name) << "string() is UTF-8 too";
        fs::remove(file);
    }
    // One character for the apostrophe, not three bytes read as three characters.
    EXPECT_EQ(utf8_path("Anna\u2019s iPhone").u16string().size(), 13u);
}

// Bytes that are not UTF-8 (a phone may send such a name) each become U+FFFD where a
// file name must be UTF-16; everything well formed is kept as it is.
TEST(Utf8Path, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"IMG_0001.HEIC", "IMG_0001.HEIC"},
        {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"IMG_\xFF.JPG", "IMG_" + R + ".JPG"},
        {"\xC0\xAF", R + R},              // an overlong "/" never becomes a separator
        {"\xED\xA0\x80", R + R + R},      // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"end\xE2\x82", "end" + R + R},   // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(velmora::platform::detail::well_formed_utf8(c.in), c.out) << c.in;
}
