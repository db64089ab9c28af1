// The reading stage's decoders: timestamps, attributed bodies, names and buckets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/backup_builder.h"
#include "tests/support/time_zone.h"
#include "velmora/messages_export/messages_export.h"

namespace velmora::messages_export {
namespace {

using std::chrono::microseconds;

// Turns a decoded time into UTC text without asking the local time zone, so the expected strings
// hold on any machine. A value that the decoder rejects becomes "absent" and fits the same table
// column. Rounding down, not toward zero, keeps the time of day between 0 and 24 hours even for
// dates before the clock's epoch.
std::string utc_text(const std::optional<DateTime>& t) {
    if (!t) return "absent";
    auto secs = std::chrono::floor<std::chrono::seconds>(*t);
    auto days = std::chrono::floor<std::chrono::days>(secs);
    std::chrono::year_month_day ymd(days);
    std::chrono::hh_mm_ss hms(secs - days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
                  long(hms.seconds().count()));
    return buf;
}

// Values count from the start of 2001, in seconds or, above 1000000000000, in nanoseconds. That
// number itself is still read as seconds and lies too far ahead, while one more is about 1000
// seconds, or 00:16:40. Zero means no date, yet -1 is a real time. 260000000000 seconds would pass
// the year 9999 and -64000000000 would fall before the year 1, so both are absent.
TEST(AppleTime, ConvertsSecondsAndNanosecondsAndRejectsTheOutOfRange) {
    struct Case {
        std::optional<std::int64_t> value;
        const char* utc;
    } cases[] = {
        {std::nullopt, "absent"},
        {0, "absent"},
        {1, "2001-01-01 00:00:01"},
        {60, "2001-01-01 00:01:00"},
        {-1, "2000-12-31 23:59:59"},
        {700000000, "2023-03-08 20:26:40"},
        {700000000000000000, "2023-03-08 20:26:40"},
        {1000000000000, "absent"},
        {1000000000001, "2001-01-01 00:16:40"},
        {260000000000, "absent"},
        {-64000000000, "absent"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utc_text(apple_time_to_datetime(c.value)), c.utc) << (c.value ? *c.value : -42);
        // The overload for reals must agree with the one for integers on every row; the larger
        // values in the table are exact as doubles too.
        std::optional<double> d = c.value ? std::optional<double>(double(*c.value)) : std::nullopt;
        EXPECT_EQ(utc_text(apple_time_to_datetime(d)), c.utc) << "as real";
    }
    auto fraction = apple_time_to_datetime(std::optional<double>(1.25));
    ASSERT_TRUE(fraction);
    // The count is in microseconds, so the quarter second of 1.25 is left as 250000 once whole
    // seconds are taken off.
    EXPECT_EQ(fraction->time_since_epoch().count() % 1000000, 250000);
}

TEST(AppleTime, ShownInThePcsLocalTimeZone) {
    // EST5 is five hours behind UTC with no daylight saving, so 20:26:40 reads 15:26:40. The last
    // number compared is the weekday, 3 for Wednesday.
    testing::ScopedTimeZone zone("EST5");
    LocalTime t = to_local(*apple_time_to_datetime(std::optional<std::int64_t>(700000000)));
    EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.weekday}),
              (std::vector<int>{2023, 3, 8, 15, 26, 40, 3}));
    // A change of zone within one process must show at once, so to_local may not hold on to the
    // earlier offset.
    zone.set("UTC0");
    t = to_local(*apple_time_to_datetime(std::optional<std::int64_t>(700000000)));
    EXPECT_EQ(t.hour, 20);
}

TEST(AttributedBody, FindsTheStringAfterItsMarker) {
    // Five bytes stand between the word NSString and the length of the text; the decoder skips
    // them.
    std::string marker = std::string("junk NSString") + "\x01\x94\x84\x01\x2b";
    std::string long_text(300, 'a');
    // A length byte of 0x81 says that the real length follows in two bytes, low byte first: 2c 01
    // is 0x012c, or 300.
    std::string long_blob = marker + "\x81\x2c\x01" + long_text;
    // A length larger than what is left yields the rest: with 200 bytes cut off, 100 of the 300
    // letters come back. A length of 7 with nothing after it gives an empty text, which differs
    // from no text at all. Bytes that are not UTF-8 become U+FFFD.
    struct Case {
        std::optional<std::string> blob;
        std::optional<std::string> text;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {std::string(), std::nullopt},
        {marker + "\x05Hello tail", std::string("Hello")},
        {long_blob, long_text},
        {long_blob.substr(0, long_blob.size() - 200), std::string(100, 'a')},
        {marker, std::nullopt},                        // five bytes after the marker
        {marker + "\x07", std::string()},              // exactly six
        {std::string("NSStrin\x05Hello"), std::nullopt},
        {marker + "\x03" "a\xffz", std::string("a\xEF\xBF\xBDz")},
        {testing::attributed_body("From the builder"), std::string("From the builder")},
        {testing::attributed_body(std::string(200, 'b')), std::string(200, 'b')},
    };
    for (const auto& c : cases) {
        auto got = decode_attributed_body(c.blob ? std::optional<std::string_view>(*c.blob) : std::nullopt);
        EXPECT_EQ(got, c.text) << (c.blob ? c.blob->substr(0, 20) : "absent");
    }
}

