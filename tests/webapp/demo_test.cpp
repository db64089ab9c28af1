/*
 * Runs the demo's pretend backup for a set number of rounds and checks what the page would read:
 * the sample phone, progress figures, log lines and the refusal of real work. The fixture turns
 * the demo on through an environment variable and puts in device services without a phone, whose
 * count of connects must still be 0 at the end. The tests let rounds() write to the shared STATE,
 * then read it back through the API or state(). A round leaves running set, so the tear-down
 * clears it before the common one waits.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/fake_device.h"
#include "tests/webapp/app_fixture.h"
#include "velmora/format.h"
#include "velmora/webapp/demo.h"

using namespace velmora;
using velmora::testing::AppTest;

namespace {

class Demo : public AppTest {
protected:
    void SetUp() override {
        // Set ahead of AppTest::SetUp(), so that the common set-up already runs with the demo
        // turned on.
        setenv("DUNMARROW_DEMO", "1", 1);
        AppTest::SetUp();
        // Any question to a phone would show here.
        webapp::set_device_services(devices);
    }
    void TearDown() override {
        unsetenv("DUNMARROW_DEMO");
        EXPECT_EQ(devices->connects, 0) << "the demo asked a phone";
        // The demo never ends its pretend run; the fixture waits for an idle state.
        {
            std::lock_guard lock(webapp::state_lock());
            webapp::app_state()["running"] = false;
        }
        AppTest::TearDown();
    }

    std::shared_ptr<velmora::testing::FakeDeviceServices> devices =
        std::make_shared<velmora::testing::FakeDeviceServices>(
            std::vector<std::shared_ptr<velmora::testing::FakePhone>>{});

    // Works on the calling thread with no pause and returns after count rounds, so the results can
    // be read straight away.
    static void rounds(long count) { webapp::demo_thread({std::chrono::milliseconds(0), count}); }

    static std::vector<std::string> keys(const Json& record) {
        std::vector<std::string> out;
        for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
        return out;
    }
};

TEST_F(Demo, FirstRoundsShowTheSamplePhoneAndAPhotoBackupUnderWay) {
    rounds(1);
    Json s = api().poll(0);
    EXPECT_FALSE(s["checks_running"].get<bool>());
    ASSERT_EQ(s["checks"].size(), 4u);
    for (const auto& c : s["checks"]) {
        EXPECT_TRUE(c["ok"].get<bool>()) << c.dump();
        EXPECT_EQ(c["fix"], "") << c.dump();
    }
    EXPECT_EQ(s["checks"][1]["detail"], "283.6 GB free at destination drive.");
    EXPECT_EQ(s["checks"][2]["detail"], "1 iPhone detected over USB.");
    EXPECT_EQ(s["checks"][3]["detail"], "Trusted: Tovik's iPhone (iOS 18.6)");
    EXPECT_EQ(s["device"]["name"], "Tovik's iPhone");
    EXPECT_EQ(s["device"]["model"], "iPhone17,2");
    EXPECT_EQ(s["device"]["model_name"], "iPhone 16 Pro Max");
    EXPECT_EQ(s["device"]["connection"], "USB");
    EXPECT_TRUE(std::regex_match(s["device"]["udid"].get<std::string>(), std::regex("[0-9A-F]{8}-[0-9A-F]{16}")));
    EXPECT_TRUE(s["ready"].get<bool>());
    EXPECT_TRUE(s["running"].get<bool>());
    EXPECT_EQ(s["mode"], "photos");
    EXPECT_EQ(s["dest_free_gb"], 284.3);
    EXPECT_EQ(s["last_backup"], (Json{{"when", "May 18, 2024 - 10:42 AM"}, {"used_gb", 284.3}}));

    // Each round adds 0.05 to a start of 62 and one item to a start of 1,203, so one round gives
    // 62.05 and 1,204.
    EXPECT_NEAR(s["pct"].get<double>(), 62.05, 1e-9);
    EXPECT_EQ(s["status"], "[1,204/1,912] Already backed up: 104APPLE/IMG_3388.HEIC");
    // Json keeps insertion order, so this checks the order of the fields as well as their names.
    EXPECT_EQ(keys(s["stats"]), (std::vector<std::string>{"items_done", "items_total", "found", "elapsed", "speed_mbps"}));
    EXPECT_EQ(s["stats"]["items_done"], 1204);
    EXPECT_EQ(s["stats"]["items_total"], 1912);
    EXPECT_EQ(s["stats"]["found"], 1912);
    EXPECT_GE(s["stats"]["elapsed"].get<int>(), 514);
    double speed = s["stats"]["speed_mbps"].get<double>();
    EXPECT_GE(speed, 38.0);
    EXPECT_LE(speed, 46.0);
    // The speed may vary inside its range but must already be rounded to one decimal: rounding it
    // again changes nothing.
    EXPECT_DOUBLE_EQ(speed, format::round_to(speed, 1));

    ASSERT_EQ(s["log_new"].size(), 2u);
    EXPECT_EQ(s["log_new"][0]["icon"], "spin");
    EXPECT_EQ(s["log_new"][0]["text"], "Scanning camera roll on the iPhone...");
    EXPECT_EQ(s["log_new"][1]["icon"], "done");
    EXPECT_EQ(s["log_new"][1]["text"], "Already backed up: 104APPLE/IMG_3388.HEIC");
    EXPECT_EQ(s["log_new"][1]["size"], "3.8 MB");

    // Nothing of the demo is saved.
    EXPECT_FALSE(std::filesystem::exists(common::settings_file()));
    EXPECT_FALSE(std::filesystem::exists(root / "dest"));
}

TEST_F(Demo, RoundsCycleTheSampleFilesAndStopCountingAtTheEnd) {
    // The figures follow from the round number n: item 1,203 + n up to 1,912, percent 62 + 0.05n
    // up to 99, and file IMG_3388 plus (n - 1) mod 8. Round 709 gives item 1,912, 97.45 percent
    // and remainder 4, so IMG_3392; round 800 would reach 102 percent and shows 99.
    struct Case {
        long rounds;
        const char* status;
        const char* icon;
        const char* size;
        double pct;
    } cases[] = {
        {2, "[1,205/1,912] Copying: 104APPLE/IMG_3389.HEIC", "copy", "3.8 MB", 62.1},
        {3, "[1,206/1,912] Copying: 104APPLE/IMG_3390.MOV", "copy", "48.1 MB", 62.15},
        {9, "[1,212/1,912] Already backed up: 104APPLE/IMG_3388.HEIC", "done", "3.8 MB", 62.45},
        {709, "[1,912/1,912] Copying: 104APPLE/IMG_3392.HEIC", "copy", "2.9 MB", 97.45},
        // Past both ends: the counters hold while the names go on.
        {800, "[1,912/1,912] Copying: 104APPLE/IMG_3395.HEIC", "copy", "3.1 MB", 99.0},
        {801, "[1,912/1,912] Already backed up: 104APPLE/IMG_3388.HEIC", "done", "3.8 MB", 99.0},
    };
    for (const auto& c : cases) {
        webapp::init_state();
        ASSERT_TRUE(webapp::demo());
        rounds(c.rounds);
        Json s = api().poll(0);
        EXPECT_EQ(s["status"], c.status) << c.rounds;
        EXPECT_NEAR(s["pct"].get<double>(), c.pct, 1e-6) << c.rounds;
        const Json& last = s["log_new"].back();
        EXPECT_EQ(last["icon"], c.icon) << c.rounds;
        EXPECT_EQ(last["size"], c.size) << c.rounds;
    }
}

TEST_F(Demo, RequestsThatNeedAnIdleAppAreRefused) {
    rounds(1);
    // The round above left running set, so the app is not idle for any of these requests.
    EXPECT_FALSE(api().start_backup("photos", ""));
    EXPECT_FALSE(api().usb_test_run(10));
    EXPECT_FALSE(api().rerun_checks());
    EXPECT_FALSE(api().continue_on_new_disk("photos"));
    EXPECT_FALSE(api().icloud_test_run());
    // No phone is asked whether its backups are encrypted.
    EXPECT_EQ(api().call("check_encryption", Json::array()), Json(false));
    EXPECT_TRUE(state("disk_full").is_null());
    EXPECT_FALSE(state("checks_running").get<bool>());

    // A stop only changes the line until the next round writes its own.
    api().stop_backup();
    EXPECT_NE(state("status").get<std::string>().find("Stopping"), std::string::npos);
    rounds(1);
    // Item 1,204 again and not 1,205, since demo_thread() counts anew at each call. Running is
    // still set: the stop did not end the pretend run.
    EXPECT_EQ(state("status"), "[1,204/1,912] Already backed up: 104APPLE/IMG_3388.HEIC");
    EXPECT_TRUE(state("running").get<bool>());
}

}  // namespace
