// The messages export end to end over the sample backup, checked on the written files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <set>

#include "velmora/device_backup/device_backup.h"
#include "tests/messages/sample_backup.h"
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

// The icon that the pages put before an attachment's name; it refers to a symbol defined in the
// same page. It is a macro because the expected strings below join it to neighbouring literals,
// which a constant could not do.
#define CLIP "<svg class='ico' aria-hidden='true'><use href='#clip'/></svg>"
using testing::TempDir;
using testing::write_file;

// The ampersand comes last, so that "&amp;lt;" ends as the text "&lt;" and not as "<". Each
// replacement shortens the string, so searching again from the start comes to an end.
std::string unescape(std::string s) {
    for (auto [from, to] : {std::pair{"&#x27;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
        for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
    return s;
}

// A link's path as the browser opens it: HTML entities, then percent-encoding
// undone. Any character that a link must not hold as it stands fails the test.
std::string link_target(const std::string& href) {
    std::string s = unescape(href), out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Both digits must be there before they are read. The casts matter because isxdigit is
        // undefined for negative values, which a plain char can hold.
        if (c == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // "%20" gives 32, a space. Two digits are skipped here and the percent sign by the
            // loop itself.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        // A percent sign without two hex digits lands here too and fails, since it is not in the
        // list.
        EXPECT_TRUE(std::isalnum(c) || std::strchr("-._~/", c)) << "unencoded '" << s[i] << "' in " << href;
        out += s[i];
    }
    return out;
}

// Every attachment link of every page, as a path relative to the export folder.
std::vector<std::string> page_links(const fs::path& export_dir, const std::string& page) {
    std::string html = read_file(export_dir / "conversations" / velmora::platform::utf8_path(page));
    // Only addresses that climb out of the conversations folder match, so links between the pages
    // of one conversation are left out.
    std::regex link("(?:href|src)='\\.\\./([^']*)'");
    std::vector<std::string> out;
    // The link back to the index also starts with "../" but is no attachment.
    for (std::sregex_iterator it(html.begin(), html.end(), link), end; it != end; ++it)
        if ((*it)[1] != "index.html") out.push_back(link_target((*it)[1]));
    return out;
}

// Each test gets its own object, hence its own empty folder, and runs in UTC, so the dates and
// times expected below do not depend on the machine. A test builds a backup under dir_, exports it
// beside the backup and then reads the written files.
class MessagesExport : public ::testing::Test {
protected:
    testing::ScopedTimeZone utc_{"UTC0"};
    TempDir dir_;
};

// What one layout must produce from the sample backup: the name of its media folder, each file in
// it with its contents, and the number of files in each sub-folder, where an empty key stands for
// the media folder itself.
struct LayoutCase {
    std::string layout;
    std::string media;
    std::map<std::string, std::string> files;  // relative to the media folder
    std::map<std::string, std::int64_t> counts;
};

// GoogleTest finds this by its name and the argument's type, and shows the layout in failure
// messages instead of the whole struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.layout; }

class MessagesExportLayouts : public MessagesExport, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MessagesExportLayouts, WritesEveryAttachmentInsideTheMediaFolder) {
    const LayoutCase& c = GetParam();
    testing::write_sample_backup(dir_ / "backup");
    // None of these folders exists yet, so the export has to create the whole path.
    fs::path out = dir_ / "export" / "Messages" / "Test iPhone";
    std::vector<std::string> reports;
    ProgressCallback progress = [&](std::optional<double>, const std::string& msg, const ProgressStats&) {
        reports.push_back(msg);
    };
    ExportResult r = export_messages(dir_ / "backup", out, "", progress, true, c.layout);

    // The breakdown names each sub-folder as media_folders does, files with none under "".
    std::string breakdown;
    // The map is sorted by folder name, and the report must list folders in the same order. For
    // the bundled layout the text starts "2 in , 1 in GUID1", as the two loose files sort first.
    for (const auto& [folder, n] : c.counts)
        breakdown += (breakdown.empty() ? "" : ", ") + std::to_string(n) + " in " + folder;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "Message media saved: " + breakdown);

    EXPECT_EQ(r.messages, testing::SAMPLE_MESSAGES);
    EXPECT_EQ(r.conversations, testing::SAMPLE_CONVERSATIONS);
    EXPECT_EQ(r.csv, (out / "messages.csv").string());
    EXPECT_EQ(r.index, (out / "index.html").string());
    EXPECT_EQ(r.media_folders, c.counts);
    // The sample's twelve attachment entries come to nine files: clip.mov belongs to two
    // conversations but is saved once, and two entries have no file in the backup.
    EXPECT_EQ(r.media, 9);
    // Compares paths and contents together, so a file that is missing, extra, misplaced or mixed
    // up with another fails.
    EXPECT_EQ(files_under(out / velmora::platform::utf8_path(c.media)), c.files);

    // Hostile names never leave the media folder, nor the export.
    auto all = files_under(dir_.path());
    for (const auto& [path, contents] : all) {
        // The backup lies in the same temporary folder and is the only thing allowed outside the
        // export.
        if (path.rfind("backup/", 0) == 0) continue;
        EXPECT_EQ(path.rfind("export/Messages/Test iPhone/", 0), 0u) << path;
    }
    // An attachment of the sample has this absolute path; joined carelessly to the export folder,
    // it would replace the whole path.
    EXPECT_FALSE(fs::exists("/tmp/abs/abs.txt"));

    // Every page link reaches the right file.
    std::set<std::string> pages;
    for (const auto& e : fs::directory_iterator(out / "conversations")) pages.insert(e.path().filename().string());
    // The page names have lost the characters that file names cannot hold. Removing the slash
    // leaves two spaces in "Family  Trip 2023", and the conversation named ".." gets the fallback
    // name.
    EXPECT_EQ(pages, (std::set<std::string>{"Alice Smith.html", "Family  Trip 2023.html", "Acme Corp.html",
                                            "conversation.html"}));
    std::size_t links = 0;
    for (const auto& page : pages)
        for (const auto& link : page_links(out, page)) {
            // Links are relative to the export folder once page_links has removed "../" and the
            // percent-encoding, so each must name a real file there.
            EXPECT_TRUE(fs::is_regular_file(out / velmora::platform::utf8_path(link))) << page << " -> " << link;
            ++links;
        }
    // The inline image twice (link and src), the shared clip on two pages, each clip
    // also as two player sources (as itself and as MP4), the audio message as one.
    EXPECT_EQ(links, 9u + 1u + 1u + 4u + 1u);
    std::string alice = read_file(out / "conversations" / "Alice Smith.html");
    // The first link on the page is that of the first photo; at() turns a page without links into
    // a test failure rather than a read past the end.
    std::string img = page_links(out, "Alice Smith.html").at(0);
    EXPECT_EQ(read_file(out / velmora::platform::utf8_path(img)), "jpeg-one");
    // The link was decoded above, so its spaces are encoded again to find the exact markup. The
    // visible name in alt stays plain.
    EXPECT_NE(alice.find("<img class='att' src='../" + std::regex_replace(img, std::regex(" "), "%20") +
                         "' alt='IMG_0001.jpg'>"),
              std::string::npos);
}

// The bundled layout keeps one folder for each attachment, so equal names do not meet there. The
// other two put files together, so the second IMG_0001.jpg takes its GUID as a prefix. By contact,
// the clip shared by two conversations is stored only under Alice Smith. The last argument names
// each test after its layout, which works because GoogleTest accepts letters, digits and
// underscores in such names.
INSTANTIATE_TEST_SUITE_P(
    ThreeLayouts, MessagesExportLayouts,
    ::testing::Values(
        LayoutCase{"bundled", "attachments",
                   {{"GUID1/IMG_0001.jpg", "jpeg-one"}, {"GUID3/IMG_0001.jpg", "jpeg-two"},
                    {"GUID2/clip.mov", "movie"}, {"GUID5/Audio Message.caf", "audio"}, {"GUID6/notes", "notes"},
                    {"evil.txt", "evil"}, {"outside.txt", "outside"}, {"abs/abs.txt", "abs"},
                    {"GUID4/doc.pdf", "pdf"}},
                   {{"", 2}, {"GUID1", 1}, {"GUID2", 1}, {"GUID3", 1}, {"GUID4", 1}, {"GUID5", 1}, {"GUID6", 1},
                    {"abs", 1}}},
        LayoutCase{"by_contact", "Message Media",
                   {{"Alice Smith/IMG_0001.jpg", "jpeg-one"}, {"Alice Smith/GUID3_IMG_0001.jpg", "jpeg-two"},
                    {"Alice Smith/clip.mov", "movie"}, {"Family  Trip 2023/Audio Message.caf", "audio"},
                    {"Family  Trip 2023/notes", "notes"}, {"Acme Corp/evil.txt", "evil"},
                    {"Acme Corp/outside.txt", "outside"}, {"Acme Corp/abs.txt", "abs"}, {"conversation/doc.pdf", "pdf"}},
                   {{"Acme Corp", 3}, {"Alice Smith", 3}, {"Family  Trip 2023", 2}, {"conversation", 1}}},
        LayoutCase{"by_type", "Message Media",
                   {{"Photos/IMG_0001.jpg", "jpeg-one"}, {"Photos/GUID3_IMG_0001.jpg", "jpeg-two"},
                    {"Videos/clip.mov", "movie"}, {"Audio/Audio Message.caf", "audio"}, {"Documents/notes", "notes"},
                    {"Documents/evil.txt", "evil"}, {"Documents/outside.txt", "outside"},
                    {"Documents/abs.txt", "abs"}, {"Documents/doc.pdf", "pdf"}},
                   {{"Audio", 1}, {"Documents", 5}, {"Photos", 2}, {"Videos", 1}}}),
    [](const auto& info) { return info.param.layout; });

TEST_F(MessagesExport, CsvPagesAndIndexHoldWhatTheDatabaseSays) {
    testing::write_sample_backup(dir_ / "backup");
    fs::path out = dir_ / "out";
    std::vector<std::pair<std::optional<double>, std::string>> reports;
    ProgressCallback progress = [&](std::optional<double> pct, const std::string& msg, const ProgressStats&) {
        reports.emplace_back(pct, msg);
    };
    ExportResult result = export_messages(dir_ / "backup", out, "", progress, true, "by_type");
    // Compared as text, so the order of the keys is fixed as well as their values.
    EXPECT_EQ(to_json(result).dump(),
              "{\"messages\":13,\"conversations\":4,\"csv\":\"" + (out / "messages.csv").string() +
                  "\",\"index\":\"" + (out / "index.html").string() +
                  "\",\"media\":9,\"media_folders\":{\"Audio\":1,\"Documents\":5,\"Photos\":2,\"Videos\":1}}");

    // The file starts with a byte order mark and its rows end in CRLF, while a line break inside a
    // quoted message stays a bare LF. Quotes are doubled. The message without a date comes first
    // with an empty date, the one in two conversations has a row in each, and the attachment count
    // includes files that the backup lacks.
    EXPECT_EQ(read_file(out / "messages.csv"),
              "\xEF\xBB\xBF"
              "Conversation,Date,From,Service,Message,Attachments,Reactions\r\n"
              "Alice Smith,,Alice Smith,SMS,no date,,\r\n"
              "Alice Smith,2023-03-08 20:26:40,Alice Smith,SMS,\"Hi, are you \"\"there\"\"?\nSecond line\",,\r\n"
              "Alice Smith,2023-03-08 20:26:50,Me,iMessage,to both chats,,\r\n"
              "Alice Smith,2023-03-08 20:27:40,Me,iMessage,\"Yes <b>&'\"\" ok\",,\r\n"
              "Alice Smith,2023-03-08 20:28:40,Me,SMS,photo,3,\r\n"
              "Alice Smith,2023-03-09 20:26:40,Alice Smith,iMessage,,1,\r\n"
              "Alice Smith,2023-03-09 20:27:10,Alice Smith,SMS,same day again,,\r\n"
              "Family / Trip: 2023?,2023-03-08 20:26:45,Bob Jones,iMessage,hello group,,\r\n"
              "Family / Trip: 2023?,2023-03-08 20:26:50,Me,iMessage,to both chats,,\r\n"
              "Family / Trip: 2023?,2023-03-08 20:30:00,+19995550000,,see clip,3,\r\n"
              "Acme Corp,2023-03-08 20:31:40,Acme Corp,iMessage,Your order,4,\r\n"
              "Acme Corp,2023-03-08 20:33:20,Me,SMS,ok,,\r\n"
              "..,2023-03-08 20:35:00,Me,iMessage,dots,1,\r\n");

    std::string alice = read_file(out / "conversations" / "Alice Smith.html");
    // Looking backwards from position 0 can match only there, so this asks whether the page starts
    // with the text.
    EXPECT_EQ(alice.rfind("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Alice Smith</title>\r\n<style>", 0), 0u);
    // Unlike the CSV, a page has CRLF everywhere, even inside a message, so no LF may follow
    // another character.
    std::regex bare_lf("[^\r]\n");
    EXPECT_FALSE(std::regex_search(alice, bare_lf));
    std::regex day("<div class='day'>([^<]*)</div>");
    std::vector<std::string> days;
    for (std::sregex_iterator it(alice.begin(), alice.end(), day), end; it != end; ++it) days.push_back((*it)[1]);
    // Seven messages give three headings: one appears only where the day changes, and messages
    // without a date have their own.
    EXPECT_EQ(days, (std::vector<std::string>{"Unknown date", "Wednesday, March 08, 2023", "Thursday, March 09, 2023"}));
    // The pieces pin down escaping, the order of attachments before text, and the note for a file
    // not in the backup. The clip is offered under two types, its own and MP4, followed by a plain
    // link. The number in an id is not the position on the page: "Yes" is Alice's fourth message
    // but has id m2.
    for (const char* piece : {
             "<div class='row them sms' id='m1'>\r\n<div class='bubble'>Hi, are you &quot;there&quot;?\r\nSecond line</div>\r\n"
             "<div class='meta'>Alice Smith &middot; 08:26 PM</div></div>",
             "<div class='row me imessage' id='m2'>\r\n<div class='bubble'>Yes &lt;b&gt;&amp;&#x27;&quot; ok</div>\r\n"
             "<div class='meta'>Me &middot; 08:27 PM</div></div>",
             "<div class='row me sms' id='m3'>\r\n<a href='../Message%20Media/Photos/IMG_0001.jpg'><img class='att' "
             "src='../Message%20Media/Photos/IMG_0001.jpg' alt='IMG_0001.jpg'></a>\r\n<div class='bubble'>" CLIP
             " <a href='../Message%20Media/Photos/GUID3_IMG_0001.jpg'>GUID3_IMG_0001.jpg</a></div>\r\n"
             "<div class='bubble'>" CLIP " [attachment not in backup]</div>\r\n<div class='bubble'>photo</div>",
             "<div class='row them imessage' id='m4'>\r\n<video class='att' controls preload='metadata'><source "
             "src='../Message%20Media/Videos/clip.mov' type='video/quicktime'><source "
             "src='../Message%20Media/Videos/clip.mov' type='video/mp4'></video>\r\n<div class='bubble'>" CLIP
             " <a href='../Message%20Media/Videos/clip.mov'>clip.mov</a></div>\r\n<div class='meta'>Alice Smith "
             "&middot; 08:26 PM</div></div>",
             "<svg class='defs' aria-hidden='true'><symbol id='clip' viewBox='0 0 24 24'>",
             "<div class='meta'>Alice Smith &middot; </div></div>",
             ".sms.me .bubble{background:var(--sms)}\r\n",
         })
        EXPECT_NE(alice.find(piece), std::string::npos) << piece;
    // Nothing may follow the closing tags, which also shows that the page was written to its end.
    EXPECT_TRUE(alice.ends_with("</div></div>\r\n</div></body></html>"));

    std::string group = read_file(out / "conversations" / "Family  Trip 2023.html");
    // The title shows the conversation's real name, with the characters that its file name had to
    // give up.
    EXPECT_NE(group.find("<title>Family / Trip: 2023?</title>"), std::string::npos);
    EXPECT_NE(group.find("<a href='../Message%20Media/Videos/clip.mov'>clip.mov</a>"), std::string::npos);
    EXPECT_NE(group.find("+19995550000 &middot; 08:30 PM"), std::string::npos);

    std::string index = read_file(out / "index.html");
    // The expected text stops before the time of the export, which differs from run to run.
    EXPECT_NE(index.find(" Messages Backup</h1>\r\n<p>4 conversations &middot; 13 messages &middot; exported "),
              std::string::npos);
    EXPECT_NE(index.find("<h1><svg class='ico' viewBox='0 0 24 24' aria-hidden='true'><path d='"), std::string::npos);
    for (const std::string& page : {alice, group, index}) {
        // Icons are drawn as SVG; this looks for emoji written as numeric entities, and the next
        // check for their raw UTF-8 bytes.
        EXPECT_EQ(page.find("&#1281"), std::string::npos) << "no emoji icons";
        EXPECT_EQ(page.find("\xF0\x9F"), std::string::npos) << "no emoji icons";
    }
    std::string audio = "<audio class='att' controls preload='metadata'><source "
                        "src='../Message%20Media/Audio/Audio%20Message.caf' type='audio/x-caf'></audio>";
    EXPECT_NE(group.find(audio), std::string::npos);
    // The three groups are the link, the name and the summary line, joined below with bars so that
    // one string describes a card.
    std::regex card("<a class='card' href='([^']*)'><b>([^<]*)</b><br><small>([^<]*)</small></a>");
    std::vector<std::string> cards;
    for (std::sregex_iterator it(index.begin(), index.end(), card), end; it != end; ++it)
        cards.push_back((*it)[1].str() + "|" + (*it)[2].str() + "|" + (*it)[3].str());
    // Cards come in the same order as the conversations in the CSV. Both spaces of the family page
    // are encoded in its link, and a single message is counted without the plural s.
    EXPECT_EQ(cards, (std::vector<std::string>{
                         "conversations/Alice%20Smith.html|Alice Smith|7 messages &middot; last: 2023-03-09",
                         "conversations/Family%20%20Trip%202023.html|Family / Trip: 2023?|3 messages &middot; last: "
                         "2023-03-08",
                         "conversations/Acme%20Corp.html|Acme Corp|2 messages &middot; last: 2023-03-08",
                         "conversations/conversation.html|..|1 message &middot; last: 2023-03-08"}));

    using R = std::pair<std::optional<double>, std::string>;
    // The whole sequence is fixed, so an added, missing or reordered report fails. The final
    // summary has no percentage, as it marks no step of progress.
    EXPECT_EQ(reports, (std::vector<R>{{91.0, "Opening backup..."},
                                       {93.0, "Reading contacts and conversations..."},
                                       {95.0, "Extracting attachments..."},
                                       {97.0, "Writing HTML and CSV files..."},
                                       {std::nullopt, "Message media saved: 1 in Audio, 5 in Documents, 2 in "
                                                      "Photos, 1 in Videos"}}));
}

TEST_F(MessagesExport, EncryptedBackupExportsTheSameFiles) {
    testing::write_sample_backup(dir_ / "plain");
    testing::write_sample_backup(dir_ / "locked", testing::SAMPLE_PASSWORD);
    std::vector<std::string> reports;
    ProgressCallback progress = [&](std::optional<double>, const std::string& msg, const ProgressStats&) {
        reports.push_back(msg);
    };
    // Neither the split into folders nor a layout is asked for here, unlike in the tests above.
    export_messages(dir_ / "plain", dir_ / "a", "", {}, false, std::nullopt);
    export_messages(dir_ / "locked", dir_ / "b", testing::SAMPLE_PASSWORD, progress, false, std::nullopt);
    EXPECT_EQ(reports.at(0), "Opening backup (decrypting)...");
    auto a = files_under(dir_ / "a"), b = files_under(dir_ / "b");
    // The index states when the export was made, so two runs may differ there without any fault.
    // The other files must be the same byte for byte.
    a.erase("index.html");
    b.erase("index.html");
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.count("attachments/GUID1/IMG_0001.jpg"));  // no layout, no split: bundled

    try {
        export_messages(dir_ / "locked", dir_ / "c", "wrong");
        // Reached only when nothing was thrown; without it an accepted password would let the test
        // pass.
        ADD_FAILURE() << "wrong password accepted";
    } catch (const Failure& e) {
        // The kind of failure is checked too, so that some other error cannot pass for a wrong
        // password.
        EXPECT_TRUE(device_backup::failed_with(e, device_backup::BAD_PASSWORD));
    }
}

