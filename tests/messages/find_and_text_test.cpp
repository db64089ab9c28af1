// Finding a message in the export: the index's search by participant and message
// with links to the message on its page, each page's date range and month list,
// and the plain-text copy of every conversation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

#include "tests/messages/sample_backup.h"
#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"
#include "velmora/messages_export/messages_export.h"
#include "platform/utf8_path.h"

namespace velmora::messages_export {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Added to a phone time to get Unix time: 700000000 + 978307200 = 1678307200, which is the UTC
// moment noted at T0.
constexpr std::int64_t PHONE_EPOCH = 978307200;  // 2001-01-01 in Unix time
constexpr std::int64_t T0 = 700000000;           // 2023-03-08 20:26:40 UTC
const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

// Holds what these tests share: a directory for the backup and the export, and a time zone pinned
// to UTC. The expected dates are written or computed in UTC, so without the pin they could depend
// on the zone of the machine.
class FindAndText : public ::testing::Test {
protected:
    testing::ScopedTimeZone utc_{"UTC0"};
    testing::TempDir dir_;
};

// Shifts phone seconds to the Unix epoch and splits them with gmtime_r, which ignores the TZ
// setting. The expected values therefore do not rely on the fixture's zone being right.
std::tm utc(std::int64_t phone_seconds) {
    std::time_t t = static_cast<std::time_t>(phone_seconds + PHONE_EPOCH);
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

// Gives dates such as 2023-03-08: ten characters and the terminator, which fit the 16-byte buffer
// for four-digit years.
std::string ymd(const std::tm& t) {
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
    return buf;
}

// "Weekend trip": Bob (by his contact) and me, one message an hour, long enough
// for two pages and fourteen months.
TEST_F(FindAndText, SearchFindsParticipantsAndLinksEachMessageToItsPageAndMonth) {
    // The tests below expect page i / 10000, so message 10000 stands alone on the second page. It
    // comes 10000 hours after T0, at 2024-04-28 12:26:40, which makes the conversation touch
    // fourteen months, March 2023 to April 2024.
    constexpr int N = 10001;
    std::vector<std::int64_t> ids;
    {
        // The builders and their scratch files live only in this block. The databases go into the
        // backup as bytes, so the export needs nothing but the finished backup directory.
        testing::TempDir scratch;
        testing::BackupBuilder backup(dir_ / "backup");
        testing::SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t bob = sms.add_handle("+15550001111");
        std::int64_t trip = sms.add_chat("chat-trip", std::string("Weekend trip"));
        for (int i = 0; i < N; ++i) {
            // Odd messages are mine and carry handle 0, even ones are Bob's. That is why 9999 is
            // expected from "Me" and 0 and 10000 from "Bob Stone".
            bool mine = i % 2 == 1;
            // Dates are stored in nanoseconds, hence the factor of 1000000000. The largest,
            // 736000000 seconds, becomes 7.36e17 and still fits a signed 64-bit integer. The text
            // holds the message's number, so that each message adds a word of its own to the
            // index.
            ids.push_back(sms.add_message({"m" + std::to_string(i), std::nullopt, (T0 + i * 3600LL) * 1000000000LL,
                                           mine, mine ? 0 : bob, std::string("iMessage")}));
            sms.link(trip, ids.back());
        }
        // The file is read as raw bytes below, so the rows must be committed first.
        sms.commit();
        {
            // This builder has no commit call here; its block ends before AddressBook.sqlitedb is
            // read below, so it is destroyed by then.
            testing::AddressBookBuilder ab(scratch / "AddressBook.sqlitedb");
            // The number is spaced differently from the handle +15550001111 on purpose. The sender
            // "Bob Stone" expected below appears only if the two are matched in spite of the
            // spaces.
            ab.add_person("Bob", "Stone", std::nullopt, {"+1 555 000 1111"});
        }
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
        backup.add_file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
                        read_file(scratch / "AddressBook.sqlitedb"));
        backup.finish();
    }
    export_messages(dir_ / "backup", dir_ / "out");
    fs::path pages = dir_ / "out" / "conversations";
    const std::vector<std::string> names{"Weekend trip.html", "Weekend trip_page2.html"};
    std::vector<std::string> html{read_file(pages / velmora::platform::utf8_path(names[0])), read_file(pages / velmora::platform::utf8_path(names[1]))};
    // Returns the page, 0 or 1, that holds the message's anchor, -1 if neither does and 99 if both
    // do, so comparing with a page number also proves the anchor is not on the other page. The
    // closing quote in the anchor keeps id 1 from matching id 10.
    auto page_of = [&](std::int64_t id) {
        std::string anchor = "id='m" + std::to_string(id) + "'>";
        int found = -1;
        for (int p = 0; p < 2; ++p)
            if (html[p].find(anchor) != std::string::npos) found = found == -1 ? p : 99;
        return found;
    };

    // The index: Bob's name and number among the conversation's words, the pages
    // as links, and an entry per message naming its page and anchor.
    std::string index = read_file(dir_ / "out" / "search-index.js");
    // Found without std::regex, whose recursion does not take texts this long.
    const std::string words_start = "\"words\": [\r\n\"";
    // Moves to just past the opening quote of the first word string; the text up to the next quote
    // is then the whole list, split at white space below.
    std::size_t at = index.find(words_start);
    ASSERT_NE(at, std::string::npos);
    at += words_start.size();
    std::set<std::string> words;
    std::istringstream in(index.substr(at, index.find('"', at) - at));
    for (std::string w; in >> w;) words.insert(w);
    // Words are looked up whole in the set, so "m0" cannot be satisfied by a longer word that
    // contains it. They are expected in lower case and the number without its plus sign. The first
    // and last messages show that the list covers both pages.
    for (const char* w : {"bob", "stone", "15550001111", "m0", "m10000"}) EXPECT_TRUE(words.count(w)) << w;
    EXPECT_NE(index.find("\"pages\": [\r\n[\"conversations/Weekend%20trip.html\","
                         "\"conversations/Weekend%20trip_page2.html\"]]"),
              std::string::npos);
    // A message by its number in the loop above, with the sender the index should show for it.
    struct Entry {
        int i;
        std::string sender;
    };
    // These are the first message, the last one on page 0 and the only one on page 1, so a page
    // boundary off by one shows up here.
    for (const Entry& e : std::initializer_list<Entry>{{0, "Bob Stone"}, {9999, "Me"}, {10000, "Bob Stone"}}) {
        std::tm t = utc(T0 + e.i * 3600LL);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %I:%M %p", &t);
        int page = e.i / 10000;
        // An entry carries the page number, message id, time, sender and text after a leading 0,
        // which is the same for this single conversation. Message 0 gives [0,0,id,"2023-03-08
        // 08:26 PM","Bob Stone","m0"] with its database id in the third place.
        std::string entry = "[0," + std::to_string(page) + "," + std::to_string(ids[e.i]) + ",\"" + when + "\",\"" +
                            e.sender + "\",\"m" + std::to_string(e.i) + "\"]";
        EXPECT_NE(index.find(entry), std::string::npos) << entry;
        EXPECT_EQ(page_of(ids[e.i]), page) << e.i;
    }
    EXPECT_NE(index.find("\"complete\": true};"), std::string::npos);
    std::string index_page = read_file(dir_ / "out" / "index.html");
    EXPECT_NE(index_page.find("<div class='search-results' id='results'></div>"), std::string::npos);

    // Every page: the conversation's date range, and a month list whose links open
    // the right page at the month's first message.
    std::string range = "<p class='date-range'>" + ymd(utc(T0)) + " to " + ymd(utc(T0 + (N - 1) * 3600LL)) + "</p>";
    std::vector<std::string> expected;  // "label|page|id"
    for (int i = 0; i < N; ++i) {
        std::tm t = utc(T0 + i * 3600LL), before = utc(T0 + (i - 1) * 3600LL);
        // The first message needs its own condition: the hour before T0 is also in March, so
        // comparing months alone would leave out March 2023. For the rest the month is enough,
        // since neighbours are only an hour apart.
        if (i == 0 || t.tm_mon != before.tm_mon)
            expected.push_back(std::string(MONTHS[t.tm_mon]) + " " + std::to_string(1900 + t.tm_year) + "|" +
                               std::to_string(i / 10000) + "|" + std::to_string(ids[i]));
    }
    // Checks the test's own data before the pages: a changed N or T0 would otherwise quietly alter
    // what is being tested.
    ASSERT_EQ(expected.size(), 14u);
    for (int p = 0; p < 2; ++p) {
        EXPECT_NE(html[p].find(range), std::string::npos) << p;
        std::size_t from = html[p].find("<nav class='date-jump'>Jump to:");
        ASSERT_NE(from, std::string::npos) << p;
        // Only the navigation block goes to the regex, which keeps its input short and leaves out
        // the page's other links.
        std::string nav = html[p].substr(from, html[p].find("</nav>", from) - from);
        // The groups are the file, empty for a link within the same page, then the message id and
        // the month's label.
        std::regex link(" <a href='([^'#]*)#m([0-9]+)'>([^<]*)</a>");
        std::vector<std::string> months;
        for (std::sregex_iterator it(nav.begin(), nav.end(), link), end; it != end; ++it) {
            std::string file = (*it)[1].str();
            // Turns the link into a page number: an empty file means the page being read, a known
            // name its index, and another name -1, which matches no expected entry.
            int target = file.empty() ? p : file == "Weekend%20trip_page2.html" ? 1 : file == "Weekend%20trip.html" ? 0 : -1;
            months.push_back((*it)[3].str() + "|" + std::to_string(target) + "|" + (*it)[2].str());
            EXPECT_EQ(page_of(std::stoll((*it)[2].str())), target) << (*it)[0];
        }
        // Both pages must have the full list in the same order, not just the months they contain
        // themselves.
        EXPECT_EQ(months, expected) << p;
    }
}

// A member who never wrote is found by name and number; a message of attachments
// only is listed by its sender and file names.
TEST_F(FindAndText, SearchFindsSilentMembersAndAttachmentOnlyMessages) {
    // Declared outside the block because the id is assigned by the database builder and needed
    // again for the expected entry.
    std::int64_t photo_message = 0;
    {
        testing::TempDir scratch;
        testing::BackupBuilder backup(dir_ / "backup");
        testing::SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t bob = sms.add_handle("+15550001111"), dana = sms.add_handle("dana@example.com");
        std::int64_t trip = sms.add_chat("chat-trip", std::string("Weekend trip"));
        sms.add_member(trip, bob);
        // Dana is linked to the chat only as a member and sends nothing, so her words can reach
        // the index only through the membership.
        sms.add_member(trip, dana);
        sms.link(trip, sms.add_message({"hello", std::nullopt, T0 * 1000000000LL, false, bob, "iMessage"}));
        photo_message = sms.add_message({std::nullopt, std::nullopt, (T0 + 60) * 1000000000LL, false, bob, "iMessage"});
        sms.link(trip, photo_message);
        // The attachment's file is never added to the backup; the expected entry needs only the
        // name recorded in the database.
        sms.attach(photo_message, sms.add_attachment("~/Library/SMS/Attachments/ab/01/G1/beach day.jpg", "image/jpeg"));
        sms.commit();
        {
            testing::AddressBookBuilder ab(scratch / "AddressBook.sqlitedb");
            // Only Dana has a contact. Bob therefore stays "+15550001111" as the sender in the
            // entry expected below.
            ab.add_person("Dana", "Quiet", std::nullopt, {"dana@example.com"});
        }
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
        backup.add_file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
                        read_file(scratch / "AddressBook.sqlitedb"));
        backup.finish();
    }
    export_messages(dir_ / "backup", dir_ / "out");
    std::string index = read_file(dir_ / "out" / "search-index.js");
    std::smatch words;
    ASSERT_TRUE(std::regex_search(index, words, std::regex("\"words\": \\[\r\n\"([^\"]*)\"")));
    // The list is padded with a space at both ends so that whole words match, the first and last
    // included. "example" comes from Dana's address, which shows that addresses are split at their
    // punctuation.
    for (const char* w : {"dana", "quiet", "example", "15550001111", "hello"})
        EXPECT_NE((" " + words[1].str() + " ").find(std::string(" ") + w + " "), std::string::npos) << w;
    // The time is T0 plus 60 seconds, 20:27:40, shown as 08:27 PM. The file name takes the place
    // that the text has in other entries.
    EXPECT_NE(index.find("[0,0," + std::to_string(photo_message) + ",\"2023-03-08 08:27 PM\",\"+15550001111\","
                         "\"beach day.jpg\"]"),
              std::string::npos)
        << index;
}

