#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "tests/core/core_fixture.h"
#include "velmora/manifest.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::CoreTest;
using velmora::testing::read_file;
using velmora::testing::TmpfsMount;
using velmora::testing::write_file;
using manifest::Status;

namespace {

// The file with its two time stamps replaced, so the rest can be compared exactly.
std::string without_times(const fs::path& file) {
    static const std::regex stamp(R"("\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}")");
    return std::regex_replace(read_file(file), stamp, "\"T\"");
}

std::vector<std::string> keys(const manifest::ManifestStore& m) {
    std::vector<std::string> out;
    m.for_each([&](const std::string& k, const manifest::ManifestEntry&) { out.push_back(k); });
    return out;
}

}  // namespace

class Manifest : public CoreTest {};

TEST_F(Manifest, FileNameFiltersTheUdid) {
    struct Case { std::string udid; std::string file; } cases[] = {
        {"", "unknown.json"},
        {"00008110-001A2B3C4D5E_01", "00008110-001A2B3C4D5E_01.json"},
        {"ab:cd.ef/../x y", "abcdefxy.json"},
        {"caf\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC.json"},  // letters of any script
        {"a\xE2\x82\xAC\xD9\xA3!", "a\xD9\xA3.json"},  // the euro sign goes, an Arabic-Indic digit stays
        {"..", ".json"},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest::manifest_path(c.udid), manifest::manifest_dir() / velmora::platform::utf8_path(c.file)) << c.udid;
    EXPECT_EQ(manifest::manifest_dir(), common::appdata_dir() / "manifests");
}

TEST_F(Manifest, SavedFileShapeIsExact) {
    const std::string udid = "u:1.2";
    const std::string dest = (root / "dest" / velmora::platform::utf8_path("Caf\xC3\xA9 \xF0\x9F\x98\x80.jpg")).string();
    store(udid).record("/DCIM/100APPLE/IMG_0001.HEIC", 1234, dest);
    store(udid).record("/DCIM/100APPLE/IMG_0002.MOV", 5, "C:\\x\"y");
    store(udid).save();
    const fs::path file = manifest::manifest_dir() / "u12.json";
    const std::string volume = store(udid).find("/DCIM/100APPLE/IMG_0001.HEIC")->volume;
    auto escaped = [](std::string s) {
        std::string out;
        append_json_string(out, s);
        return out;
    };
    EXPECT_EQ(without_times(file),
              "{\r\n"
              " \"udid\": \"u:1.2\",\r\n"
              " \"updated\": \"T\",\r\n"
              " \"items\": {\r\n"
              "  \"/DCIM/100APPLE/IMG_0001.HEIC\": {\r\n"
              "   \"size\": 1234,\r\n"
              "   \"dest\": " + escaped(dest) + ",\r\n"
              "   \"volume\": " + escaped(volume) + ",\r\n"
              "   \"when\": \"T\"\r\n"
              "  },\r\n"
              "  \"/DCIM/100APPLE/IMG_0002.MOV\": {\r\n"
              "   \"size\": 5,\r\n"
              "   \"dest\": \"C:\\\\x\\\"y\",\r\n"
              "   \"volume\": " + escaped(volume) + ",\r\n"
              "   \"when\": \"T\"\r\n"
              "  }\r\n"
              " }\r\n"
              "}");
    EXPECT_NE(read_file(file).find("Caf\\u00e9 \\ud83d\\ude00.jpg"), std::string::npos);
    EXPECT_FALSE(fs::exists(manifest::manifest_dir() / "u12.tmp"));

    // Read back in a fresh cache: the same entries, in the same order.
    manifests.clear();
    const auto& back = store(udid);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.find("/DCIM/100APPLE/IMG_0001.HEIC")->dest, dest);
    EXPECT_EQ(back.find("/DCIM/100APPLE/IMG_0002.MOV")->dest, "C:\\x\"y");

    // Nothing recorded: an empty items object on the key's line.
    store("empty");
    store("empty").save();
    EXPECT_EQ(without_times(manifest::manifest_path("empty")),
              "{\r\n \"udid\": \"empty\",\r\n \"updated\": \"T\",\r\n \"items\": {}\r\n}");
}

