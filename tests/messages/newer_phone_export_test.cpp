// The export of a current iPhone's conversation: reactions under the messages they
// react to, replies quoting and linking their message, edits, unsent messages,
// effects and app cards; in every attachment layout. And an older phone's database,
// which has none of those columns, exporting as it always did.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <set>

#include "tests/messages/newer_phone_backup.h"
#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"
#include "velmora/messages_export/messages_export.h"
#include "platform/utf8_path.h"

namespace velmora::messages_export {
namespace {

namespace fs = std::filesystem;
using testing::files_under;
using testing::read_file;
using testing::TempDir;
namespace newer = testing::newer;

// A link as the browser follows it: percent-encoding undone.
std::string decoded(const std::string& href) {
    // Works byte by byte: "%20" becomes one space, and a UTF-8 character written as several
    // escapes comes back as its bytes. A '%' without two characters after it is copied as it
    // stands. What follows a '%' is expected to be hex, since std::stoi throws when it finds no
    // digit to read.
    std::string out;
    for (std::size_t i = 0; i < href.size(); ++i) {
        if (href[i] == '%' && i + 2 < href.size()) {
            out += static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += href[i];
        }
    }
    return out;
}

// The HTML of one message's row, found by its anchor.
std::string row_of(const std::string& page, std::int64_t mid) {
    // The closing "'>" is part of the search text so that id 1 does not match the anchor of id 12.
    std::string anchor = "' id='m" + std::to_string(mid) + "'>";
    std::size_t at = page.find(anchor);
    // An empty result makes a check for present text fail but lets a check for absent text pass,
    // so pair each absence check on a row with a presence check on the same row.
    if (at == std::string::npos) return {};
    std::size_t start = page.rfind("<div class='row ", at);
    // The meta block ends a row, so the search for the two closing tags starts there and cannot
    // stop at markup nested earlier in the row. The 12 added below is the length of
    // "</div></div>", which keeps both tags in the result.
    std::size_t end = page.find("</div></div>", page.find("<div class='meta'>", at));
    return page.substr(start, end + 12 - start);
}

// The expected times are written in UTC, so the zone is pinned for as long as a test runs; on a
// machine in another zone 20:26:40 would come out as a different hour. The leading :: on ::testing
// is needed because plain testing means velmora::testing in this namespace.
class UtcTest : public ::testing::Test {
protected:
    testing::ScopedTimeZone utc_{"UTC0"};
    TempDir dir_;
};

// One run of the parameterized test: the layout name handed to the export, and the attachment
// files it must produce, as path and content.
struct LayoutCase {
    std::string layout;
    std::map<std::string, std::string> media;  // relative to the export folder
};
// GoogleTest finds this by argument-dependent lookup and prints the layout's name for a failing
// case; without it the parameter would be shown as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.layout;
}

// The parameter interface is mixed in separately because UtcTest already derives from
// ::testing::Test, and TestWithParam would bring in a second copy of that base.
class NewerPhoneExport : public UtcTest, public ::testing::WithParamInterface<LayoutCase> {};

// Exports one backup per layout and checks the same facts in the CSV, the text copy, the HTML page
// and the index. Just the attachment paths depend on the layout; the other expectations are shared
// by the three runs.
TEST_P(NewerPhoneExport, ShowsReactionsRepliesEditsUnsentEffectsAndAppCards) {
    const LayoutCase& c = GetParam();
    testing::NewerPhoneIds id = testing::write_newer_phone_backup(dir_ / "backup");
    fs::path out = dir_ / "out";
    ExportResult r = export_messages(dir_ / "backup", out, "", {}, true, c.layout);
    EXPECT_EQ(r.messages, newer::MESSAGES);  // reactions are no messages of their own
    EXPECT_EQ(r.conversations, 1);

    // Only the attachments that show: the photo and the sticker of a reaction that
    // shows, not the sticker of a reaction to a message not in the backup.
    auto written = files_under(out);
    // Whatever is not a known page, text, CSV or index file counts as media, so an unexpected
    // extra file in the export also fails the comparison below.
    std::map<std::string, std::string> media;
    for (const auto& [path, bytes] : written)
        if (path.rfind("conversations/", 0) != 0 && path.rfind("text/", 0) != 0 && path != "index.html" &&
            path != "messages.csv" && path != "search-index.js")
            media[path] = bytes;
    EXPECT_EQ(media, c.media);
    EXPECT_EQ(r.media, 2);

    // The heart and the double exclamation mark end in the variation selector EF B8 8F, which is
    // part of the bytes compared. The thumbs-up is used just to prove that it is absent from the
    // page.
    const std::string like = "\xF0\x9F\x91\x8D", heart = "\xE2\x9D\xA4\xEF\xB8\x8F", laugh = "\xF0\x9F\x98\x82",
                      question = "\xE2\x9D\x93", bangs = "\xE2\x80\xBC\xEF\xB8\x8F";
    // The file is compared whole, from the byte order mark to the last CRLF. Reactions are joined
    // with "; " in the order they were made: for the first message Carol's heart at 70 seconds,
    // then Bob's emoji at 110. A card's label stands in for the message when it has no text of its
    // own, so the payment row keeps "$20" and the game row gets the label.
    EXPECT_EQ(read_file(out / "messages.csv"),
              "\xEF\xBB\xBF"
              "Conversation,Date,From,Service,Message,Attachments,Reactions\r\n"
              "Weekend Plans,2023-03-08 20:26:40,Bob Jones,iMessage,Dinner on Saturday?,," +
                  heart + " Carol White; " + newer::PARTY + " Bob Jones\r\n" +
                  "Weekend Plans,2023-03-08 20:27:40,Me,iMessage,Look at this,1," + heart + " Carol White; " + laugh +
                  " Bob Jones\r\n" + "Weekend Plans,2023-03-08 20:30:00,Carol White,iMessage,Yes! 7pm? <b>bold</b>,," +
                  question + " Carol White\r\n" + "Weekend Plans,2023-03-08 20:31:40,Me,iMessage,See you at 8,," +
                  newer::EYES + " Me\r\n" +
                  "Weekend Plans,2023-03-08 20:32:10,Me,iMessage,typo fixed,,\r\n"
                  "Weekend Plans,2023-03-08 20:33:20,Bob Jones,iMessage,This message was unsent,,\r\n"
                  "Weekend Plans,2023-03-08 20:33:30,Me,iMessage,This message was unsent,,\r\n"
                  "Weekend Plans,2023-03-08 20:35:00,Me,iMessage,Happy birthday!,,Sticker Carol White\r\n"
                  "Weekend Plans,2023-03-08 20:35:10,Bob Jones,iMessage,WOW,,\r\n"
                  "Weekend Plans,2023-03-08 20:35:20,Bob Jones,iMessage,new trick,,\r\n"
                  "Weekend Plans,2023-03-08 20:38:20,Bob Jones,iMessage,https://example.com/menu,," +
                  bangs + " Bob Jones\r\n" +
                  "Weekend Plans,2023-03-08 20:40:00,Me,iMessage,A message from Gamepigeon,,\r\n"
                  "Weekend Plans,2023-03-08 20:40:10,Carol White,iMessage,$20,,\r\n"
                  "Weekend Plans,2023-03-08 20:41:40,Bob Jones,iMessage,see you,,\r\n");

    // The plain-text copy says the same in notes under each message.
    std::string text = read_file(out / "text" / "Weekend Plans.txt");
    // Notes are indented by 18 spaces to line up with the sender: 16 characters of date and time
    // plus two spaces. Unlike the page, this file ends its lines with a bare LF and leaves "<b>"
    // unescaped.
    for (const std::string& expected :
         {"2023-03-08 20:26  Bob Jones: Dinner on Saturday?\n                  (reactions: " + heart + " Carol White; " +
              newer::PARTY + " Bob Jones)\n",
          std::string("Yes! 7pm? <b>bold</b>\n                  (reply to Bob Jones: Dinner on Saturday?)\n"),
          std::string("See you at 8\n                  (edited)\n"
                      "                  (earlier, 2023-03-08 20:31: See you at 7)\n"),
          std::string("20:33  Bob Jones: This message was unsent\n"),
          std::string("WOW\n                  (Sent with Slam)\n"),
          std::string("Me: A message from Gamepigeon\n")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nnot in\n" << text;
    std::string page = read_file(out / "conversations" / "Weekend Plans.html");
    // Matches an LF that has some character other than CR in front of it, which means a line of
    // the page that does not end in CRLF.
    std::regex bare_lf("[^\r]\n");
    EXPECT_FALSE(std::regex_search(page, bare_lf));

    // One row per message, each with its anchor; the reactions are no bubbles.
    std::regex anchor("<div class='row [a-z ]+' id='m([0-9]+)'>");
    // Counting the rows and collecting their ids separately shows up duplicates: a repeated id
    // raises rows but not the size of the set.
    std::set<std::string> anchors;
    std::size_t rows = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), anchor), end; it != end; ++it, ++rows)
        anchors.insert((*it)[1]);
    EXPECT_EQ(rows, std::size_t(newer::MESSAGES));
    EXPECT_EQ(anchors.size(), rows);
    // These are the sentences stored as the text of reaction rows, the words of an unsent message
    // and the file name of the unmatched sticker. The literals are wrapped in std::string because
    // a braced list in a range-for needs a single element type.
    for (const std::string& absent :
         {std::string("Loved \xE2\x80\x9C"), "Reacted " + newer::PARTY + " to", "Reacted " + newer::EYES + " to",
          std::string("something I regret"), std::string("ghost")})
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    EXPECT_EQ(page.find(like), std::string::npos) << "my like was taken back";