// Temporary copies of the phone's databases (write-ahead-log mode) leave nothing
// behind, and the backup itself is never touched.
TEST_F(MessagesExport, LeavesNoTemporaryFilesAndTheBackupUnchanged) {
    testing::write_sample_backup(dir_ / "plain");
    testing::write_sample_backup(dir_ / "locked", testing::SAMPLE_PASSWORD);
    // Lists the entries of the system's temporary folder whose names have the program's prefix and
    // six letters or digits.
    auto temporaries = [] {
        std::set<std::string> out;
        std::regex ours("velmora-private-[A-Za-z0-9]{6}");
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
            if (std::regex_match(e.path().filename().string(), ours)) out.insert(e.path().filename().string());
        return out;
    };
    // Taken before the exports, so that leftovers from elsewhere are not blamed on this test.
    auto before = temporaries();
    // Holds the contents as well as the names, so a database changed in place would be noticed.
    auto plain = files_under(dir_ / "plain"), locked = files_under(dir_ / "locked");
    export_messages(dir_ / "plain", dir_ / "a");
    export_messages(dir_ / "locked", dir_ / "b", testing::SAMPLE_PASSWORD);
    EXPECT_EQ(temporaries(), before);
    EXPECT_EQ(files_under(dir_ / "plain"), plain);
    EXPECT_EQ(files_under(dir_ / "locked"), locked);
}