TEST_F(Manifest, OrderOfTheFileThenNewEntriesReRecordKeepsItsPlace) {
    write_file(manifest::manifest_path("p"),
               R"({"items": {"/DCIM/b": {"size": 1, "dest": "/x/b", "volume": "/", "when": "w"},
                             "/DCIM/a": {"size": 2, "dest": "/x/a", "volume": "/", "when": "w"}},
                  "udid": "p"})");
    store("p").record("/DCIM/c", 3, "/x/c");
    store("p").record("/DCIM/b", 10, "/x/b2");
    EXPECT_EQ(keys(store("p")), (std::vector<std::string>{"/DCIM/b", "/DCIM/a", "/DCIM/c"}));
    EXPECT_EQ(store("p").find("/DCIM/b")->size, 10);
    store("p").forget("/DCIM/a");
    store("p").save();
    manifests.clear();
    EXPECT_EQ(keys(store("p")), (std::vector<std::string>{"/DCIM/b", "/DCIM/c"}));
    EXPECT_EQ(store("p").find("/DCIM/b")->dest, "/x/b2");
}

TEST_F(Manifest, ReadingAPhoneWithoutAManifestWritesNothing) {
    EXPECT_EQ(store("never").size(), 0u);
    EXPECT_EQ(store("never").summary().items, 0);
    manifests.clear();
    EXPECT_FALSE(fs::exists(manifest::manifest_dir()));
}

TEST_F(Manifest, DamagedFileReadsEmptyAndIsKeptAsideOnSave) {
    struct Case { std::string content; std::size_t entries; bool kept_aside; } cases[] = {
        {"[1, 2]", 0, true},
        {"{\"items\": {\"/DCIM/a\": {\"size\": 1", 0, true},
        {"{\"items\": [1]}", 0, true},                       // items not a record
        {"{\"items\": {\"/DCIM/a\": 7, \"/DCIM/b\": {\"size\": 2, \"dest\": \"/b\"}}}", 1, true},
        {"{\"items\": {\"/DCIM/a\": {\"size\": \"big\"}}}", 0, true},
        {"{\"items\": {\"/DCIM/a\": {\"size\": 3.0, \"dest\": \"/a\"}}}", 1, false},
        {"{\"udid\": \"d\"}", 0, false},
        {"{\"items\": {}} x", 0, true},
        {"\xEF\xBB\xBF{\"items\": {}}", 0, true},            // a byte-order mark is not JSON
        {"{\"items\": {\"/DCIM/\xFF\": {\"size\": 1}}}", 0, true},  // not UTF-8
    };
    for (const auto& c : cases) {
        manifests.clear();
        fs::remove_all(manifest::manifest_dir());
        write_file(manifest::manifest_path("d"), c.content);
        EXPECT_EQ(store("d").size(), c.entries) << c.content;
        store("d").record("/DCIM/new", 9, "/new");
        store("d").save();
        std::size_t aside = 0;
        for (const auto& e : fs::directory_iterator(manifest::manifest_dir()))
            if (e.path().filename().string().rfind("d.json.unreadable-", 0) == 0) {
                ++aside;
                EXPECT_EQ(read_file(e.path()), c.content);
            }
        EXPECT_EQ(aside, c.kept_aside ? 1u : 0u) << c.content;
        manifests.clear();
        EXPECT_EQ(store("d").size(), c.entries + 1) << c.content;
    }
}

TEST_F(Manifest, AFileThatNamesAnotherPhoneIsNotTrusted) {
    const fs::path copy = root / "dest" / "a.jpg";
    write_file(copy, "1");
    const std::string entry =
        R"("items": {"/DCIM/a": {"size": 1, "dest": ")" + copy.generic_string() + R"(", "volume": "/", "when": "w"}})";
    struct Case { std::string udid_member; std::size_t entries; bool kept_aside; } cases[] = {
        {R"("udid": "phone-1", )", 1, false},
        {"", 1, false},                                  // no member: it names no other phone
        {R"("udid": "phone-2", )", 0, true},
        {R"("udid": "PHONE-1", )", 0, true},
        {R"("udid": 7, )", 0, true},
        {R"("udid": null, )", 0, true},
    };
    for (const auto& c : cases) {
        manifests.clear();
        fs::remove_all(manifest::manifest_dir());
        const std::string content = "{" + c.udid_member + entry + "}";
        write_file(manifest::manifest_path("phone-1"), content);
        EXPECT_EQ(store("phone-1").size(), c.entries) << content;
        // Another phone's record never counts as this phone's copy.
        EXPECT_EQ(store("phone-1").status("/DCIM/a", 1), c.entries ? Status::verified : Status::absent) << content;
        store("phone-1").save();
        std::size_t aside = 0;
        for (const auto& e : fs::directory_iterator(manifest::manifest_dir()))
            aside += e.path().filename().string().rfind("phone-1.json.unreadable-", 0) == 0;
        EXPECT_EQ(aside, c.kept_aside ? 1u : 0u) << content;
    }
}

