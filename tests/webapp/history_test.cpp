// The backup history on disk: a real SQLite file in the data folder, and what
// happens to a file that is not a history we can use.
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/webapp/state_fixture.h"
#include "velmora/webapp/history.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Records runs through webapp::record_run, reads them back through webapp::recent_runs and looks
// at the data folder in between. The helpers make a sample run, read a file's bytes, prepare
// SQLite files, and list the set-aside files and the log. Most tests put something unusable at the
// history's path first, then check that the next run lands in a fresh file while the old content
// survives under another name. They share the data folder and the application state, so a test
// that damages the history must prepare both before it records.
class History : public StateTest {
protected:
    static webapp::RunRecord run(std::int64_t started, const std::string& done = "3 new photos and videos, 2.9 KB") {
        webapp::RunRecord r;
        r.started = started;
        // The fixed 42 seconds come back as "duration" in recent_runs, whatever start is given.
        r.ended = started + 42;
        r.phone = "Anna's iPhone";
        r.udid = "00008110-000A1";
        r.mode = "photos";
        r.engine = "usb";
        r.items = 3;
        r.bytes = 3000;
        r.outcome = "success";
        r.text = "Backup complete!";
        r.done = done;
        return r;
    }

    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Opening creates the file when it does not exist, so this also makes new databases. It
    // returns void because ASSERT needs that, and a failed ASSERT leaves only this helper, not the
    // calling test.
    static void sql(const fs::path& file, const char* statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // Files beside the history that hold a damaged one.
    static std::vector<fs::path> set_aside() {
        std::vector<fs::path> out;
        // Throws if the data folder does not exist, so call this only once the folder is there.
        for (const auto& entry : fs::directory_iterator(webapp::history_file().parent_path())) {
            if (entry.path().filename().string().rfind("history.sqlite3.unreadable-", 0) == 0)
                out.push_back(entry.path());
        }
        return out;
    }

    static std::vector<std::string> log_texts() {
        std::vector<std::string> out;
        // Kept in a named variable because the loop below walks a part of it; looping over
        // poll(0)["log_new"] directly could leave the loop with a destroyed snapshot.
        const Json snapshot = webapp::poll(0);
        for (const auto& entry : snapshot["log_new"]) out.push_back(entry["text"]);
        return out;
    }
};

TEST_F(History, RunsAreReadBackNewestFirstAndCapped) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(webapp::record_run(run(1700000000 + i * 3600)), "");
    // Of the five runs, one hour apart, a limit of 3 leaves those with i = 4, 3 and 2, so the
    // first is 4 hours after the base time and the last 2 hours.
    Json runs = webapp::recent_runs(3);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["started"], 1700000000 + 4 * 3600);
    EXPECT_EQ(runs[2]["started"], 1700000000 + 2 * 3600);
    EXPECT_EQ(runs[0]["duration"], 42);
    EXPECT_EQ(runs[0]["items"], 3);
    // run() never sets a message count, and that must read back as null, not as 0.
    EXPECT_TRUE(runs[0]["messages"].is_null());
    EXPECT_EQ(runs[0]["done"], "3 new photos and videos, 2.9 KB");
    EXPECT_TRUE(set_aside().empty());
}

// Whatever sits where the history belongs, the next run is recorded in a new file
// and the old content is kept beside it, byte for byte; a link is never written through.
TEST_F(History, AnUnusableFileIsSetAsideAndANewHistoryStarted) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // True makes recent_runs meet the bad file before record_run does, so both ways of
        // discovering it are covered.
        bool read_first;
    } cases[] = {
        {"text, not a database",
         [](const fs::path& f) { std::ofstream(f) << std::string(4096, 'x'); }, false},
        {"a database cut short",
         [](const fs::path& f) {
             // 300 runs with 400 characters each hold at least 120,000 bytes of text, so cutting
             // the file in half loses real content and not just spare room.
             for (int i = 0; i < 300; ++i) ASSERT_EQ(webapp::record_run(run(i, std::string(400, 'd'))), "");
             fs::resize_file(f, fs::file_size(f) / 2);
         },
         false},
        {"a database with another runs table",
         [](const fs::path& f) { sql(f, "CREATE TABLE runs (x TEXT); INSERT INTO runs VALUES ('theirs');"); }, true},
        {"a database whose header is overwritten",
         [](const fs::path& f) {
             ASSERT_EQ(webapp::record_run(run(1)), "");
             // Opening for both reading and writing keeps the existing content; the 16 bytes
             // replace exactly the signature at the start of an SQLite file and leave the rest as
             // it was.
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.write("garbage garbage!", 16);
         },
         true},
        {"a folder", [](const fs::path& f) { fs::create_directories(f / "inside"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty folder, or files set aside by the case before would break the
        // count of one below.
        fs::remove_all(common::appdata_dir());
        fs::create_directories(common::appdata_dir());
        webapp::init_state();
        const fs::path file = webapp::history_file();
        c.make(file);
        bool folder = fs::is_directory(file);
        // Taken before any history call, since the first one that meets the file may move it away.
        std::string before = folder ? "" : read(file);

        if (c.read_first) {
            EXPECT_EQ(webapp::recent_runs(), Json::array());
        }
        ASSERT_EQ(webapp::record_run(run(1800000000)), "");
        Json runs = webapp::recent_runs();
        // Only the new run is listed: nothing is carried over, not even from the shortened
        // database that held 300 runs.
        ASSERT_EQ(runs.size(), 1u) << runs.dump();
        EXPECT_EQ(runs[0]["started"], 1800000000);

        auto aside = set_aside();
        ASSERT_EQ(aside.size(), 1u);
        if (folder) EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
        else EXPECT_EQ(read(aside[0]), before);
        auto lines = log_texts();
        auto told = [](const std::string& t) { return t.rfind("The backup history could not be read", 0) == 0; };
        // Exactly one line, also where a read came before the write: the second call must not
        // report the same file again.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), told), 1) << ::testing::PrintToString(lines);
    }
}

TEST_F(History, ALinkIsSetAsideAndItsTargetLeftAlone) {
    fs::create_directories(common::appdata_dir());
    const fs::path target = root / "elsewhere.sqlite3";
    // The target is a valid database, so writing through the link would succeed unnoticed; only
    // the comparison of its bytes below would show it.
    sql(target, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('mine');");
    const std::string before = read(target);
    fs::create_symlink(target, webapp::history_file());

    ASSERT_EQ(webapp::record_run(run(1800000000)), "");
    EXPECT_EQ(read(target), before);
    EXPECT_FALSE(fs::is_symlink(webapp::history_file()));
    EXPECT_EQ(webapp::recent_runs().size(), 1u);
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    // is_symlink looks at the entry itself without following it, which proves that the link was
    // moved and not its target.
    EXPECT_TRUE(fs::is_symlink(aside[0]));
}

TEST_F(History, AHistoryThatCannotBeWrittenIsSaidAndNothingThrows) {
    // The data folder's place is taken by a file: no history can be made there.
    fs::remove_all(common::appdata_dir());
    fs::create_directories(common::appdata_dir().parent_path());
    std::ofstream(common::appdata_dir()) << "not a folder";
    // record_run reports failure by returning a non-empty text, where "" means the run was saved;
    // an exception from either call would fail the test.
    EXPECT_NE(webapp::record_run(run(1)), "");
    EXPECT_EQ(webapp::recent_runs(), Json::array());
}

}  // namespace
}  // namespace velmora::testing