TEST_F(MessagesExport, WithoutContactsCorrespondentsKeepTheirHandles) {
    // The last argument leaves the contacts out of the backup, so phone numbers and addresses have
    // to stand in for names in the CSV and in the folders.
    testing::write_sample_backup(dir_ / "backup", "", false);
    // An unknown layout is no error: with the split asked for, files are sorted by contact, as the
    // folder checked below shows.
    ExportResult r = export_messages(dir_ / "backup", dir_ / "out", "", {}, true, "no such layout");
    std::string csv = read_file(dir_ / "out" / "messages.csv");
    EXPECT_NE(csv.find("+15551234567,2023-03-08 20:26:40,+15551234567,SMS,"), std::string::npos);
    EXPECT_NE(csv.find("sales@acme.example,2023-03-08 20:31:40,sales@acme.example,"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "out" / "Message Media" / "+15551234567" / "IMG_0001.jpg"));
    EXPECT_EQ(r.conversations, testing::SAMPLE_CONVERSATIONS);
}

// A second export links the files of the first again (same bytes) instead of
// piling up copies; a file in the way that holds other bytes is never replaced.
TEST_F(MessagesExport, SecondExportIntoTheSameFolderKeepsEveryLinkRight) {
    testing::write_sample_backup(dir_ / "backup");
    export_messages(dir_ / "backup", dir_ / "out", "", {}, true, "by_type");
    fs::path photos = dir_ / "out" / "Message Media" / "Photos";
    auto first = files_under(dir_ / "out" / "Message Media");
    // Takes the place of a file from the first export, so the second finds its usual name held by
    // other bytes.
    write_file(photos / "IMG_0001.jpg", "the user's own picture");
    ExportResult r = export_messages(dir_ / "backup", dir_ / "out", "", {}, true, "by_type");
    // Files found in place count like newly written ones, so the total does not drop on a second
    // run.
    EXPECT_EQ(r.media, 9);
    EXPECT_EQ(read_file(photos / "IMG_0001.jpg"), "the user's own picture");
    // The first photo now needs the prefixed name. The second already had one, and its file is
    // found again with the same bytes.
    EXPECT_EQ(read_file(photos / "GUID1_IMG_0001.jpg"), "jpeg-one");
    EXPECT_EQ(read_file(photos / "GUID3_IMG_0001.jpg"), "jpeg-two");
    auto second = files_under(dir_ / "out" / "Message Media");
    // Describes the folder as it should be now: the first export's files, the user's picture in
    // place of one, and a single new copy.
    first["Photos/IMG_0001.jpg"] = "the user's own picture";
    first["Photos/GUID1_IMG_0001.jpg"] = "jpeg-one";
    EXPECT_EQ(second, first);  // nothing else added
    auto links = page_links(dir_ / "out", "Alice Smith.html");
    // Position 0 is the first photo's link, 1 the same photo shown inline, and 2 the link of the
    // second photo.
    EXPECT_EQ(links.at(0), "Message Media/Photos/GUID1_IMG_0001.jpg");
    EXPECT_EQ(links.at(2), "Message Media/Photos/GUID3_IMG_0001.jpg");
    EXPECT_EQ(page_links(dir_ / "out", "Acme Corp.html").at(0), "Message Media/Documents/evil.txt");
}