TEST(Names, PhoneKeysFileNamesHandlesAndBuckets) {
    // Only digits count, and of those the last ten, so a country code drops out: 442079460958
    // becomes 2079460958. Shorter numbers stay whole.
    EXPECT_EQ(normalize_phone("+1 (555) 123-4567"), "5551234567");
    EXPECT_EQ(normalize_phone("+44 20 7946 0958"), "2079460958");
    EXPECT_EQ(normalize_phone("12345"), "12345");
    EXPECT_EQ(normalize_phone(std::nullopt), "");

    // Keys must already be in the form that the lookup makes: addresses in lower case, phone
    // numbers as their last ten digits.
    Contacts contacts{{"alice@example.com", "Alice"}, {"5551234567", "Bob"}, {"\xC3\xA9lan@example.com", "Elan"}};
    EXPECT_EQ(display_name_for_handle(std::nullopt, contacts), "Unknown");
    EXPECT_EQ(display_name_for_handle("", contacts), "Unknown");
    EXPECT_EQ(display_name_for_handle("  Alice@Example.COM ", contacts), "Alice");
    EXPECT_EQ(display_name_for_handle("\xC3\x89LAN@EXAMPLE.COM", contacts), "Elan");  // beyond ASCII too
    EXPECT_EQ(display_name_for_handle("+1 555 123 4567", contacts), "Bob");
    // Trimming and lower case serve the lookup only; a handle without a contact comes back
    // unchanged, spaces included.
    EXPECT_EQ(display_name_for_handle(" Stranger@X ", contacts), " Stranger@X ");

    // The part before the slash decides, in either case; whatever is not an image, video or audio,
    // or has no type, is a document.
    EXPECT_EQ(bucket_for("IMAGE/JPEG"), "Photos");
    EXPECT_EQ(bucket_for("video/mp4"), "Videos");
    EXPECT_EQ(bucket_for("audio/x-caf"), "Audio");
    EXPECT_EQ(bucket_for("application/pdf"), "Documents");
    EXPECT_EQ(bucket_for(std::nullopt), "Documents");

    // The single quote matters as much as the double one, since the pages put their attributes in
    // single quotes.
    EXPECT_EQ(html_escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#x27;&lt;/a&gt;");
}

// Every name made from a conversation name fits a file system and reads as it shows.
TEST(Names, SafeFilenameFitsEveryFileSystem) {
    // Sixty-three of these make 252 bytes; one more would make 256 and pass the limit of 255.
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    std::string hundred_emoji, cut_emoji;
    for (int i = 0; i < 100; ++i) hundred_emoji += emoji;
    for (int i = 0; i < 63; ++i) cut_emoji += emoji;  // 80 characters would be 320 bytes
    // Both limits apply, maxlen in characters and 255 in bytes, and spaces and dots at the ends go
    // after the cut as well. A name with nothing left becomes "conversation".
    struct Case {
        std::string name;
        std::size_t maxlen;
        std::string want;
    } cases[] = {
        {" /:*?  ", 80, "conversation"},
        {std::string(100, 'n'), 80, std::string(80, 'n')},
        {"a/b:c?d", 80, "abcd"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // characters, not bytes
        {hundred_emoji, 80, cut_emoji},                    // and bytes: at most 255
        {"ab  cd", 3, "ab"},                               // a cut leaves no trailing space
        {"  Trip. ", 80, "Trip"},                          // Windows drops trailing dots
        {std::string("x\0one", 5), 80, "xone"},            // NUL and other controls go
        {"tab\there\x7f\xC2\x85", 80, "tabhere"},
        {std::string("\0", 1), 80, "conversation"},
        {"..", 80, "conversation"},                        // never a hidden or parent name
        {". .hidden", 80, "hidden"},
        {"evil\xE2\x80\xAEgpj.exe", 80, "evilgpj.exe"},    // no direction override
        {"CON", 80, "CON_"},                               // Windows device names
        {"lpt1.txt", 80, "lpt1_.txt"},
        {"COM10", 80, "COM10"},
        {"\xC3\x28" "bad", 80, "\xEF\xBF\xBD(bad"},          // malformed UTF-8 becomes U+FFFD
        {"#1 Fans 100%", 80, "#1 Fans 100%"},
    };
    for (const auto& c : cases) {
        std::string got = safe_filename(c.name, c.maxlen);
        EXPECT_EQ(got, c.want) << c.name;
        // Checked on each row, whatever maxlen allows.
        EXPECT_LE(got.size(), 255u) << c.name;
    }
}

}  // namespace
}  // namespace velmora::messages_export