    // Reactions, grouped by kind, with who reacted; the icons defined once.
    EXPECT_NE(page.find("<symbol id='r-heart'"), std::string::npos);
    // Comparing the whole row also proves what is not there: my like that was taken back, and
    // Bob's heart, whose target was Carol's reaction and not this message.
    EXPECT_EQ(
        row_of(page, id.hello),
        "<div class='row them imessage' id='m" + std::to_string(id.hello) +
            "'>\r\n<div class='bubble'>Dinner on Saturday?</div>\r\n<div class='reactions'>"
            "<span class='reaction' title='Loved by Carol White'><svg class='ico reaction-icon reaction-heart' "
            "aria-hidden='true'><use href='#r-heart'/></svg><span class='reaction-who'><span "
            "class='reaction-verb'>Loved by </span>Carol White</span></span>"
            "<span class='reaction' title='Reacted with " +
            newer::PARTY +
            " by Bob Jones'><span "
            "class='reaction-emoji' aria-hidden='true'>" +
            newer::PARTY +
            "</span><span "
            "class='reaction-who'><span class='reaction-verb'>Reacted with " +
            newer::PARTY +
            " by </span>Bob Jones</span></span></div>\r\n<div class='meta'>Bob Jones &middot; 08:26 PM</div></div>");
    std::string photo = row_of(page, id.photo);
    // Carol's heart was aimed at part 1 of the message and Bob's laugh at part 0, yet both belong
    // to the one row.
    EXPECT_NE(photo.find("title='Loved by Carol White'"), std::string::npos) << photo;
    EXPECT_NE(photo.find("<b class='reaction-glyph' aria-hidden='true'>HA HA</b>"), std::string::npos) << photo;
    // Bob first liked the photo at 120 seconds and laughed at 130; one sender has one current
    // reaction per target here, so the like must be gone.
    EXPECT_EQ(photo.find("Liked"), std::string::npos) << photo;
    // This target was a bare GUID and the link's target below starts with "bp:", so together with
    // the "p:0/" targets the three forms are covered.
    EXPECT_NE(row_of(page, id.reply).find("title='Questioned by Carol White'"), std::string::npos);
    // The emoji was stored nowhere but in the reaction's sentence, so finding it here shows that
    // it was read out of that text.
    EXPECT_NE(row_of(page, id.edited).find("title='Reacted with " + newer::EYES + " by Me'"), std::string::npos);
    EXPECT_NE(row_of(page, id.link)
                  .find("<b class='reaction-glyph' aria-hidden='true'>!!</b><span "
                        "class='reaction-who'><span class='reaction-verb'>Emphasized by </span>Bob "
                        "Jones</span>"),
              std::string::npos);
    std::smatch sticker;
    // The match results point into the searched string, so the row must live in a named variable
    // until sticker[1] has been read.
    std::string balloons = row_of(page, id.balloons);
    // ASSERT rather than EXPECT, because the next check reads the captured group and has no use
    // without a match.
    ASSERT_TRUE(
        std::regex_search(balloons, sticker, std::regex("<img class='reaction-sticker' alt='' src='\\.\\./([^']*)'>")))
        << balloons;
    // The page lies in conversations/, so its link climbs one folder with "../". The pattern
    // leaves that part out of the group, and what remains, once decoded, is a path relative to the
    // export folder. Reading the file through it proves that the link works in each layout.
    EXPECT_EQ(read_file(out / velmora::platform::utf8_path(decoded(sticker[1]))), "png-sticker");
    EXPECT_NE(balloons.find("title='Reacted with a sticker by Carol White'"), std::string::npos);

