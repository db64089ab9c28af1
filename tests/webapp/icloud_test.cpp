// The iCloud side of the application with the stand-in icloudpd tool: the sign-in
// bridge methods and the poll's "icloud" entry, the trial run, and the iCloud photo
// phase with its headings, endings and failures. The password never reaches a
// command line, the log, the settings file or a snapshot.
#include <regex>

#include "tests/support/fake_icloudpd.h"
#include "tests/webapp/app_fixture.h"
#include "velmora/icloud/icloud.h"
#include "velmora/webapp/icloud_phase.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

class IcloudApp : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        icloud::reset_signin_for_tests();
        // No check runner in these tests (the iCloud engine needs no phone).
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["checks_running"] = false;
    }
    void TearDown() override {
        AppTest::TearDown();
        icloud::reset_signin_for_tests();
        EXPECT_FALSE(visible_in_process_list(TEST_PASSWORD));
    }

    Json icloud_entry() {
        Json snapshot = api().poll(seen.seq);
        seen.take(snapshot);
        snapshots += snapshot.dump();
        return snapshot["icloud"];
    }

    // Signs in through the bridge as the page does, answering the code prompt.
    void sign_in_with_code() {
        fake.account["mfa_code"] = TEST_CODE;
        fake.save();
        ASSERT_TRUE(api().icloud_signin("  " + std::string(TEST_EMAIL) + " ", TEST_PASSWORD));
        ASSERT_TRUE(wait_until([&] { return icloud_entry()["signin"]["mfa_needed"].get<bool>(); }));
        EXPECT_FALSE(visible_in_process_list(TEST_PASSWORD));
        ASSERT_TRUE(api().icloud_mfa(TEST_CODE));
        ASSERT_TRUE(wait_until([&] { return icloud_entry()["signin"]["done"].get<bool>(); }));
        Json entry = icloud_entry();
        ASSERT_TRUE(entry["signin"]["ok"].get<bool>()) << entry.dump();
        EXPECT_TRUE(entry["signed_in"].get<bool>());
        EXPECT_EQ(entry["email"], TEST_EMAIL);
    }

    void wait_for_run_end() {
        ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(120)));
        poll();
    }

    // The password is in no snapshot, no log file and not in the settings file.
    void expect_password_kept_in_memory() {
        poll();
        EXPECT_EQ(snapshots.find(TEST_PASSWORD), std::string::npos);
        EXPECT_EQ(read_file(common::settings_file()).find(TEST_PASSWORD), std::string::npos);
        for (const auto& e : fs::recursive_directory_iterator(common::appdata_dir())) {
            if (e.is_regular_file()) {
                EXPECT_EQ(read_file(e.path()).find(TEST_PASSWORD), std::string::npos) << e.path();
            }
        }
    }

    std::vector<std::string> files_in(const fs::path& folder) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) names.push_back(fs::relative(it->path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path icloud_folder() const { return root / "dest" / "Photos" / "iCloud"; }

    FakeIcloudpd fake{root.path()};
    std::string snapshots;
};

TEST_F(IcloudApp, SignInWithACodeThenTheTrialRunOfTheTenNewest) {
    fake.make_library(12);
    EXPECT_FALSE(icloud_entry()["signed_in"].get<bool>());
    EXPECT_TRUE(icloud_entry()["tool_found"].get<bool>());
    sign_in_with_code();
    EXPECT_EQ(common::load_settings()["icloud_email"], TEST_EMAIL);

    // No phone is connected: the trial runs all the same and turns the engine on.
    ASSERT_FALSE(state("ready").get<bool>());
    ASSERT_TRUE(api().icloud_test_run());
    wait_for_run_end();
    // The last-backup record is saved after the run stops counting as running.
    ASSERT_TRUE(wait_until([] { return state("last_backup").is_object(); }));
    EXPECT_TRUE(seen.has_toast("success", "Backup complete!")) << seen.toasts.size();
    EXPECT_TRUE(seen.has_log("phase", "Photo backup from iCloud (the 10 most recent items)"));
    EXPECT_TRUE(seen.has_log("done", "iCloud photos done: 10 downloaded, 0 already backed up, 0 moved to Recently Deleted."));
    EXPECT_TRUE(seen.has_log("copy", "iCloud: downloading IMG_0003.JPG..."));
    EXPECT_EQ(files_in(icloud_folder()).size(), 10u);
    EXPECT_EQ(files_in(icloud_folder()).front(), "IMG_0003.JPG");
    EXPECT_EQ(state("pct"), 100.0);
    EXPECT_TRUE(state("options")["icloud_engine"].get<bool>());
    EXPECT_TRUE(common::load_settings()["options"]["icloud_engine"].get<bool>());
    // The password known in this process went to the tool's console prompt.
    auto starts = fake.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(std::find(starts[1].begin(), starts[1].end(), "console"), starts[1].end());
    expect_password_kept_in_memory();
}

TEST_F(IcloudApp, SigninRefusesEmptyAccountOrPassword) {
    EXPECT_FALSE(api().icloud_signin("   ", TEST_PASSWORD));
    EXPECT_FALSE(api().icloud_signin(TEST_EMAIL, ""));
    EXPECT_EQ(state("icloud_email"), "");
    EXPECT_FALSE(common::load_settings().contains("icloud_email"));
    EXPECT_TRUE(fake.starts().empty());
    EXPECT_FALSE(api().icloud_mfa(TEST_CODE));  // no sign-in runs
    EXPECT_TRUE(api().icloud_signin_cancel());
}

TEST_F(IcloudApp, TrialRefusedWhileARunIsUnderWay) {
    {
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["running"] = true;
    }
    EXPECT_FALSE(api().icloud_test_run());
    EXPECT_FALSE(state("options")["icloud_engine"].get<bool>());
    std::lock_guard lock(webapp::state_lock());
    webapp::app_state()["running"] = false;
}

// The phase on its own: headings, folders, the final report and the toast.
struct PhaseCase {
    const char* name;
    std::int64_t recent;
    bool delete_after;
    const char* layout;
    const char* heading;
    double final_pct;
    bool dated_folders;
};

class IcloudPhase : public IcloudApp, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(IcloudPhase, RunsAsTheOptionsSay) {
    const auto& c = GetParam();
    fake.make_library(3);
    sign_in_with_code();
    Json options = webapp::default_options();
    options["delete_after"] = c.delete_after;
    options["photo_layout"] = c.layout;
    auto result = webapp::icloud_photos_phase(options, (root / "dest").string(), c.recent);
    poll();
    EXPECT_EQ(result.downloaded, 3);
    EXPECT_TRUE(seen.has_log("phase", c.heading));
    EXPECT_EQ(state("pct"), c.final_pct);
    std::string deleted = c.delete_after ? "3" : "0";
    EXPECT_TRUE(seen.has_log("done", "iCloud photos done: 3 downloaded, 0 already backed up, " + deleted +
                                         " moved to Recently Deleted."));
    EXPECT_EQ(seen.has_toast("warning", "3 photos moved to iCloud Recently Deleted (recoverable for 30 days)"),
              c.delete_after);
    auto files = files_in(icloud_folder());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].find('/') != std::string::npos, c.dated_folders) << files[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IcloudPhase,
    ::testing::Values(PhaseCase{"WholeLibraryOneFolder", 0, false, "one",
                                "Photo backup from iCloud (your full iCloud library)", 100.0, false},
                      PhaseCase{"DateLayoutIsFlatToo", 0, false, "date",
                                "Photo backup from iCloud (your full iCloud library)", 100.0, false},
                      PhaseCase{"RecentWithDeletionInTheToolsFolders", 10, true, "iphone",
                                "Photo backup from iCloud (the 10 most recent items, delete after)", 90.0,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// How a run with the iCloud engine ends when the phase fails.
TEST_F(IcloudApp, FailedPhasesEndTheRunWithTheirMessage) {
    fake.make_library(4);
    struct {
        const char* name;
        std::function<void()> prepare;
        std::string toast;
    } cases[] = {
        {"not signed in", [] {},
         std::string("Backup failed: ") + icloud::NOT_SIGNED_IN},
        {"session expired",
         [&] {
             sign_in_with_code();
             fake.account["session_expires_after"] = 1;
             fake.save();
         },
         std::string("Backup failed: ") + icloud::SESSION_EXPIRED},
        {"tool failed",
         [&] {
             fake.account.erase("session_expires_after");
             fake.account["exit_code"] = 1;
             fake.save();
         },
         "Backup failed: The iCloud download ended with an error (icloudpd exit code 1). The activity log shows "
         "what icloudpd said; try again."},
        // The tool's exit code alone is no proof: it has to say that it finished.
        {"failure line, then exit code 0",
         [&] {
             fake.account.erase("exit_code");
             fake.account["quit_at_once"] = {{"say", "Failed to login: invalid password"}, {"code", 0}};
             fake.save();
         },
         "Backup failed: iCloud refused the sign-in (Failed to login: invalid password). Sign in again in the "
         "iCloud block of the page, then try again."},
        {"exit code 0 without a word",
         [&] {
             fake.account["quit_at_once"] = {{"code", 0}};
             fake.save();
         },
         std::string("Backup failed: ") + icloud::DOWNLOAD_UNFINISHED},
        {"tool missing", [&] { fake.remove_from_path(); },
         std::string("Backup failed: ") + icloud::TOOL_MISSING_MESSAGE},
        // Never signed in and no tool: the tool is what is missing first.
        {"tool missing, never signed in",
         [] {
             std::lock_guard lock(webapp::state_lock());
             webapp::app_state()["icloud_email"] = "";
         },
         std::string("Backup failed: ") + icloud::TOOL_MISSING_MESSAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::size_t starts = fake.starts().size();
        ASSERT_TRUE(api().icloud_test_run());
        wait_for_run_end();
        EXPECT_TRUE(seen.has_toast("error", c.toast));
        EXPECT_FALSE(seen.has_toast("success", "Backup complete!"));
        if (std::string(c.name) == "not signed in") {
            EXPECT_EQ(fake.starts().size(), starts);
        }
    }
    bool failure_line_logged = std::any_of(seen.log.begin(), seen.log.end(), [](const auto& l) {
        return l.second.starts_with("iCloud: ") && l.second.ends_with("Could not download IMG_0000.JPG. Please try again later.");
    });
    EXPECT_TRUE(failure_line_logged);
    EXPECT_FALSE(icloud_entry()["tool_found"].get<bool>());
    expect_password_kept_in_memory();
}

// Runs that end without failing: stopped while the tool says nothing (Stop must not
// wait for its next line), or with a file the tool gave up on (not a complete backup).
TEST_F(IcloudApp, StoppedAndIncompleteRuns) {
    fake.make_library(3);
    sign_in_with_code();
    struct {
        const char* name;
        Json behaviour;
        bool stop;
        std::string toast;  // a warning
        std::string done;   // the phase's last report, when it ends
    } cases[] = {
        {"stopped while the tool says nothing", {{"silent_hold", true}}, true, "Backup stopped.", ""},
        {"a file the tool gave up on", {{"failed_items", {"IMG_0002.JPG"}}}, false,
         "Backup finished, but 1 item was not saved - see the activity log.",
         "iCloud photos done: 2 downloaded, 0 already backed up, 0 moved to Recently Deleted, 1 could not be "
         "downloaded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.account.erase("silent_hold");
        fake.account.erase("failed_items");
        for (const auto& [key, value] : c.behaviour.items()) fake.account[key] = value;
        fake.save();
        std::size_t starts = fake.starts().size();
        ASSERT_TRUE(api().icloud_test_run());
        if (c.stop) {
            ASSERT_TRUE(wait_until([&] { return fake.starts().size() > starts; }));
            EXPECT_TRUE(api().stop_backup());
        }
        wait_for_run_end();
        EXPECT_TRUE(seen.has_toast("warning", c.toast));
        if (!c.done.empty()) {
            EXPECT_TRUE(seen.has_log("done", c.done));
        }
        EXPECT_TRUE(wait_until([&] { return processes_mentioning(root.path().string()) == 0; }));
    }
    EXPECT_FALSE(seen.has_toast("success", "Backup complete!"));
    Json outcome = state("outcome");
    EXPECT_EQ(outcome["failed"], 1);
    EXPECT_EQ(outcome["problems"], Json::array({"Could not download IMG_0002.JPG. Please try again later."}));
}

}  // namespace
}  // namespace velmora::testing