#include "velmora/messages_export/message_store.h"

namespace velmora::messages_export {
namespace {

TEST(AppleTime, CachedLocalClockAgreesAcrossDaylightSavingChanges) {
    testing::ScopedTimeZone time_zone("UTC0");
    // A zone with daylight saving, one whose offset is no whole number of hours, and one that
    // never changes.
    for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "<+0545>-5:45", "UTC0"}) {
        time_zone.set(zone);
        // Made anew after each change of zone, so nothing it remembers from one zone can answer
        // for the next.
        detail::LocalClock clock;
        // 2023-03-26 and 2023-10-29, when central Europe changes its clocks, in 7-minute steps.
        for (std::int64_t base : {701481600LL, 720230400LL})
            for (std::int64_t s = base - 86400; s < base + 86400; s += 7 * 60 + 3) {
                DateTime t = *apple_time_to_datetime(std::optional<std::int64_t>(s));
                // The same clock object serves the whole run of times, so a remembered offset that
                // outlives a clock change would differ from the fresh conversion beside it.
                LocalTime a = clock(t), b = to_local(t);
                ASSERT_EQ((std::vector<int>{a.year, a.month, a.day, a.hour, a.minute, a.second, a.weekday}),
                          (std::vector<int>{b.year, b.month, b.day, b.hour, b.minute, b.second, b.weekday}))
                    << zone << " " << s;
            }
    }
}

}  // namespace
}  // namespace velmora::messages_export

#include "velmora/messages_export/names.h"

namespace velmora::messages_export {
namespace {

// Two names that a case-insensitive drive takes as one fold to the same key;
// others do not.
TEST(Names, FoldCaseMeetsWhereCaseInsensitiveDrivesMeet) {
    // Folding goes beyond lower case: sharp s equals ss, and a letter followed by a combining
    // accent equals the single accented letter. An accent still counts, so élan and elan stay
    // apart.
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"Alice Smith", "ALICE sMITH", true},
        {"\xC3\x89lan", "\xC3\xA9lan", true},                                                   // Élan, élan
        {"\xCE\xA9mega", "\xCF\x89MEGA", true},                                                 // Greek
        {"\xD0\x96\xD0\xB5\xD0\xBD\xD1\x8F", "\xD0\xB6\xD0\x95\xD0\x9D\xD0\xAF", true},         // Cyrillic
        {"\xC4\xB1", "i", true},                                                                // dotless i
        {"Stra\xC3\x9F" "e", "STRASSE", true},
        {"E\xCC\x81lan", "\xC3\xA9lan", true},                                                  // decomposed
        {"\xC3\xA9lan", "elan", false},
        {"a", "b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::fold_case(c.a) == detail::fold_case(c.b), c.same) << c.a << " / " << c.b;

    // insert reports whether the name was new after folding, which is how a clash is noticed;
    // contains folds its argument too.
    detail::FoldedNames names;
    EXPECT_TRUE(names.insert("\xC3\x89lan.html"));
    EXPECT_FALSE(names.insert("\xC3\xA9LAN.HTML"));
    EXPECT_TRUE(names.contains("\xC3\xA9lan.html"));
}

// A name with an ending keeps it when cut to fit.
TEST(Names, FitNameCutsTheStemAtACharacterBoundary) {
    std::string stem;
    for (int i = 0; i < 200; ++i) stem += "\xC3\xA9";  // 400 bytes
    // The ending takes 6 of the 255 bytes and leaves 249, but each character has two bytes, so 248
    // are used.
    std::string fitted = detail::fit_name(stem, "_2.jpg");
    EXPECT_EQ(fitted.size(), 254u);  // 248 bytes of whole characters, then the ending
    EXPECT_TRUE(fitted.ends_with("\xC3\xA9_2.jpg"));
    EXPECT_EQ(detail::fit_name("short", ".html"), "short.html");
    // The cut keeps 251 letters beside the 4 bytes of the ending; the spaces and dots at the end
    // of the stem are lost with the rest.
    EXPECT_EQ(detail::fit_name(std::string(300, 'a') + "   ..", ".txt").size(), 255u);
    // The extension keeps its dot and its case; a leading dot alone starts none.
    EXPECT_EQ(detail::split_extension("IMG_0001.JPG").extension, ".JPG");
    EXPECT_EQ(detail::split_extension(".profile").extension, "");
    EXPECT_EQ(detail::split_extension("x.this-is-no-extension").extension, "");
}

}  // namespace
}  // namespace velmora::messages_export