    // The reply quotes its message, linked to its anchor; text escaped.
    EXPECT_NE(row_of(page, id.reply)
                  .find("' id='m" + std::to_string(id.reply) + "'>\r\n<a class='reply-quote' href='#m" +
                        std::to_string(id.hello) +
                        "'><span class='reply-quote-who'>Bob Jones:</span> Dinner on Saturday?</a>\r\n"
                        "<div class='bubble'>Yes! 7pm? &lt;b&gt;bold&lt;/b&gt;</div>"),
              std::string::npos)
        << row_of(page, id.reply);

    // Edited: the earlier text on request; "Edited" alone when the history is unreadable.
    EXPECT_NE(row_of(page, id.edited)
                  .find("<div class='bubble'>See you at 8</div>\r\n<details class='edited'><summary>"
                        "Edited</summary><div class='edited-version'><span class='edited-time'>08:31 "
                        "PM</span>See you at 7</div></details>"),
              std::string::npos)
        << row_of(page, id.edited);
    // The summary could not be parsed, but the edit time alone still marks the message, so a plain
    // div takes the place of the expandable details.
    EXPECT_NE(row_of(page, id.edited_unreadable)
                  .find("<div class='bubble'>typo fixed</div>\r\n<div class='edited'>Edited</div>"),
              std::string::npos);