// The plain-text copy of each conversation: named as its first page in the text
// folder, messages in page order, attachments by the names the layout gave them.
struct TextCase {
    std::string layout;
    std::string second_photo;  // the name of the second IMG_0001.jpg
};

// GoogleTest finds this by argument type and prints the layout's name in place of the struct's raw
// bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.layout; }

class PlainText : public FindAndText, public ::testing::WithParamInterface<TextCase> {};

TEST_P(PlainText, OneFilePerConversationInPageOrder) {
    testing::write_sample_backup(dir_ / "backup");
    fs::path out = dir_ / "out";
    export_messages(dir_ / "backup", out, "", {}, true, GetParam().layout);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(out / "text")) files.insert(e.path().filename().string());
    // Characters unfit for file names are dropped: "Family / Trip: 2023?" loses its slash, colon
    // and question mark, leaving two spaces. A conversation titled ".." has no usable name left
    // and becomes conversation.txt.
    EXPECT_EQ(files, (std::set<std::string>{"Alice Smith.txt", "Family  Trip 2023.txt", "Acme Corp.txt",
                                            "conversation.txt"}));
    // The text starts at column 18, and both "unknown date" and continuation lines are padded to
    // it. Each attachment gets its own line before the message's text, so the seven messages take
    // more than seven entries. HTML characters stay as they are.
    EXPECT_EQ(read_file(out / "text" / "Alice Smith.txt"),
              "Alice Smith\n"
              "7 messages\n"
              "\n"
              "unknown date      Alice Smith: no date\n"
              "2023-03-08 20:26  Alice Smith: Hi, are you \"there\"?\n"
              "                  Second line\n"
              "2023-03-08 20:26  Me: to both chats\n"
              "2023-03-08 20:27  Me: Yes <b>&'\" ok\n"
              "2023-03-08 20:28  Me: [attachment: IMG_0001.jpg]\n"
              "2023-03-08 20:28  Me: [attachment: " + GetParam().second_photo + "]\n"
              "2023-03-08 20:28  Me: [attachment not in backup]\n"
              "2023-03-08 20:28  Me: photo\n"
              "2023-03-09 20:26  Alice Smith: [attachment: clip.mov]\n"
              "2023-03-09 20:27  Alice Smith: same day again\n");
    EXPECT_EQ(read_file(out / "text" / "Family  Trip 2023.txt"),
              "Family / Trip: 2023?\n"
              "3 messages\n"
              "\n"
              "2023-03-08 20:26  Bob Jones: hello group\n"
              "2023-03-08 20:26  Me: to both chats\n"
              "2023-03-08 20:30  +19995550000: [attachment: clip.mov]\n"
              "2023-03-08 20:30  +19995550000: [attachment: Audio Message.caf]\n"
              "2023-03-08 20:30  +19995550000: [attachment: notes]\n"
              "2023-03-08 20:30  +19995550000: see clip\n");
    EXPECT_EQ(read_file(out / "text" / "conversation.txt"),
              "..\n1 message\n\n2023-03-08 20:35  Me: [attachment: doc.pdf]\n2023-03-08 20:35  Me: dots\n");
}