TEST_F(Manifest, ReadsAnyValidJson) {
    write_file(manifest::manifest_path("j"),
               " {\"extra\": [true, false, null, {\"n\": -1.5e3}], \"items\" :{\"/DCIM/\\u00e9\\ud83d\\ude00\\n\":"
               "{\"when\":\"w\",\"size\":12,\"volume\":\"\\/\",\"dest\":\"\\/d\\\\e\"}}} \r\n");
    const auto& m = store("j");
    ASSERT_EQ(m.size(), 1u);
    const auto e = m.find("/DCIM/\xC3\xA9\xF0\x9F\x98\x80\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, 12);
    EXPECT_EQ(e->dest, "/d\\e");
    EXPECT_EQ(e->volume, "/");
    EXPECT_EQ(e->when, "w");
}

TEST_F(Manifest, StatusTable) {
    TmpfsMount drive(root / "drive");
    VELMORA_REQUIRE_MOUNT(drive);
    const fs::path on_drive = root / "drive" / "Photos" / "a.jpg";
    const fs::path on_disk = root / "dest" / "b.jpg";
    write_file(on_drive, "12345");
    write_file(on_disk, "123");
    store("s").record("/DCIM/a", 5, on_drive.string());
    store("s").record("/DCIM/b", 3, on_disk.string());
    store("s").record("/DCIM/gone", 3, (root / "dest" / "gone.jpg").string());
    ASSERT_EQ(store("s").find("/DCIM/a")->volume, (root / "drive").string() + "/");

    struct Case { const char* path; std::int64_t size; Status expected; } attached[] = {
        {"/DCIM/a", 5, Status::verified},
        {"/DCIM/a", 6, Status::absent},      // changed on the phone
        {"/DCIM/b", 3, Status::verified},
        {"/DCIM/gone", 3, Status::absent},   // deleted while its drive is here
        {"/DCIM/none", 1, Status::absent},
    };
    for (const auto& c : attached) EXPECT_EQ(store("s").status(c.path, c.size), c.expected) << c.path;

    write_file(on_drive, "1234567");  // the copy changed on an attached drive
    EXPECT_EQ(store("s").status("/DCIM/a", 5), Status::absent);
    drive.unmount();  // an empty folder stays behind
    EXPECT_EQ(store("s").status("/DCIM/a", 5), Status::offline);
    EXPECT_EQ(store("s").status("/DCIM/a", 6), Status::absent);  // size differs: copy again
    EXPECT_EQ(store("s").status("/DCIM/b", 3), Status::verified);

    // A drive name from another system is not attached here.
    store("w").put("/DCIM/w", {4, "D:\\Photos\\w.jpg", "D:\\", "t", ""});
    EXPECT_EQ(store("w").status("/DCIM/w", 4), Status::offline);
    store("w").put("/DCIM/v", {4, "/nowhere/w.jpg", "", "t", ""});
    EXPECT_EQ(store("w").status("/DCIM/v", 4), Status::absent);
}

TEST_F(Manifest, SummaryCountsPerVolumeInOrderOfAppearance) {
    auto empty = store("none").summary();
    EXPECT_EQ(empty.items, 0);
    EXPECT_EQ(empty.bytes, 0);
    EXPECT_TRUE(empty.volumes.empty());

    auto& m = store("v");
    m.put("/DCIM/1", {100, "/e/1", "/e/", "t", ""});
    m.put("/DCIM/2", {20, "D:\\2", "D:\\", "t", ""});
    m.put("/DCIM/3", {3, "/e/3", "/e/", "t", ""});
    m.put("/DCIM/4", {1, "x", "", "t", ""});
    auto s = store("v").summary();
    EXPECT_EQ(s.items, 4);
    EXPECT_EQ(s.bytes, 124);
    using V = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(s.volumes, (V{{"/e/", 2}, {"D:\\", 1}, {"?", 1}}));
}

TEST_F(Manifest, OwnerOfFollowsRecordForgetAndLoad) {
    // Copies on the volume of the temporary folder, which is attached: a copy that is
    // not there any more is gone for good.
    const std::string p1 = (root / "p" / "IMG_1.JPG").string(), p1b = (root / "p" / "IMG_1 (1).JPG").string(),
                      q1 = (root / "q" / "IMG_1.JPG").string();
    const nlohmann::json file = {{"items",
                                  {{"/DCIM/100/IMG_1.JPG",
                                    {{"size", 1}, {"dest", p1}, {"volume", platform::volume_of(root.path())},
                                     {"when", "w"}}}}}};
    write_file(manifest::manifest_path("o"), file.dump());
    EXPECT_EQ(store("o").owner_of(p1), "/DCIM/100/IMG_1.JPG");
    EXPECT_EQ(store("o").owner_of((root / "p" / "other.JPG").string()), std::nullopt);
    store("o").record("/DCIM/101/IMG_1.JPG", 2, p1b);
    EXPECT_EQ(store("o").owner_of(p1b), "/DCIM/101/IMG_1.JPG");
    store("o").record("/DCIM/100/IMG_1.JPG", 1, q1);  // copied again elsewhere
    EXPECT_EQ(store("o").owner_of(p1), std::nullopt);
    EXPECT_EQ(store("o").owner_of(q1), "/DCIM/100/IMG_1.JPG");
    store("o").forget("/DCIM/101/IMG_1.JPG");
    EXPECT_EQ(store("o").owner_of(p1b), std::nullopt);
    EXPECT_EQ(store("other-phone").owner_of(q1), std::nullopt);
}

// A copy made on a second drive never makes the manifest forget the first: both go
// through the journal and the file, an older manifest (one copy each) reads as it
// always did, and which copies count depends on the run's drive.
TEST_F(Manifest, EveryCopyOfAnItemIsKeptThroughTheJournalAndTheFile) {
    const std::string udid = "c";
    write_file(manifest::manifest_path(udid), R"({"udid": "c", "items": {"/DCIM/a": )"
                                              R"({"size": 5, "dest": "D:\\a.jpg", "volume": "D:\\", "when": "w"}}})");
    EXPECT_EQ(store(udid).status("/DCIM/a", 5), Status::offline);
    const fs::path here = root / "dest" / "a.jpg";
    write_file(here, "12345");
    store(udid).record("/DCIM/a", 5, here.string());
    ASSERT_TRUE(store(udid).checkpoint());
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "from the file" : "from the journal");
        if (whole) {
            ASSERT_TRUE(store(udid).save());
        }
        manifests.clear();
        const auto e = store(udid).find("/DCIM/a");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->dest, here.string());
        ASSERT_EQ(e->copies.size(), 1u);
        EXPECT_EQ(e->copies[0].dest, "D:\\a.jpg");
        EXPECT_EQ(e->copies[0].volume, "D:\\");
        EXPECT_EQ(e->copies[0].when, "w");
    }
    auto json = nlohmann::json::parse(read_file(manifest::manifest_path(udid)));
    EXPECT_EQ(json["items"]["/DCIM/a"]["copies"][0]["dest"], "D:\\a.jpg");
    EXPECT_EQ(store(udid).summary().volumes.size(), 2u);

    const std::string drive = store(udid).find("/DCIM/a")->volume;
    struct Case {
        manifest::Scope scope;
        Status status;
        const char* copy;  // the copy that decides; "" for none
    } cases[] = {
        {{}, Status::verified, "here"},
        {{drive, true}, Status::verified, "here"},
        {{"D:\\", false}, Status::verified, "here"},  // the other drive's copy first, but it is not attached
        {{"/elsewhere/", true}, Status::absent, ""},   // only that drive's copies count: there are none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope.here + (c.scope.here_only ? " only" : ""));
        auto found = store(udid).known("/DCIM/a", 5, {}, c.scope);
        EXPECT_EQ(found.status, c.status);
        EXPECT_EQ(found.copy ? (found.copy->dest == here.string() ? "here" : found.copy->dest) : "", c.copy);
    }
    fs::remove(here);
    EXPECT_EQ(store(udid).status("/DCIM/a", 5), Status::offline);  // the copy on the drive not attached
    EXPECT_EQ(store(udid).status("/DCIM/a", 5, {}, {drive, true}), Status::absent);

    store(udid).forget_copy("/DCIM/a", here.string());
    const auto left = store(udid).find("/DCIM/a");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->dest, "D:\\a.jpg");
    EXPECT_TRUE(left->copies.empty());
    EXPECT_EQ(store(udid).owner_of(here.string()), std::nullopt);
}