    // Unsent, in place of the empty row.
    for (std::int64_t mid : {id.unsent_edit, id.unsent_retracted}) {
        std::string row = row_of(page, mid);
        // The pattern runs from the end of the row's opening tag to the meta block, which leaves
        // no room for a bubble between them.
        EXPECT_NE(row.find("'>\r\n<div class='unsent'>This message was unsent</div>\r\n<div class='meta'>"),
                  std::string::npos)
            << row;
        // One of the two was stored as an edit with a null text, and it must count as unsent and
        // not as edited.
        EXPECT_EQ(row.find("Edited"), std::string::npos) << row;
    }

    // Effects and app cards.
    EXPECT_NE(row_of(page, id.balloons)
                  .find("<div class='bubble'>Happy birthday!</div>\r\n<div class='effect'>Sent with "
                        "Balloons</div>"),
              std::string::npos);
    EXPECT_NE(row_of(page, id.slam).find("<div class='effect'>Sent with Slam</div>"), std::string::npos);
    // An effect id that is not recognized still gets a note, in general words, instead of being
    // dropped.
    EXPECT_NE(row_of(page, id.unknown_effect).find("<div class='effect'>Sent with an effect</div>"), std::string::npos);
    EXPECT_NE(row_of(page, id.link)
                  .find("'>\r\n<div class='app-card'>Link preview</div>\r\n<div "
                        "class='bubble'>https://example.com/menu</div>"),
              std::string::npos);
    // The label is followed directly by the meta block: the placeholder character that was the
    // message's whole text must not produce a bubble. The link and the payment have real text and
    // keep theirs under the label.
    EXPECT_NE(
        row_of(page, id.app).find("'>\r\n<div class='app-card'>A message from Gamepigeon</div>\r\n<div class='meta'>"),
        std::string::npos)
        << row_of(page, id.app);
    EXPECT_NE(row_of(page, id.pay)
                  .find("<div class='app-card'>Apple Pay / Apple Cash</div>\r\n<div class='bubble'>$20</div>"),
              std::string::npos);
    // The control case: a message with none of the newer features gets a bubble and a meta line
    // and nothing else.
    EXPECT_EQ(row_of(page, id.plain), "<div class='row them imessage' id='m" + std::to_string(id.plain) +
                                          "'>\r\n<div class='bubble'>see you</div>\r\n<div class='meta'>Bob Jones "
                                          "&middot; 08:41 PM</div></div>");

