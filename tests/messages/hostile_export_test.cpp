// The export of a backup with hostile names, in every layout, on a case-sensitive
// drive, on case-insensitive drives (FAT, exFAT) and on a drive that fills up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "tests/messages/hostile_backup.h"
#include "tests/support/backup_builder.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"
#include "velmora/messages_export/messages_export.h"
#include "platform/utf8_path.h"

namespace velmora::messages_export {
namespace {

namespace fs = std::filesystem;
namespace h = testing::hostile;
using testing::files_under;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The path a link opens: entities, then percent-encoding undone; "" when the link
// holds a character that must have been encoded.
std::string link_target(const std::string& href) {
    // Works on the link as it stands in the page: "50%25%20off%20%232.pdf" gives "50% off #2.pdf",
    // while a raw space or "#" gives "". Decoded characters go straight to `out`, so a decoded "%"
    // does not start another escape.
    std::string s = href, out;
    // "&amp;" comes last: undone first, it would turn "&amp;lt;" into "&lt;" and then into "<", a
    // character the link never held.
    for (auto [from, to] : {std::pair{"&#x27;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
        for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // The length test keeps both digits inside the string. A "%" without two hex digits falls
        // through to the last branch and makes the link invalid.
        if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (std::isalnum(c) || std::strchr("-._~/", c)) {
            out += s[i];
        } else {
            return "";
        }
    }
    return out;
}

// The pattern needs one capture group, since group 1 is what is returned. Matches keep their order
// in the text, and repeats are kept.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    // The iterator refers to the regex without copying it, so the regex must be a named object
    // that outlives the loop.
    std::regex re(pattern);
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// `layout` is passed to the export and also names the test case, and `files` maps each expected
// path to the contents that tell the attachments apart.
struct HostileLayout {
    std::string layout;
    std::string media;
    std::map<std::string, std::string> files;  // relative to the media folder
};
// GoogleTest finds this through the parameter's namespace and prints the layout name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const HostileLayout& c, std::ostream* os) { *os << c.layout; }

// For ".jpg" the stem starts at 120 + 1 + 200 = 321 bytes and has room for 251, so 35 of the
// two-byte letters go and the name is exactly 255 bytes long. The tail must be short enough for
// the cut to stay within those letters.
std::string long_prefixed(const std::string& tail) {
    // "{parent}_{name}" of the long names, cut to 255 bytes with the ending kept.
    std::string stem = h::long_parent() + "_" + h::repeat(h::E_ACUTE, 100);
    std::size_t room = 255 - tail.size();
    while (stem.size() > room) stem.resize(stem.size() - 2);  // é is two bytes
    return stem + tail;
}

// The same ten contents appear under each layout; the two attachments stored as links are expected
// nowhere. A name already taken in its folder gets its parent folder as a prefix, then a number:
// IMG.jpg, GUID_IMG.jpg, GUID_IMG_2.jpg. The contents show which attachment came first, so the
// order in which the backup adds them matters here.
const HostileLayout LAYOUTS[] = {
    {"bundled",
     "attachments",
     {{h::long_parent() + "/" + h::long_file(), "long-1"},
      {h::long_parent() + "/" + long_prefixed(".jpg"), "long-2"},
      {"GUID/IMG.jpg", "img-aa"},
      {"GUID/GUID_IMG.jpg", "img-bb"},
      {"GUID/GUID_IMG_2.jpg", "img-cc"},
      {"GUIDRO/readonly.txt", "read-only"},
      {"GUIDF/50% off #2.pdf", "pdf-50"},
      {"GUIDG/it's #1.png", "png-1"},
      {"E1/note.txt", "elan-upper"},
      {"E2/note.txt", "elan-lower"}}},
    {"by_contact",
     "Message Media",
     {{safe_filename(h::group_name()) + "/" + h::long_file(), "long-1"},
      {safe_filename(h::group_name()) + "/" + long_prefixed(".jpg"), "long-2"},
      {"xone/IMG.jpg", "img-aa"},
      {"xone/GUID_IMG.jpg", "img-bb"},
      {"xone/GUID_IMG_2.jpg", "img-cc"},
      {"xtwo/readonly.txt", "read-only"},
      {"#1 Fans/50% off #2.pdf", "pdf-50"},
      {"#1 Fans/it's #1.png", "png-1"},
      {h::ELAN_UPPER + "/note.txt", "elan-upper"},  // one folder for both spellings
      {h::ELAN_UPPER + "/E2_note.txt", "elan-lower"}}},
    {"by_type",
     "Message Media",
     {{"Photos/" + h::long_file(), "long-1"},
      {"Photos/" + long_prefixed(".jpg"), "long-2"},
      {"Photos/IMG.jpg", "img-aa"},
      {"Photos/GUID_IMG.jpg", "img-bb"},
      {"Photos/GUID_IMG_2.jpg", "img-cc"},
      {"Photos/it's #1.png", "png-1"},
      {"Documents/readonly.txt", "read-only"},
      {"Documents/50% off #2.pdf", "pdf-50"},
      {"Documents/note.txt", "elan-upper"},
      {"Documents/E2_note.txt", "elan-lower"}}},
};

// Every problem of an export of the hostile backup, one per line; "" when none.
std::string check_hostile_export(const fs::path& out, const HostileLayout& c, bool ordinary_modes) {
    std::string problems;
    // Problems are collected as text and not asserted, so that the same checks can run inside the
    // in_private_mounts callback, which returns a string, and so that one run reports all of them.
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) problems += what + "\n";
    };
    auto media = files_under(out / velmora::platform::utf8_path(c.media));
    // Comparing whole maps also catches files that should not be there; the loop after it only
    // adds the names of the missing or wrong ones.
    check(media == c.files, c.layout + ": attachment files differ from what was expected");
    // count() runs first, so operator[] does not add an empty entry for a missing file.
    for (const auto& [name, contents] : c.files) check(media.count(name) && media[name] == contents, "missing " + name);

    // Page file -> conversation shown on it, and the contents its links lead to.
    struct Page {
        std::string title;
        // A multiset, so that two different links leading to equal contents show up as a duplicate
        // instead of merging into one.
        std::multiset<std::string> linked;
        int missing = 0;
    };
    // The file name loses NULs but the title keeps them. Names that leave nothing usable, a lone
    // NUL and "..", share the base "conversation" and are told apart by "_2". The emoji name stops
    // at 62, since 63 × 4 + 5 is 257 bytes. The second Élan page gets "_2" on case-sensitive
    // drives too, so one table serves both kinds.
    const std::map<std::string, Page> expected_pages = {
        {"xtwo.html", {std::string("x\0two", 5), {"read-only"}}},
        {h::repeat(h::EMOJI, 62) + ".html", {h::group_name(), {"long-1", "long-2"}}},  // 253 bytes
        {"xone.html", {std::string("x\0one", 5), {"img-aa", "img-bb", "img-cc"}}},
        {"conversation.html", {std::string("\0", 1), {}, 2}},
        {"#1 Fans.html", {"#1 Fans", {"pdf-50", "png-1"}}},
        {h::ELAN_UPPER + ".html", {h::ELAN_UPPER, {"elan-upper"}}},
        {h::ELAN_LOWER + "_2.html", {h::ELAN_LOWER, {"elan-lower"}}},
        {"conversation_2.html", {"..", {}}},
    };
    std::set<std::string> pages;
    for (const auto& e : fs::directory_iterator(out / "conversations")) pages.insert(e.path().filename().string());
    std::set<std::string> want_pages;
    for (const auto& [name, page] : expected_pages) want_pages.insert(name);
    check(pages == want_pages, c.layout + ": pages differ from what was expected");

    for (const auto& [name, want] : expected_pages) {
        // A missing page was already reported by the comparison above, and there is nothing to
        // read.
        if (!pages.count(name)) continue;
        std::string html = read_file(out / "conversations" / velmora::platform::utf8_path(name));
        auto titles = matches(html, "<title>([^<]*)</title>");
        check(titles.size() == 1 && titles[0] == html_escape(want.title), name + ": shows another conversation");
        // A set, because one path may occur on a page both as href and as src and should count
        // once.
        std::set<std::string> links;
        // Pages lie one folder below the export root, so what follows "../" is a path from that
        // root. The link back to the index is no attachment.
        for (const auto& href : matches(html, "(?:href|src)='\\.\\./([^']*)'"))
            if (href != "index.html") links.insert(href);
        std::multiset<std::string> linked;
        for (const auto& href : links) {
            std::string target = link_target(href);
            check(!target.empty(), name + ": link not encoded: " + href);
            // rfind with position 0 tests for a prefix. The ".." test runs on the decoded path, so
            // an encoded form is caught as well.
            check(target.rfind(c.media + "/", 0) == 0 && target.find("..") == std::string::npos,
                  name + ": link leaves the media folder: " + href);
            std::error_code ec;
            // The error_code overload turns a path the system refuses into a reported problem;
            // without it the exception would end the whole check.
            if (target.empty() || !fs::is_regular_file(out / velmora::platform::utf8_path(target), ec)) {
                check(false, name + ": broken link " + href);
                continue;
            }
            linked.insert(read_file(out / velmora::platform::utf8_path(target)));
        }
        check(linked == want.linked, name + ": links lead to other files");
        std::size_t missing = 0;
        // Stepping `at` by one after each hit moves the search past it; otherwise the loop would
        // find the same text forever.
        for (std::size_t at = 0; (at = html.find("[attachment not in backup]", at)) != std::string::npos; ++at)
            ++missing;
        check(missing == static_cast<std::size_t>(want.missing), name + ": wrong count of missing attachments");
        check(html.find(h::PLACEHOLDER) == std::string::npos, name + ": shows the attachment placeholder character");
    }

    std::string index = read_file(out / "index.html");
    // The totals are written out here, so they have to change along with HOSTILE_CONVERSATIONS and
    // HOSTILE_MESSAGES.
    check(index.find("<p>8 conversations &middot; 9 messages &middot; exported ") != std::string::npos,
          "index: wrong totals");
    for (const auto& href : matches(index, "<a class='card' href='([^']*)'")) {
        std::string target = link_target(href);
        // 14 is the length of "conversations/". The prefix test comes first and keeps substr from
        // throwing on a shorter target.
        check(target.rfind("conversations/", 0) == 0 && expected_pages.count(target.substr(14)),
              "index: card links to " + href);
    }
    // The parentheses are the capture group that matches() needs, not text in the page. Seven of
    // the eight conversations hold one message; the one named "x", NUL, "two" holds two.
    check(matches(index, "<small>(1 message) &middot;").size() == 7, "index: \"1 message\" not on 7 cards");
    check(index.find("2 messages &middot;") != std::string::npos, "index: \"2 messages\" missing");

    std::string csv = read_file(out / "messages.csv");
    check(csv.find(h::PLACEHOLDER) == std::string::npos, "csv: holds the attachment placeholder character");
    // Two spaces: the placeholder stood between them, and only the character itself is dropped
    // from "see ", placeholder, " here".
    check(csv.find(",see  here,") != std::string::npos, "csv: text around the placeholder lost");

    for (const auto& e : fs::recursive_directory_iterator(out)) {
        std::string name = e.path().filename().string();
        check(name.rfind(".velmora-", 0) == 0 ? false : true, "temporary file left: " + name);
        // size() counts bytes, the unit of the usual 255 limit on Linux, so a name of far fewer
        // visible characters can still fail.
        check(name.size() <= 255, "name too long: " + name);
        if (!e.is_regular_file()) continue;
        // Each linked file outside holds this text, so finding it anywhere means that an export
        // followed a link out of the backup.
        check(read_file(e.path()).find(h::SECRET) == std::string::npos, "copied from outside the backup: " + name);
        struct stat st{};
        // Mode 0644 is what a new file gets under the umask of 022 set by the fixture. A copy that
        // kept the mode of the read-only source would show 0444. The test is left out for FAT and
        // exFAT, which do not store Unix modes.
        if (ordinary_modes && ::lstat(e.path().c_str(), &st) == 0)
            check((st.st_mode & 07777) == 0644, "not rw-r--r--: " + name);
    }
    return problems;
}

class HostileExport : public ::testing::TestWithParam<HostileLayout> {
protected:
    // The umask belongs to the whole process, so it is pinned here for the mode check and put back
    // in TearDown for the tests that follow.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    TempDir dir_;
    mode_t old_umask_ = 0;
};

TEST_P(HostileExport, EveryNameFitsAndEveryLinkLeadsToItsOwnFile) {
    const HostileLayout& c = GetParam();
    testing::write_hostile_backup(dir_ / "backup", dir_ / "outside");
    fs::path out = dir_ / "export";
    // Links in the export folder are replaced, never written through.
    write_file(dir_ / "outside" / "victim.html", "victim");
    // The folder has to exist before a link can be planted in it. Both links take names the export
    // needs, the index and the first Élan page.
    fs::create_directories(out / "conversations");
    fs::create_symlink(dir_ / "outside" / "victim.html", out / "index.html");
    fs::create_symlink(dir_ / "outside" / "victim.html", out / "conversations" / velmora::platform::utf8_path(h::ELAN_UPPER + ".html"));
    // Taken after the victim file is written and before the export runs, so the later comparisons
    // show any write through a link and any change to the backup.
    auto outside = files_under(dir_ / "outside");
    auto backup = files_under(dir_ / "backup");

    ExportResult r = export_messages(dir_ / "backup", out, "", {}, true, c.layout);
    EXPECT_EQ(r.conversations, testing::HOSTILE_CONVERSATIONS);
    EXPECT_EQ(r.messages, testing::HOSTILE_MESSAGES);
    // The database lists twelve attachments; the two stored as links out of the backup are not
    // counted.
    EXPECT_EQ(r.media, 10);
    EXPECT_EQ(check_hostile_export(out, c, true), "");
    EXPECT_FALSE(fs::is_symlink(out / "index.html"));
    EXPECT_EQ(files_under(dir_ / "outside"), outside);
    EXPECT_EQ(files_under(dir_ / "backup"), backup);
    // Looks beside the export folder, where check_hostile_export does not, for anything left in
    // the parent folder.
    for (const auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_TRUE(std::set<std::string>({"backup", "outside", "export"}).count(e.path().filename().string()))
            << e.path();

    // A second export into the same folder links the same files and adds none.
    auto first = files_under(out / velmora::platform::utf8_path(c.media));
    // Equal maps mean that the second run did not take its own earlier files for name clashes and
    // write numbered copies. The full check then shows that the pages still link to the right
    // files.
    export_messages(dir_ / "backup", out, "", {}, true, c.layout);
    EXPECT_EQ(files_under(out / velmora::platform::utf8_path(c.media)), first);
    EXPECT_EQ(check_hostile_export(out, c, true), "");
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique, so
// a new layout's name has to fit that.
INSTANTIATE_TEST_SUITE_P(ThreeLayouts, HostileExport, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return info.param.layout; });

// On a drive that compares names without regard to case (the usual USB drive),
// "Élan" and "élan" must still get two pages and every attachment its own file.
class CaseInsensitiveDrive : public ::testing::TestWithParam<std::string> {};

// The backup stays in the ordinary temporary folder because it contains symbolic links, which FAT
// cannot store; only the exports go to the mounted drive. For the same reason no links are planted
// in the export folder here.
TEST_P(CaseInsensitiveDrive, HostileExportLosesNothing) {
    const std::string kind = GetParam();
    TempDir dir;
    testing::write_hostile_backup(dir / "backup", dir / "outside");
    // The callback reports by its returned text alone; skipping and expecting happen after it has
    // come back.
    auto outcome = testing::in_private_mounts([&]() -> std::string {
        testing::ScratchMount drive(kind, dir / "drive", 64ull << 20);
        if (!drive.mounted()) return "SKIP: " + kind + " cannot be mounted here: " + drive.error();
        // The drive is case-insensitive, or this test proves nothing.
        write_file(dir / "drive" / velmora::platform::utf8_path(h::ELAN_UPPER + ".probe"), "x");
        if (!fs::exists(dir / "drive" / velmora::platform::utf8_path(h::ELAN_LOWER + ".probe")))
            return "SKIP: this " + kind + " driver tells " + h::ELAN_UPPER + " from " + h::ELAN_LOWER;
        std::string problems;
        // Each layout gets a folder of its own on the same drive, so one export cannot cause name
        // clashes in the next.
        for (const auto& c : LAYOUTS) {
            fs::path out = dir / "drive" / velmora::platform::utf8_path(c.layout);
            ExportResult r = export_messages(dir / "backup", out, "", {}, true, c.layout);
            if (r.media != 10) problems += c.layout + ": " + std::to_string(r.media) + " attachments\n";
            problems += check_hostile_export(out, c, false);
        }
        return problems;
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.problems;
    EXPECT_EQ(outcome.problems, "");
}

INSTANTIATE_TEST_SUITE_P(FatAndExfat, CaseInsensitiveDrive, ::testing::Values("vfat", "exfat"));

// A drive that fills up during the attachments: the one that does not fit leaves
// no file behind, under its name or a temporary one; the rest of the export is whole.
TEST(MessagesExportDiskFull, AnAttachmentThatDoesNotFitLeavesNoPartialFile) {
    TempDir dir;
    {
        testing::SmsDbBuilder sms(dir / "sms.db");
        std::int64_t chat = sms.add_chat("+15550000001");
        std::int64_t m = sms.add_message({"big and small", std::nullopt, 700000000, true, 0, "iMessage"});
        sms.link(chat, m);
        // The big file comes first, so small.txt also shows that the export carries on after an
        // attachment has failed.
        for (const char* name : {"big.mov", "small.txt"})
            sms.attach(m, sms.add_attachment(std::string("~/Library/SMS/Attachments/ab/01/G/") + name, "video/quicktime"));
        sms.commit();
    }
    {
        testing::BackupBuilder backup(dir / "backup");
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(dir / "sms.db"));
        // 4 << 20 is 4194304 bytes, four times the size given to the drive below, so this file
        // cannot fit even on an empty drive.
        backup.add_file("MediaDomain", "Library/SMS/Attachments/ab/01/G/big.mov", std::string(4 << 20, 'b'));
        backup.add_file("MediaDomain", "Library/SMS/Attachments/ab/01/G/small.txt", "small");
        backup.finish();
    }
    auto outcome = testing::in_private_mounts([&]() -> std::string {
        testing::ScratchMount drive("tmpfs", dir / "drive", 1 << 20);
        if (!drive.mounted()) return "SKIP: " + drive.error();
        fs::path out = dir / "drive" / "export";
        ExportResult r = export_messages(dir / "backup", out, "", {}, true, "bundled");
        std::string problems;
        auto files = files_under(out);
        if (files.count("attachments/G/big.mov")) problems += "partial big.mov left under its name\n";
        // operator[] adds an empty entry when the file is missing, which then differs from
        // "small". This is why big.mov is looked up with count() above.
        if (files["attachments/G/small.txt"] != "small") problems += "small.txt not written\n";
        for (const auto& [name, contents] : files)
            if (name.find(".velmora-") != std::string::npos) problems += "temporary file left: " + name + "\n";
        // Only an attachment that was written in full counts, which leaves small.txt.
        if (r.media != 1) problems += "counted " + std::to_string(r.media) + " attachments\n";
        std::string page = files["conversations/+15550000001.html"];
        // An attachment that could not be written gets the same words on the page as one the
        // backup does not hold.
        if (page.find("[attachment not in backup]") == std::string::npos) problems += "no placeholder for big.mov\n";
        if (page.find("attachments/G/small.txt") == std::string::npos) problems += "no link to small.txt\n";
        return problems;
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.problems;
    EXPECT_EQ(outcome.problems, "");
}

}  // namespace
}  // namespace velmora::messages_export
