// A run the process did not live to end (the window closed, a crash): the mark it
// keeps on disk while it works, and the history row it becomes at the next start.
#include <fstream>

#include "tests/webapp/app_fixture.h"
#include "velmora/format.h"
#include "velmora/webapp/backup_run.h"
#include "velmora/webapp/history.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
const std::string UDID = "00008110-000A1";

class CutOffRun : public AppTest {
protected:
    // The next start of the program over the same data folder: paths, STATE and
    // manifests read again from the disk, then the start-up's recovery.
    void restart() {
        common::resolve_paths();
        webapp::init_state();
        webapp::set_manifest_stores(nullptr);
        webapp::record_cut_off_run();
    }

    // A manifest on disk for UDID with one saved item per (size, seconds since epoch).
    static void write_manifest(const std::vector<std::pair<std::int64_t, std::int64_t>>& items) {
        Json entries = Json::object();
        int n = 0;
        for (const auto& [size, when] : items) {
            std::string name = "IMG_" + std::to_string(++n) + ".JPG";
            entries["/DCIM/100APPLE/" + name] = Json{{"size", size},
                                                     {"dest", "/backups/" + name},
                                                     {"volume", "/"},
                                                     {"when", format::iso_local(format::local_tm(when))}};
        }
        fs::create_directories(manifest::manifest_dir());
        std::ofstream(manifest::manifest_path(UDID), std::ios::binary)
            << json_text(Json{{"udid", UDID}, {"updated", "2024-05-18T10:00:00"}, {"items", entries}}, 1);
    }

    static webapp::RunRecord started_run(const std::string& mode, const std::string& engine, std::int64_t started) {
        webapp::RunRecord run;
        run.started = started;
        run.phone = "Anna's iPhone";
        run.udid = UDID;
        run.mode = mode;
        run.engine = engine;
        return run;
    }
};

// What the run had saved is what the manifest took on record from its start on.
TEST_F(CutOffRun, ALeftoverMarkBecomesAHistoryRowAtTheNextStart) {
    const std::int64_t start = 1716000000;
    struct Case {
        const char* name;
        std::function<void()> leave;  // what the process left behind when it ended
        std::string mode;
        Json items, bytes;
        std::string done;
        std::int64_t ended;
    } cases[] = {
        {"photos over USB, two of three items saved during the run",
         [&] {
             write_manifest({{1000, start - 600}, {2048, start + 5}, {1024, start + 40}});
             ASSERT_EQ(webapp::mark_run_under_way(started_run("photos", "usb", start)), "");
         },
         "photos", 2, 3072, "2 new photos and videos, 3.0 KB", start + 40},
        {"photos over USB, none on record yet: not known",
         [&] {
             write_manifest({{1000, start - 600}});
             ASSERT_EQ(webapp::mark_run_under_way(started_run("both", "usb", start)), "");
         },
         "both", nullptr, nullptr, "", start},
        {"messages: what was saved is not known",
         [&] { ASSERT_EQ(webapp::mark_run_under_way(started_run("messages", "usb", start)), ""); }, "messages",
         nullptr, nullptr, "", start},
        {"a mark that cannot be read still tells of a run",
         [&] { std::ofstream(webapp::run_mark_file()) << "\x01{not json"; }, "", nullptr, nullptr, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen = Seen{};
        fs::remove_all(common::appdata_dir());
        fs::create_directories(common::appdata_dir());
        c.leave();
        restart();

        Json runs = webapp::recent_runs();
        ASSERT_EQ(runs.size(), 1u) << runs.dump();
        const Json& run = runs[0];
        EXPECT_EQ(run["outcome"], "cut_off");
        EXPECT_EQ(run["text"], "Velmora closed before this backup ended.");
        EXPECT_EQ(run["mode"], c.mode);
        EXPECT_EQ(run["items"], c.items);
        EXPECT_EQ(run["bytes"], c.bytes);
        EXPECT_EQ(run["done"], c.done);
        if (c.ended >= 0) {
            EXPECT_EQ(run["started"], start);
            EXPECT_EQ(run["ended"], c.ended);
            EXPECT_EQ(run["phone"], "Anna's iPhone");
        } else {
            EXPECT_GT(run["started"].get<std::int64_t>(), 0);  // the mark's own time
        }
        EXPECT_FALSE(fs::exists(webapp::run_mark_file()));
        bool told = false;
        for (const auto& line : poll().log)
            told = told || line.second.rfind("The last backup did not end: Velmora closed while it ran", 0) == 0;
        EXPECT_TRUE(told);

        // Told once: the start after that finds nothing left.
        restart();
        EXPECT_EQ(webapp::recent_runs().size(), 1u);
    }
}

TEST_F(CutOffRun, AStartWithoutAMarkAddsNothing) {
    restart();
    EXPECT_EQ(webapp::recent_runs(), Json::array());
}

// A real run keeps its mark while it works and takes it away once its row is in the
// history; a copy of the mark taken while it worked stands for a process that died
// then, and is told at the next start with the copies the run had put on record.
TEST_F(CutOffRun, ARunKeepsItsMarkUntilItsRowIsWritten) {
    std::filesystem::create_directories(root / "dcim" / "100APPLE");
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG"})
        std::ofstream(root / "dcim" / "100APPLE" / name) << std::string(3000, 'x');
    PhoneSim sim(nlohmann::json{{"devices", {PhoneSim::device(UDID, root / "dcim", "Anna's iPhone")}}});
    run_checks();
    ASSERT_TRUE(state("ready").get<bool>());
    ASSERT_TRUE(state("archive").is_object());  // read with the checks: none saved yet
    EXPECT_EQ(state("archive")["items"], 0);

    sim.command("lock " + UDID);  // the run waits for the phone to be unlocked
    ASSERT_TRUE(api().start_backup("photos", ""));
    ASSERT_TRUE(wait_until([] { return fs::exists(webapp::run_mark_file()); }));
    fs::copy_file(webapp::run_mark_file(), root / "mark-while-running");
    auto mark = webapp::leftover_run_mark();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->udid, UDID);
    EXPECT_EQ(mark->phone, "Anna's iPhone");
    EXPECT_EQ(mark->mode, "photos");
    EXPECT_EQ(mark->engine, "usb");

    sim.command("unlock " + UDID);
    ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(120)));
    EXPECT_FALSE(fs::exists(webapp::run_mark_file()));
    ASSERT_EQ(webapp::recent_runs().size(), 1u);
    EXPECT_EQ(state("archive")["items"], 2);

    fs::copy_file(root / "mark-while-running", webapp::run_mark_file());
    restart();
    Json runs = webapp::recent_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["outcome"], "cut_off");
    EXPECT_EQ(runs[0]["items"], 2);
    EXPECT_EQ(runs[0]["bytes"], 6000);
}

}  // namespace
}  // namespace velmora::testing