// A conversation longer than a page continues on numbered pages; a conversation
// whose own name reads like one of them keeps its own page, and the index links
// the first page.
TEST_F(MessagesExport, LongConversationContinuesOnPagesThatReplaceNoOtherPage) {
    {
        // The database is built here, outside the backup, and this folder disappears at the end of
        // the block, before the export starts.
        testing::TempDir scratch;
        testing::BackupBuilder backup(dir_ / "backup");
        testing::SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t talk = sms.add_chat("chat-talk", std::string("Talk"));
        // Differs only in case from Talk_page2, the name that the second page of "Talk" will need,
        // so the two would meet on a drive that ignores case.
        std::int64_t other = sms.add_chat("chat-other", std::string("talk_PAGE2"));
        // A page holds 10,000 messages, so this is one too many. Each is a second later than the
        // last, which fixes the order, with times in nanoseconds.
        for (int i = 0; i < 10001; ++i)
            sms.link(talk, sms.add_message({"m" + std::to_string(i), std::nullopt, (700000000LL + i) * 1000000000LL,
                                            true, 0, std::string("iMessage")}));
        sms.link(other, sms.add_message({"not part of the talk", std::nullopt, 700000000LL * 1000000000LL, true, 0,
                                         std::string("iMessage")}));
        // The rows must be committed before the file is read below, or the copy in the backup
        // would lack them.
        sms.commit();
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
        backup.finish();
    }
    ExportResult r = export_messages(dir_ / "backup", dir_ / "out");
    EXPECT_EQ(r.messages, 10002);
    EXPECT_EQ(r.conversations, 2);
    fs::path pages = dir_ / "out" / "conversations";
    std::string first = read_file(pages / "Talk.html"), second = read_file(pages / "Talk_page2.html");
    // The page of a continued conversation keeps the plain name, and the other conversation gives
    // way with "_2".
    std::string other = read_file(pages / "talk_PAGE2_2.html");
    EXPECT_NE(first.find(">m9999</div>"), std::string::npos);
    // The end of the tag is part of the text, so m10000 cannot be taken for another message.
    EXPECT_EQ(first.find(">m10000</div>"), std::string::npos);
    EXPECT_NE(second.find(">m10000</div>"), std::string::npos);
    // Both pages lie in the same folder, so these links have no "../" before them.
    EXPECT_NE(first.find("<a href='Talk_page2.html'>Later messages &rarr;</a>"), std::string::npos);
    EXPECT_NE(second.find("<a href='Talk.html'>&larr; Earlier messages</a>"), std::string::npos);
    EXPECT_NE(other.find("not part of the talk"), std::string::npos);
    std::string index = read_file(dir_ / "out" / "index.html");
    // The card counts the messages of both pages, with a comma between thousands, and leads to the
    // first.
    EXPECT_NE(index.find("href='conversations/Talk.html'><b>Talk</b><br><small>10,001 messages"), std::string::npos);
    EXPECT_NE(index.find("href='conversations/talk_PAGE2_2.html'"), std::string::npos);
    // Two pages of "Talk" and one of the other conversation, with nothing else beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(pages), fs::directory_iterator()), 3);
}

