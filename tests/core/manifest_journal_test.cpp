// The manifest's journal on real files: what a checkpoint puts on record survives a
// crash at any moment, a torn last record costs only that record, a journal is never
// applied to a file it was not written for, and readers of the manifest file see the
// same file as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/core/manifest_journal_fixture.h"
#include "velmora/json_text.h"
#include "velmora/manifest.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::keys;
using velmora::testing::ManifestJournal;
using velmora::testing::path_of;
using velmora::testing::read_file;
using velmora::testing::TmpfsMount;
using velmora::testing::write_file;

namespace {

std::string without_times(const std::string& text) {
    static const std::regex stamp(R"("\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}")");
    return std::regex_replace(text, stamp, "\"T\"");
}

// The files in the manifest folder whose names begin with `prefix`.
std::vector<fs::path> files_starting(const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(manifest::manifest_dir(), ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

// A checkpoint appends to the journal and leaves the file alone; the next process
// takes the journal in, folds it into the file and the file reads exactly as a save
// would have written it.
TEST_F(ManifestJournal, CheckpointsAreTakenInAfterACrashAndTheFileKeepsItsShape) {
    const std::string udid = "phone:1";
    store(udid).record("/DCIM/b", 2, "/x/b");
    store(udid).record("/DCIM/z", 9, "/x/z");
    ASSERT_TRUE(store(udid).save());
    const std::string saved = read_file(manifest::manifest_path(udid));

    store(udid).record("/DCIM/a", 1, "/x/a", "0123456789abcdef0123456789abcdef");
    store(udid).record("/DCIM/caf\xC3\xA9", 3, "/x/c\"\\");
    ASSERT_TRUE(store(udid).checkpoint());
    store(udid).forget("/DCIM/z");
    store(udid).record("/DCIM/b", 20, "/x/b2");  // re-recorded: keeps its place
    store(udid).record("/DCIM/z", 9, "/x/z2");   // dropped, then recorded anew: goes last
    ASSERT_TRUE(store(udid).checkpoint());
    EXPECT_TRUE(store(udid).checkpoint());  // nothing new: nothing to write
    store(udid).record("/DCIM/lost", 4, "/x/lost");  // never put on record
    EXPECT_EQ(read_file(manifest::manifest_path(udid)), saved);
    ASSERT_TRUE(fs::exists(manifest::journal_path(udid)));

    const auto& back = reload(udid);
    EXPECT_EQ(keys(back), (std::vector<std::string>{"/DCIM/b", "/DCIM/a", "/DCIM/caf\xC3\xA9", "/DCIM/z"}));
    EXPECT_EQ(back.find("/DCIM/b")->size, 20);
    EXPECT_EQ(back.find("/DCIM/z")->dest, "/x/z2");
    EXPECT_EQ(back.find("/DCIM/a")->xxh128, "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(fs::exists(manifest::journal_path(udid)));

    // The folded file is the one a save of the same entries writes, byte for byte
    // (but for the times), and any JSON reader reads it.
    const std::string folded = read_file(manifest::manifest_path(udid));
    store(udid).save();
    EXPECT_EQ(without_times(folded), without_times(read_file(manifest::manifest_path(udid))));
    auto json = nlohmann::ordered_json::parse(folded);
    EXPECT_EQ(json.at("udid"), udid);
    EXPECT_EQ(json.at("items").at("/DCIM/caf\xC3\xA9").at("dest"), "/x/c\"\\");
    EXPECT_NE(folded.find("\"/DCIM/caf\\u00e9\": {\r\n   \"size\": 3,\r\n"), std::string::npos) << folded;
    manifests.clear();  // waits for the spent journal's removal
    EXPECT_EQ(files_starting("phone1"), std::vector<fs::path>{manifest::manifest_path(udid)});
}

// The last record torn or garbled by a crash: it is left out, every record before it
// counts, and appending goes on after the last intact one even when the fold on
// loading fails.
TEST_F(ManifestJournal, ATornLastRecordCostsOnlyItself) {
    struct Case {
        const char* what;
        std::function<void(std::string&, std::size_t last_start)> damage;
        bool last_kept;
    };
    const Case cases[] = {
        {"cut one byte short", [](std::string& j, std::size_t) { j.pop_back(); }, false},
        {"cut in its head", [](std::string& j, std::size_t at) { j.resize(at + 10); }, false},
        {"cut after its head", [](std::string& j, std::size_t at) { j.resize(at + 52 + 3); }, false},
        {"a payload byte flipped", [](std::string& j, std::size_t) { j[j.size() - 3] ^= 0x20; }, false},
        {"its length garbled", [](std::string& j, std::size_t at) { j[at + 19] = j[at + 19] == 'f' ? 'e' : 'f'; }, false},
        {"its length not hex", [](std::string& j, std::size_t at) { j[at + 19] = 'x'; }, false},
        {"zeros after it", [](std::string& j, std::size_t) { j.append(4096, '\0'); }, true},
        {"half a record after it", [](std::string& j, std::size_t at) { j += j.substr(at, 30); }, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string udid = "torn-" + std::to_string(++n);
        store(udid).record("/DCIM/saved", 1, "/x/saved");
        ASSERT_TRUE(store(udid).save());
        for (int i = 1; i <= 3; ++i) {
            store(udid).record(path_of(i), i, "/x/" + std::to_string(i));
            ASSERT_TRUE(store(udid).checkpoint());
        }
        std::string journal = read_file(manifest::journal_path(udid));
        const std::size_t last_start = journal.rfind("VMJ1");
        c.damage(journal, last_start);
        write_file(manifest::journal_path(udid), journal);

        // The fold on loading fails (a folder stands at the temporary name).
        const fs::path blocker = manifest::manifest_dir() / velmora::platform::utf8_path("torn-" + std::to_string(n) + ".tmp");
        write_file(blocker / "x", "");
        const auto& back = reload(udid);
        std::vector<std::string> want{"/DCIM/saved", path_of(1), path_of(2)};
        if (c.last_kept) want.push_back(path_of(3));
        EXPECT_EQ(keys(back), want);

        store(udid).record(path_of(4), 4, "/x/4");
        ASSERT_TRUE(store(udid).checkpoint());
        fs::remove_all(blocker);
        want.push_back(path_of(4));
        EXPECT_EQ(keys(reload(udid)), want);
        EXPECT_FALSE(fs::exists(manifest::journal_path(udid)));
        EXPECT_TRUE(files_starting("torn-" + std::to_string(n) + ".journal.").empty());
    }
}

// Killed while appending a new journal's first batch: the header made it, the batch
// did not. Nothing was on record; the journal goes on loading, the file is as saved.
TEST_F(ManifestJournal, AJournalWhoseFirstBatchIsTornGoesOnLoading) {
    const std::string udid = "first-torn";
    store(udid).record("/DCIM/saved", 1, "/x/saved");
    ASSERT_TRUE(store(udid).save());
    store(udid).record(path_of(1), 1, "/x/1");
    ASSERT_TRUE(store(udid).checkpoint());
    std::string journal = read_file(manifest::journal_path(udid));
    journal.resize(journal.rfind("VMJ1") + 20);
    write_file(manifest::journal_path(udid), journal);

    EXPECT_EQ(keys(reload(udid)), std::vector<std::string>{"/DCIM/saved"});
    EXPECT_FALSE(fs::exists(manifest::journal_path(udid)));
    store(udid).record(path_of(2), 2, "/x/2");
    ASSERT_TRUE(store(udid).checkpoint());
    EXPECT_EQ(keys(reload(udid)), (std::vector<std::string>{"/DCIM/saved", path_of(2)}));
}

// A journal is applied only to the file it was written for, of the phone it names.
TEST_F(ManifestJournal, AJournalOfAnotherPhoneOrAnotherFileIsNeverApplied) {
    // Left behind by a crash right after a fold: the file holds it all; it goes.
    store("p1").record("/DCIM/a", 1, "/x/a");
    ASSERT_TRUE(store("p1").checkpoint());
    const std::string spent = read_file(manifest::journal_path("p1"));
    ASSERT_TRUE(store("p1").save());
    write_file(manifest::journal_path("p1"), spent);
    EXPECT_EQ(reload("p1").size(), 1u);
    EXPECT_FALSE(fs::exists(manifest::journal_path("p1")));
    EXPECT_TRUE(files_starting("p1.journal.").empty());

    // Written for an older file than the one there now: applying it would take the
    // entry back to what it was. Kept aside, not applied.
    store("p1").record("/DCIM/a", 2, "/x/a2");
    ASSERT_TRUE(store("p1").checkpoint());
    const std::string older = read_file(manifest::journal_path("p1"));
    ASSERT_TRUE(store("p1").save());
    store("p1").record("/DCIM/a", 3, "/x/a3");
    ASSERT_TRUE(store("p1").save());
    write_file(manifest::journal_path("p1"), older);
    EXPECT_EQ(reload("p1").find("/DCIM/a")->size, 3);
    EXPECT_EQ(files_starting("p1.journal.unreadable-").size(), 1u);

    // "p:2" and "p2" share file names; neither takes the other's journal.
    store("p:2").record("/DCIM/b", 1, "/x/b");
    ASSERT_TRUE(store("p:2").checkpoint());
    EXPECT_EQ(reload("p2").size(), 0u);
    EXPECT_EQ(files_starting("p2.journal.unreadable-").size(), 1u);
    EXPECT_EQ(reload("p:2").size(), 0u);
}

// A full disk: an append that fails says so and loses nothing; the next checkpoint
// puts the same changes on record. A save whose whole file no longer fits puts its
// changes on record through the (much smaller) journal.
TEST_F(ManifestJournal, AFullDiskFailsTheCheckpointAndTheNextOneCatchesUp) {
    TmpfsMount disk(manifest::manifest_dir());
    VELMORA_REQUIRE_MOUNT(disk);
    const std::string udid = "full";
    for (int i = 0; i < 8000; ++i) store(udid).record(path_of(i), i, "/x/" + std::to_string(i));
    ASSERT_TRUE(store(udid).save());
    ASSERT_GT(fs::file_size(manifest::manifest_path(udid)), 1u << 20);

    // Fill the disk to the last byte.
    const fs::path filler = manifest::manifest_dir() / "filler";
    {
        std::FILE* f = std::fopen(filler.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {}
        std::fclose(f);
    }
    store(udid).record(path_of(8000), 1, "/x/8000");
    std::string why;
    EXPECT_FALSE(store(udid).checkpoint(&why));
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_FALSE(store(udid).save(&why));
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;

    // Room for the journal but not for the whole file.
    fs::resize_file(filler, fs::file_size(filler) - (64 << 10));
    store(udid).record(path_of(8001), 1, "/x/8001");
    EXPECT_TRUE(store(udid).save(&why)) << why;
    EXPECT_TRUE(fs::exists(manifest::journal_path(udid)));
    fs::remove(filler);
    const auto& back = reload(udid);
    EXPECT_EQ(back.size(), 8002u);
    EXPECT_TRUE(back.find(path_of(8000)));
    EXPECT_TRUE(back.find(path_of(8001)));
    EXPECT_FALSE(fs::exists(manifest::journal_path(udid)));
}