TEST_F(Manifest, ContentHashIsAnOptionalLastMemberThatRoundTrips) {
    const std::string udid = "h";
    store(udid).record("/DCIM/a", 4, "/x/a", "0123456789abcdef0123456789abcdef");
    store(udid).record("/DCIM/b", 5, "/x/b");  // found on the PC, not hashed
    store(udid).save();
    const std::string text = without_times(manifest::manifest_path(udid));
    EXPECT_NE(text.find("   \"when\": \"T\",\r\n   \"xxh128\": \"0123456789abcdef0123456789abcdef\"\r\n"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("xxh128", text.find("/DCIM/b")), std::string::npos) << text;

    manifests.clear();
    EXPECT_EQ(store(udid).find("/DCIM/a")->xxh128, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(store(udid).find("/DCIM/b")->xxh128, "");
    // The file was taken over whole: the next save writes no ".unreadable" copy.
    store(udid).save();
    for (const auto& e : fs::directory_iterator(manifest::manifest_dir()))
        EXPECT_EQ(e.path().string().find("unreadable"), std::string::npos) << e.path();
}

// A record stands for a phone file only while the phone describes the file as it
// did when the copy was made: an edited photo, or a new one under an old name, may
// have the same path and size but never the same times.
TEST_F(Manifest, PhoneTimesDecideWhetherARecordStandsForTheFileNow) {
    const std::string udid = "t";
    fs::path copy = root / "dest" / "IMG_1.JPG";
    write_file(copy, "1234");
    const manifest::PhoneTimes when{1715774400123456789, 1715774000000000000};
    store(udid).record("/DCIM/timed", 4, copy.string(), "", when);
    store(udid).record("/DCIM/older", 4, copy.string());  // an older manifest's record: no times
    struct Case {
        std::string path;
        manifest::PhoneTimes now;
        Status expected;
    } cases[] = {
        {"/DCIM/timed", when, Status::verified},
        {"/DCIM/timed", {when.mtime_ns.value() + 1, when.birthtime_ns}, Status::absent},
        {"/DCIM/timed", {when.mtime_ns, when.birthtime_ns.value() - 1}, Status::absent},
        {"/DCIM/timed", {when.mtime_ns, std::nullopt}, Status::absent},
        {"/DCIM/timed", {}, Status::absent},
        {"/DCIM/older", when, Status::verified},
        {"/DCIM/older", {}, Status::verified},
    };
    auto check = [&](const char* stage) {
        for (const auto& c : cases)
            EXPECT_EQ(store(udid).status(c.path, 4, c.now), c.expected)
                << stage << " " << c.path << " " << c.now.mtime_ns.value_or(-1);
    };
    check("in memory");
    // Through the journal, then through the file written whole.
    ASSERT_TRUE(store(udid).checkpoint());
    manifests.clear();
    check("from the journal");
    ASSERT_TRUE(store(udid).save());
    const std::string text = read_file(manifest::manifest_path(udid));
    EXPECT_NE(text.find("\"phone_mtime_ns\": 1715774400123456789,\r\n   \"phone_birthtime_ns\": 1715774000000000000"),
              std::string::npos) << text;
    manifests.clear();
    check("from the file");
}

// Phone names need not be UTF-8. Two that differ only in such bytes are two files
// and keep two records, in the file and in the journal.
TEST_F(Manifest, NamesThatAreNotUtf8StayDistinct) {
    const std::string udid = "b";
    const std::string a = "/DCIM/100APPLE/IMG_\xFF.JPG", b = "/DCIM/100APPLE/IMG_\xFE.JPG";
    store(udid).record(a, 1, "/x/IMG_\xFF.JPG");
    store(udid).record(b, 2, "/x/IMG_\xFE.JPG");
    ASSERT_TRUE(store(udid).checkpoint());
    manifests.clear();
    EXPECT_EQ(keys(store(udid)), (std::vector<std::string>{a, b}));
    ASSERT_TRUE(store(udid).save());
    EXPECT_NE(read_file(manifest::manifest_path(udid)).find("IMG_\\udcff.JPG"), std::string::npos);
    manifests.clear();
    EXPECT_EQ(keys(store(udid)), (std::vector<std::string>{a, b}));
    EXPECT_EQ(store(udid).find(b)->dest, "/x/IMG_\xFE.JPG");
    EXPECT_EQ(store(udid).find(b)->size, 2);
}

// The run and the checks ask for a phone's store apart and must see one map; a run
// still holding its store when the stores are dropped goes on putting its work on
// record, and the next reader finds it in the files.
TEST_F(Manifest, StoresHandOutOneStorePerPhoneThatOutlivesAClear) {
    auto run = manifests.open("r");
    auto checks = manifests.open("r");
    EXPECT_EQ(run.get(), checks.get());
    EXPECT_NE(manifests.open("other").get(), run.get());
    run->record("/DCIM/a", 4, "/x/a");
    EXPECT_EQ(checks->summary().items, 1);

    manifests.clear();
    run->record("/DCIM/b", 5, "/x/b");
    ASSERT_TRUE(run->checkpoint());
    run.reset();
    checks.reset();
    EXPECT_EQ(keys(store("r")), (std::vector<std::string>{"/DCIM/a", "/DCIM/b"}));
}