TEST_F(MessagesExport, FolderThatIsNoBackupFailsLeavingOnlyTheExportFolders) {
    // The folder exists but is empty, so the failure comes from its contents and not from a
    // missing path.
    fs::create_directories(dir_ / "nothing");
    try {
        export_messages(dir_ / "nothing", dir_ / "out");
        ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
        EXPECT_TRUE(device_backup::failed_with(e, device_backup::NOT_A_BACKUP));
    }
    // The export folders are made before the backup is opened, so they remain after the failure;
    // files_under counts files, not folders.
    EXPECT_EQ(files_under(dir_ / "out").size(), 0u);
    EXPECT_TRUE(fs::is_directory(dir_ / "out" / "conversations"));
}

// Contact photos: only real pictures within the size limit, each written once and
// shown beside the conversation's name and, in a group, beside its senders.
TEST_F(MessagesExport, ContactPhotosAreWrittenOnceAndShownBesideNames) {
    // The password and the photos vary separately, so the pictures are also read out of an
    // encrypted backup, and a backup without an image database must still export.
    struct Case {
        const char* name;
        std::string password;
        bool with_photos;
    };
    const Case cases[] = {
        {"photos", "", true},
        {"photos, encrypted", testing::SAMPLE_PASSWORD, true},
        {"no image database", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a folder of its own, as pages or photos left by an earlier case could hide
        // a missing one.
        TempDir dir("velmora-photos");
        testing::write_sample_backup(dir / "backup", c.password, true, c.with_photos);
        export_messages(dir / "backup", dir / "out", c.password, {}, true, "by_type");

        std::map<std::string, std::string> photos = files_under(dir / "out" / "_contacts");
        // Stays empty for the case without photos, where no picture may be written. Otherwise
        // exactly two files are expected, each with the extension of its own kind of picture,
        // although Alice's is shown on several pages.
        std::map<std::string, std::string> expected;
        if (c.with_photos)
            expected = {{"1.jpg", testing::tiny_jpeg()}, {"2.png", testing::tiny_png()}};
        EXPECT_EQ(photos, expected);

        std::string index = read_file(dir / "out" / "index.html");
        std::string alice = read_file(dir / "out" / "conversations" / "Alice Smith.html");
        std::string group = read_file(dir / "out" / "conversations" / "Family  Trip 2023.html");
        std::string acme = read_file(dir / "out" / "conversations" / "Acme Corp.html");
        // The index lies beside the _contacts folder, while the conversation pages are one level
        // down and need "../". The alt text is empty because the name follows at once.
        const std::string alice_card = "<b><img class='avatar' src='_contacts/1.jpg' alt=''>Alice Smith</b>";
        const std::string alice_title = "<h1><img class='avatar' src='../_contacts/1.jpg' alt=''>Alice Smith</h1>";
        const std::string bob_sender = "<div class='meta'><img class='avatar' src='../_contacts/2.png' alt=''>Bob Jones";
        // Comparing with the flag checks both ways: the picture must be there with photos and
        // absent without them.
        EXPECT_EQ(index.find(alice_card) != std::string::npos, c.with_photos);
        EXPECT_EQ(alice.find(alice_title) != std::string::npos, c.with_photos);
        EXPECT_EQ(group.find(bob_sender) != std::string::npos, c.with_photos);
        // This sender has no contact, so the number follows the start of the tag directly, with no
        // picture or empty frame, in every case.
        EXPECT_NE(group.find("<div class='meta'>+19995550000 &middot;"), std::string::npos);
        EXPECT_NE(acme.find("<h1>Acme Corp</h1>"), std::string::npos);
        EXPECT_EQ(alice.find("<div class='meta'><img"), std::string::npos) << "a one-to-one chat shows it once";
        if (!c.with_photos) {
            // Looks for the attribute and not the bare word, so a style rule for avatars does not
            // matter.
            for (const std::string* page : {&index, &alice, &group, &acme})
                EXPECT_EQ(page->find("class='avatar'"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace velmora::messages_export