// Only the second IMG_0001.jpg differs: "bundled" keeps its name, the other two layouts prefix it
// with GUID3. The last argument turns the layout into the test's name, which may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ThreeLayouts, PlainText,
                         ::testing::Values(TextCase{"bundled", "IMG_0001.jpg"},
                                           TextCase{"by_contact", "GUID3_IMG_0001.jpg"},
                                           TextCase{"by_type", "GUID3_IMG_0001.jpg"}),
                         [](const auto& info) { return info.param.layout; });

// Text from the database never breaks the text file: control characters and bytes
// that are no UTF-8 go, every kind of line break becomes one indented LF.
TEST_F(FindAndText, PlainTextOfHostileMessagesIsCleanUtf8) {
    {
        testing::TempDir scratch;
        testing::BackupBuilder backup(dir_ / "backup");
        testing::SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t chat = sms.add_chat("chat-x", std::string("../x\x01y"));
        // The literal is split before "de" because those letters are hex digits and would
        // otherwise extend the \xa8 escape. The three bytes before the split are U+2028, a line
        // separator, which must become a line break like CR LF and CR.
        sms.link(chat, sms.add_message({std::string("a\r\nb\rc\x1b[31m\xff\xc3\xa9\xe2\x80\xa8" "de"),
                                        std::nullopt, T0 * 1000000000LL, true, 0, std::string("iMessage")}));
        sms.commit();
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
        backup.finish();
    }
    export_messages(dir_ / "backup", dir_ / "out");
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_ / "out" / "text")) files.insert(e.path().filename().string());
    // Must hold before files.begin() is dereferenced below.
    ASSERT_EQ(files.size(), 1u);
    std::string text = read_file(dir_ / "out" / "text" / velmora::platform::utf8_path(*files.begin()));
    // Compares everything from the sender to the end of the file. The escape byte is gone but its
    // "[31m" stays as plain text, the lone 0xff becomes U+FFFD, and the valid two-byte character
    // after it is kept.
    EXPECT_EQ(text.substr(text.find("Me: ")), "Me: a\n                  b\n                  c[31m\xEF\xBF\xBD\xc3\xa9\n"
                                               "                  de\n");
}

}  // namespace
}  // namespace velmora::messages_export
