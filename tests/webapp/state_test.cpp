/*
 * Checks the shared application record: how it is built from the saved settings, how options are
 * migrated and changed, what a poll hands to its caller, and how the stop flag behaves. Tests of
 * the build prepare a settings file or an environment variable, call rebuild(), and then read the
 * result back. The record is shared between threads, so the tests that touch app_state() directly
 * hold state_lock() while they do. Changes to options are checked twice, in memory and in the
 * settings file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/webapp/state_fixture.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::read_file;
using velmora::testing::StateTest;
using velmora::testing::write_file;

class State : public StateTest {};

TEST_F(State, InitialRecordKeysAndValuesInOrder) {
    std::vector<std::string> keys;
    Json s;
    {
        // The record is copied under the lock, so the checks below can read the copy without
        // holding it.
        std::lock_guard lock(webapp::state_lock());
        s = webapp::app_state();
    }
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // The keys are compared as a sequence, so moving a key fails here just as adding or dropping
    // one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "checks", "checks_running", "ready", "device", "dest", "options",
                                              "dest_free_gb", "running", "mode", "pct", "status", "stats", "log_seq",
                                              "log", "toasts", "last_backup", "messages_index", "need_password",
                                              "icloud_email", "disk_full", "archive", "outcome", "trial",
                                              "dest_free_bytes", "devices", "update"}));
    EXPECT_EQ(s["app"], (Json{{"name", "Velmora"}, {"version", "1.0.2"}, {"demo", false}}));
    EXPECT_EQ(s["dest"], (root / "home" / "Velmora Backups").string());
    EXPECT_EQ(s["options"], webapp::default_options());
    EXPECT_EQ(s["status"], "Running system check...");
    // A JSON comparison treats 0 and 0.0 as equal, so the type needs its own check.
    EXPECT_TRUE(s["pct"].is_number_float());
    // Comparing the dumped text also pins the field order and the number types: elapsed is the
    // integer 0, while speed_mbps is 0.0.
    EXPECT_EQ(s["stats"].dump(),
              R"({"items_done":0,"items_total":0,"found":0,"bytes":0,"bytes_total":0,"phase":null,"elapsed":0,"speed_mbps":0.0})");
    EXPECT_EQ(s["update"].dump(),
              R"({"state":"idle","version":null,"notes":"","pct":0.0,"size_mb":0.0,"mandatory":false,"error":null,"dismissed":false})");
    EXPECT_TRUE(s["last_backup"].is_null());
    EXPECT_EQ(s["icloud_email"], "");
    EXPECT_FALSE(s["need_password"].get<bool>());
}

TEST_F(State, BuiltFromTheSettings) {
    write_file(common::settings_file(),
               R"({"dest": "/media/u/\u00e9", "options": {"flatten_photos": false, "x": 1},
                   "last_backup": {"when": "2026-01-02 10:00", "used_gb": 1.5}, "icloud_email": "a@b.c"})");
    rebuild();
    EXPECT_EQ(state("dest"), "/media/u/\xC3\xA9");
    // The old flag flatten_photos: false has become photo_layout "iphone", the options not stored
    // have their defaults, and the unknown key x is kept after the known ones.
    EXPECT_EQ(state("options").dump(),
              R"({"photo_layout":"iphone","msg_media_layout":"by_contact","delete_after":false,"device_backup_in_dest":false,"icloud_engine":false,"x":1})");
    EXPECT_EQ(state("last_backup")["used_gb"], 1.5);
    EXPECT_EQ(state("icloud_email"), "a@b.c");
    // Nothing is written back at start-up.
    EXPECT_EQ(read_file(common::settings_file()).find("flatten_photos") != std::string::npos, true);
}

// Only the exact text "1" switches the demo on; unset, empty, "true" and "0" all leave it off. The
// flag in the record must agree with demo().
TEST_F(State, DemoFlagOnlyForOne) {
    struct Case { const char* value; bool demo; } cases[] = {{nullptr, false}, {"", false}, {"true", false}, {"0", false}, {"1", true}};
    for (const auto& c : cases) {
        if (c.value) setenv("DUNMARROW_DEMO", c.value, 1);
        else unsetenv("DUNMARROW_DEMO");
        rebuild();
        EXPECT_EQ(webapp::demo(), c.demo) << (c.value ? c.value : "unset");
        EXPECT_EQ(state("app")["demo"], c.demo);
    }
}

// A valid value under a new key wins over the old flag: split_msg_photos false with "by_type"
// gives "by_type". An invalid value under a new key gives the default and does not fall back on
// the flag: flatten_photos false with "bogus" gives "one", not "iphone". Names are case-sensitive,
// so "Date" is invalid too.
TEST(MigrateOptions, UpgradesEarlierFlagsAndRepairsValues) {
    struct Case { Json stored; std::string photo; std::string media; } cases[] = {
        {Json::object(), "one", "by_contact"},
        {nullptr, "one", "by_contact"},
        {Json::array({1}), "one", "by_contact"},
        {{{"split_msg_photos", false}}, "one", "bundled"},
        {{{"split_msg_photos", true}}, "one", "by_contact"},
        {{{"split_msg_photos", false}, {"msg_media_layout", "by_type"}}, "one", "by_type"},
        {{{"flatten_photos", false}}, "iphone", "by_contact"},
        {{{"flatten_photos", true}}, "one", "by_contact"},
        {{{"flatten_photos", false}, {"photo_layout", "date"}}, "date", "by_contact"},
        {{{"photo_layout", "Date"}}, "one", "by_contact"},
        {{{"photo_layout", 3}, {"msg_media_layout", "folders"}}, "one", "by_contact"},
        {{{"flatten_photos", false}, {"photo_layout", "bogus"}}, "one", "by_contact"},
    };
    for (const auto& c : cases) {
        Json o = webapp::migrate_options(c.stored);
        EXPECT_EQ(o["photo_layout"], c.photo) << c.stored.dump();
        EXPECT_EQ(o["msg_media_layout"], c.media) << c.stored.dump();
        // The old flags must be gone whether or not they decided the result.
        EXPECT_FALSE(o.contains("split_msg_photos"));
        EXPECT_FALSE(o.contains("flatten_photos"));
    }
    // Unknown keys stay.
    EXPECT_EQ(webapp::migrate_options({{"later", 1}})["later"], 1);
}

TEST(MigrateOptions, StoredBooleansOfAnotherTypeTakeTheirDefaults) {
    // Only a real true switches an option on: "false" must never mean delete.
    struct Case { Json stored; bool on; } cases[] = {
        {true, true},           {false, false},          {"false", false}, {"true", false}, {"yes", false},
        {1, false},             {0, false},              {nullptr, false}, {Json::array({true}), false},
        {Json::object({{"on", true}}), false},
    };
    // The three switches follow the same rule. Comparing with a JSON boolean means that a stored 1
    // passed through unchanged would fail too.
    for (const auto& c : cases)
        for (const char* key : {"delete_after", "device_backup_in_dest", "icloud_engine"}) {
            Json o = webapp::migrate_options({{key, c.stored}});
            EXPECT_EQ(o[key], Json(c.on)) << key << " stored as " << c.stored.dump();
        }
}

TEST_F(State, OnlyAnAbsoluteFolderIsAStoredDestination) {
    const std::string fallback = (root / "home" / "Velmora Backups").string();
    // The last case needs its explicit length of 11: 8 characters, the NUL and 2 more. Without it
    // the string would end at the NUL and be the valid path "/media/u".
    struct Case { Json stored; std::string dest; } cases[] = {
        {"/media/u/Backups", "/media/u/Backups"},
        {5, fallback},
        {Json::object({{"a", 1}}), fallback},
        {Json::array({"/media/u"}), fallback},
        {"rel/dir", fallback},
        {"", fallback},
        {nullptr, fallback},
        {std::string("/media/u\0/x", 11), fallback},
    };
    for (const auto& c : cases) {
        common::save_settings({{"dest", c.stored}});
        rebuild();
        EXPECT_EQ(state("dest"), c.dest) << c.stored.dump();
    }
}

// The cases run in order on one record, so a refused value must leave what the case before stored:
// "Date" and 1 both leave "date". Switches take a value of any type here and convert it: null,
// zero and empty strings or arrays become false, other values true. This is looser than
// migrate_options, which accepts only a real true from the file.
TEST_F(State, SetOptionValidatesConvertsAndSaves) {
    struct Case { std::string key; Json value; bool accepted; Json stored; } cases[] = {
        {"photo_layout", "date", true, "date"},
        {"photo_layout", "Date", false, "date"},
        {"photo_layout", 1, false, "date"},
        {"msg_media_layout", "by_type", true, "by_type"},
        {"msg_media_layout", "bundle", false, "by_type"},
        {"delete_after", "no", true, true},  // a non-empty string is true
        {"delete_after", 0, true, false},
        {"delete_after", Json::array(), true, false},
        {"delete_after", Json::object({{"a", 1}}), true, true},
        {"icloud_engine", nullptr, true, false},
        {"device_backup_in_dest", 0.5, true, true},
        {"device_backup_in_dest", "", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webapp::set_option(c.key, c.value), c.accepted) << c.key << " " << c.value.dump();
        EXPECT_EQ(webapp::poll(0)["options"][c.key], c.stored) << c.key << " " << c.value.dump();
        EXPECT_EQ(common::load_settings()["options"][c.key], c.stored) << c.key;
    }
    // A retired key and an unknown one are both refused, and neither the record nor the file
    // changes.
    Json before = state("options");
    EXPECT_FALSE(webapp::set_option("split_msg_photos", true));
    EXPECT_FALSE(webapp::set_option("bogus", true));
    EXPECT_EQ(state("options"), before);
    EXPECT_EQ(common::load_settings()["options"], before);
}

TEST_F(State, SetOptionOverADamagedFileWritesOnlyOptions) {
    write_file(common::settings_file(), "[\"not\", \"a record\"]");
    rebuild();
    ASSERT_TRUE(webapp::set_option("photo_layout", "date"));
    // The text is compared byte for byte: CRLF line ends, two-space indents and no final line
    // break. The default destination is in use but is not written, since only the options were
    // set.
    EXPECT_EQ(read_file(common::settings_file()),
              "{\r\n  \"options\": {\r\n    \"photo_layout\": \"date\",\r\n    \"msg_media_layout\": \"by_contact\","
              "\r\n    \"delete_after\": false,\r\n    \"device_backup_in_dest\": false,\r\n"
              "    \"icloud_engine\": false\r\n  }\r\n}");
}

TEST_F(State, PollHandsOverNewLogLinesAndEachToastOnce) {
    // With 500 lines logged, a poll from 0 gets the newest 400, so the first one has number 500 -
    // 400 + 1 = 101.
    for (int i = 1; i <= 500; ++i) webapp::log_line("info", "line " + std::to_string(i));
    webapp::add_toast("success", "Backup complete!");
    {
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["_update_manifest"] = {{"secret", 1}};
    }
    Json first = webapp::poll(0);
    ASSERT_EQ(first["log_new"].size(), 400u);
    EXPECT_EQ(first["log_new"][0]["seq"], 101);
    EXPECT_EQ(first["log_new"][0]["text"], "line 101");
    EXPECT_EQ(first["log_new"][399]["seq"], 500);
    EXPECT_EQ(first["toasts_new"], (Json::array({{{"type", "success"}, {"msg", "Backup complete!"}}})));
    EXPECT_EQ(first["log_seq"], 500);
    for (const char* hidden : {"log", "toasts", "_update_manifest"}) EXPECT_FALSE(first.contains(hidden)) << hidden;

    // The argument is the last line number already seen, so 500 leaves nothing new. The toast is
    // gone because the first poll took it.
    Json second = webapp::poll(500);
    EXPECT_TRUE(second["log_new"].empty());
    EXPECT_TRUE(second["toasts_new"].empty());
    webapp::log_line("warn", "one more");
    // Lines after 498 are 499, 500 and the new 501. Unlike toasts, log lines can be fetched again
    // with an older number.
    Json third = webapp::poll(498);
    ASSERT_EQ(third["log_new"].size(), 3u);
    EXPECT_EQ(third["log_new"][2]["text"], "one more");
    // The snapshot is a copy: changing it leaves STATE alone.
    third["status"] = "changed";
    EXPECT_NE(state("status"), "changed");
}

TEST_F(State, PollAddsTheIcloudStatusOutsideTheLock) {
    webapp::set_icloud_status_provider([] {
        // Another thread must be able to take the state lock meanwhile.
        std::thread other([] { std::lock_guard lock(webapp::state_lock()); });
        // If poll held the state lock while calling the provider, the other thread could not
        // finish and this join would hang.
        other.join();
        return Json{{"signed_in", false}};
    });
    Json snap = webapp::poll(0);
    // With the provider removed, a poll leaves the icloud key out altogether instead of sending a
    // null.
    webapp::set_icloud_status_provider(nullptr);
    EXPECT_EQ(snap["icloud"], (Json{{"signed_in", false}}));
    EXPECT_FALSE(webapp::poll(0).contains("icloud"));
}

TEST(RunStopFlag, SetClearAndWait) {
    webapp::Event e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(0.01));
    std::thread setter([&] { e.set(); });
    // The result is true whether the setter runs before or during the wait; 30 is only the upper
    // limit.
    EXPECT_TRUE(e.wait_for(30));
    setter.join();
    e.clear();
    EXPECT_FALSE(e.is_set());
    // The predicate must follow the shared stop flag both ways, and the flag is left cleared at
    // the end.
    webapp::run_stop().set();
    EXPECT_TRUE(webapp::run_stop_predicate()());
    webapp::run_stop().clear();
    EXPECT_FALSE(webapp::run_stop_predicate()());
}