    // Every rule the pieces use is on the page.
    for (const char* rule :
         {".reactions{", ".reaction{", ".reply-quote{", ".edited{", ".unsent{", ".effect{", ".app-card{"})
        EXPECT_NE(page.find(rule), std::string::npos) << rule;
    // The index counts 14 as well, so the 13 reaction rows are left out there too.
    std::string index = read_file(out / "index.html");
    EXPECT_NE(index.find("14 messages"), std::string::npos);
}

// The lambda names each run after its layout. GoogleTest wants such names unique and made of
// letters, digits and underscores, so a new layout name with a hyphen would need converting first.
INSTANTIATE_TEST_SUITE_P(ThreeLayouts, NewerPhoneExport,
                         ::testing::Values(LayoutCase{"bundled",
                                                      {{"attachments/GUIDP/IMG_7001.jpg", "jpeg-photo"},
                                                       {"attachments/GUIDS/sticker.png", "png-sticker"}}},
                                           LayoutCase{"by_contact",
                                                      {{"Message Media/Weekend Plans/IMG_7001.jpg", "jpeg-photo"},
                                                       {"Message Media/Weekend Plans/sticker.png", "png-sticker"}}},
                                           LayoutCase{"by_type",
                                                      {{"Message Media/Photos/IMG_7001.jpg", "jpeg-photo"},
                                                       {"Message Media/Photos/sticker.png", "png-sticker"}}}),
                         [](const auto& info) { return info.param.layout; });

// An iOS 9 database has none of the newer columns: it exports exactly as the same
// messages in a current database do, and as the export always did.
TEST_F(UtcTest, OlderDatabaseWithoutTheNewerColumnsExportsAsBefore) {
    // Same messages, two schemas: the first call makes the iOS 9 database, the second the current
    // one.
    testing::write_plain_backup(dir_ / "ios9", true);
    testing::write_plain_backup(dir_ / "current", false);
    for (const char* layout : {"bundled", "by_contact", "by_type"}) {
        fs::path a = dir_ / (std::string("a-") + layout), b = dir_ / (std::string("b-") + layout);
        ExportResult old_phone = export_messages(dir_ / "ios9", a, "", {}, true, layout);
        export_messages(dir_ / "current", b, "", {}, true, layout);
        EXPECT_EQ(old_phone.messages, 4);
        auto old_files = files_under(a), new_files = files_under(b);
        // Every other file must agree in path and bytes; index.html is the one file kept out of
        // the comparison.
        old_files.erase("index.html");
        new_files.erase("index.html");
        EXPECT_EQ(old_files, new_files) << layout;
        // operator[] adds an empty entry when the file is missing, so the check then fails with a
        // readable difference. It comes after the two maps have been compared because such an
        // entry would change old_files.
        EXPECT_EQ(old_files["messages.csv"],
                  "\xEF\xBB\xBF"
                  "Conversation,Date,From,Service,Message,Attachments,Reactions\r\n"
                  "+15551112222,2023-03-08 20:26:40,+15551112222,SMS,Hello there,,\r\n"
                  "+15551112222,2023-03-08 20:27:40,Me,SMS,a photo,1,\r\n"
                  "+15551112222,2023-03-08 20:28:40,+15551112222,SMS,from the body,,\r\n"
                  "+15551112222,2023-03-08 20:29:40,+15551112222,SMS,,,\r\n");
        std::string page = old_files["conversations/+15551112222.html"];
        // The ids are 1 and 4 because the rows went into a fresh database in that order. Message 4
        // has neither text nor body, and its row is kept, without a bubble.
        for (const char* piece : {"<div class='row them sms' id='m1'>\r\n<div class='bubble'>Hello there</div>\r\n"
                                  "<div class='meta'>+15551112222 &middot; 08:26 PM</div></div>",
                                  "<div class='row them sms' id='m4'>\r\n<div class='meta'>+15551112222 &middot; 08:29 "
                                  "PM</div></div>"})
            EXPECT_NE(page.find(piece), std::string::npos) << piece;
        // The icon definitions and style rules are listed too: a page that uses no newer feature
        // must not carry their markup either. The maps were found equal above, so this speaks for
        // both databases.
        for (const char* absent : {"class='reactions'", "reply-quote'", "class='edited'", "class='unsent'",
                                   "class='effect'", "class='app-card'", "<symbol id='r-heart'", ".reactions{"})
            EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    }
}

