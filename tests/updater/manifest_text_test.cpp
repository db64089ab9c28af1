// Versions, the manifest reader, the signed byte string and Ed25519 itself.
#include <gtest/gtest.h>

#include "velmora/updater/crypto.h"
#include "velmora/updater/updater.h"

namespace velmora::testing {
namespace {

using updater::canonical_bytes;
using updater::read_manifest_text;

TEST(Versions, CompareAsUpToFourNumbers) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.10", "1.0.9", true},    {"1.0.2", "1.0.2", false},      {"1.0.2.0", "1.0.2", false},
        {"1.0.2", "1.0.2.0", false},  {"1.0.2.1", "1.0.2", true},     {"1.0.3.0", "1.0.2", true},
        {"1.0", "1.0.0", false},      {"1.0.0", "1.0", false},        {"release", "0.0.1", false},
        {"", "0", false},             {"0.0.1", "no digits", true},   {"1.2.3.4.5", "1.2.3.4", false},
        {"1.2.3.5.0", "1.2.3.4.9", true}, {"2.0-beta3", "2.0.2", true}, {"v1.10.2", "1.9.99", true},
        {"99999999999999999999999", "1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    EXPECT_EQ(updater::parse_version("1.10.2"), (std::vector<std::uint64_t>{1, 10, 2}));
    EXPECT_EQ(updater::parse_version("2.0-beta3"), (std::vector<std::uint64_t>{2, 0, 3}));
    EXPECT_EQ(updater::parse_version("1.2.3.4.5"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(updater::parse_version("none"), (std::vector<std::uint64_t>{0}));
}

// Each expected text was worked out by hand from the rules of the signed form.
TEST(CanonicalBytes, MatchHandComputedForms) {
    struct Case {
        const char* received;
        const char* canonical;  // without the prefix
    };
    const Case cases[] = {
        // The top-level signature goes; a nested one stays. Keys sorted by code point.
        {R"({"version":"1.0.3","signature":"ab","b":{"signature":1,"B":2,"a":3}})",
         R"({"b":{"B":2,"a":3,"signature":1},"version":"1.0.3"})"},
        // Layout of the received text does not matter.
        {"{\n  \"url\" : \"https://x/a/b\",\r\n\t\"size\" : 10\n}", R"({"size":10,"url":"https://x/a/b"})"},
        // Integers exactly, at any size; other numbers in their shortest form.
        {R"({"a":10,"b":10.0,"c":1E3,"d":-0,"e":123456789012345678901234567890,"f":-9223372036854775809})",
         R"({"a":10,"b":10.0,"c":1000.0,"d":0,"e":123456789012345678901234567890,"f":-9223372036854775809})"},
        {R"([1.5,0.0001,0.00001,1e16,1e15,-0.0,2.5e-5,0.1,1.7976931348623157e308,123.456e2,5e-324])",
         R"([1.5,0.0001,1e-05,1e+16,1000000000000000.0,-0.0,2.5e-05,0.1,1.7976931348623157e+308,12345.6,5e-324])"},
        {R"([NaN,Infinity,-Infinity,1e400,-1e400,true,false,null,18446744073709551615])",
         R"([NaN,Infinity,-Infinity,Infinity,-Infinity,true,false,null,18446744073709551615])"},
        // Escapes: the two-character ones, \u for other controls, DEL and all
        // non-ASCII (UTF-16 units, lower-case hex); the slash stays as it is.
        {R"({"notes":"Caf\u00E9 é \"q\" \\ \/ / \b\f\n\r\t \u0001 \u007f 😀 \ud83d\ude00"})",
         R"({"notes":"Caf\u00e9 \u00e9 \"q\" \\ / / \b\f\n\r\t \u0001 \u007f \ud83d\ude00 \ud83d\ude00"})"},
        // Key order by code point: upper case first, U+FFFF before U+1F600.
        {"{\"b\":1,\"B\":2,\"a\":3,\"\xF0\x9F\x98\x80\":4,\"\xEF\xBF\xBF\":5,\"\xC3\xA9\":6}",
         R"({"B":2,"a":3,"b":1,"\u00e9":6,"\uffff":5,"\ud83d\ude00":4})"},
        // A repeated key counts once, with its last value; arrays keep their order.
        {R"({"a":1,"list":[3,1,2],"a":2})", R"({"a":2,"list":[3,1,2]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(canonical_bytes(read_manifest_text(c.received)), std::string("velmora-update-v1:") + c.canonical);
    }
}

TEST(ManifestText, RefusesWhatIsNotStrictJson) {
    const char* const unreadable[] = {
        "\xEF\xBB\xBF{\"a\":1}",  // byte-order mark
        "{\"a\":\"\xC3\"}",       // cut UTF-8
        "{\"a\":\"\xED\xA0\x80\"}",  // an encoded surrogate
        "{\"a\":\"x\"} trailing",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"tab\tinside\"}",
        "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":+1}", "{\"a\":nan}", "{\"a\":1,}", "{'a':1}", "",
    };
    for (const char* text : unreadable) {
        SCOPED_TRACE(text);
        try {
            read_manifest_text(text);
            ADD_FAILURE() << "accepted";
        } catch (const updater::UpdateError& e) {
            EXPECT_STREQ(e.what(), "The update server returned something unreadable.");
        }
    }
    std::string deep(100000, '[');
    EXPECT_THROW(read_manifest_text(deep), updater::UpdateError);
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(Ed25519, PublishedTestVectors) {
    struct Vector {
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.public_key);
        auto key = *updater::crypto::from_hex(v.public_key);
        auto raw = *updater::crypto::from_hex(v.message);
        std::string message(raw.begin(), raw.end());
        auto signature = *updater::crypto::from_hex(v.signature);
        EXPECT_TRUE(updater::crypto::ed25519_verify(key, signature, message));
        auto flipped = signature;
        flipped[10] ^= 1;
        EXPECT_FALSE(updater::crypto::ed25519_verify(key, flipped, message));
        EXPECT_FALSE(updater::crypto::ed25519_verify(key, signature, message + "x"));
        signature.pop_back();
        EXPECT_FALSE(updater::crypto::ed25519_verify(key, signature, message));
    }
}

TEST(Hex, PairsWithSpacesBetweenThem) {
    EXPECT_EQ(*updater::crypto::from_hex("0aFF 10\n2b"), (std::vector<std::uint8_t>{0x0a, 0xff, 0x10, 0x2b}));
    EXPECT_FALSE(updater::crypto::from_hex("0a F"));
    EXPECT_FALSE(updater::crypto::from_hex("0 a"));
    EXPECT_FALSE(updater::crypto::from_hex("zz"));
}

}  // namespace
}  // namespace velmora::testing