// A reply on a later page of a long conversation links the page of its message; a
// long message is quoted by its start, on one line.
TEST_F(UtcTest, ReplyLinksTheEarlierPageOfItsMessage) {
    // Two bytes but one character, so a quote cut by bytes would end at a different place than one
    // cut by characters.
    const std::string e_acute = "\xC3\xA9";
    std::string long_text = "line one\nline two ";
    for (int i = 0; i < 100; ++i) long_text += e_acute;
    std::int64_t first = 0, second = 0, reply = 0, reply_long = 0;
    {
        TempDir scratch;
        testing::BackupBuilder backup(dir_ / "backup");
        testing::SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t talk = sms.add_chat("chat-talk", std::string("Talk"));
        // Enough messages to fill the first page, so that the two replies, numbers 10001 and
        // 10002, fall on the second. They are dated one second apart and end at 700009999, before
        // the replies at 700020000 and 700020001.
        for (int i = 0; i < 10000; ++i) {
            std::int64_t m = sms.add_message({i == 1 ? long_text : "m" + std::to_string(i), std::nullopt,
                                              (700000000LL + i) * 1000000000LL, true, 0, std::string("iMessage")});
            sms.link(talk, m);
            if (i == 0) first = m;
            if (i == 1) second = m;
        }
        // The GUID of the quoted row is looked up by its id, which is why the loop remembers the
        // first two ids.
        reply = sms.add_message(
            {"answering the first", std::nullopt, 700020000LL * 1000000000LL, false, 0, std::string("iMessage")},
            testing::NewerColumns::reply_to(sms.guid(first)));
        reply_long = sms.add_message(
            {"answering the second", std::nullopt, 700020001LL * 1000000000LL, false, 0, std::string("iMessage")},
            testing::NewerColumns::reply_to(sms.guid(second)));
        for (auto m : {reply, reply_long}) sms.link(talk, m);
        // Must come before the file is read back on the next line, so that the copy in the backup
        // holds the rows.
        sms.commit();
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
        backup.finish();
    }
    export_messages(dir_ / "backup", dir_ / "out");
    std::string later = read_file(dir_ / "out" / "conversations" / "Talk_page2.html");
    // The link names Talk.html because the quoted message is on another page; a reply on the same
    // page has just "#m" and the id.
    EXPECT_NE(later.find("' id='m" + std::to_string(reply) + "'>\r\n<a class='reply-quote' href='Talk.html#m" +
                         std::to_string(first) + "'><span class='reply-quote-who'>Me:</span> m0</a>"),
              std::string::npos);
    // The line break has become a space, giving 18 characters; with 62 accented letters the quote
    // is 80 characters long, or 142 bytes, before the ellipsis. The original has 118 characters.
    std::string quoted = "line one line two ";
    for (int i = 0; i < 62; ++i) quoted += e_acute;
    EXPECT_NE(later.find("href='Talk.html#m" + std::to_string(second) + "'><span class='reply-quote-who'>Me:</span> " +
                         quoted + "\xE2\x80\xA6</a>"),
              std::string::npos);
    std::string first_page = read_file(dir_ / "out" / "conversations" / "Talk.html");
    // Checks the other end of the link: the anchor it points to is really on the first page.
    EXPECT_NE(first_page.find("<div class='row me imessage' id='m" + std::to_string(first) + "'>"), std::string::npos);
}

}  // namespace
}  // namespace velmora::messages_export
