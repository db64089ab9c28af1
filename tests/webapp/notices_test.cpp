// Desktop notifications: which change of the state is told, once, in which words;
// and the watcher over real runs against the simulated iPhone, with a notifier
// that records what it was asked to show.
#include <atomic>
#include <mutex>

#include "tests/webapp/app_fixture.h"
#include "velmora/webapp/notices.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using webapp::NoticeView;

// A run's state: its status line and what it waits for (stats.waiting), if anything.
Json running(const std::string& status, const char* waiting = nullptr) {
    // The waiting entry is present in both cases, as null when nothing is waited for. A case can
    // thus pair any status line with any wait and show that the entry decides, not the text.
    return Json{{"running", true},
                {"status", status},
                {"stats", {{"waiting", waiting ? Json(waiting) : Json(nullptr)}}},
                {"outcome", nullptr}};
}
// Has no stats at all, so notice_view also has to cope with a state that lacks them.
Json idle() { return Json{{"running", false}, {"status", "Ready to back up."}, {"outcome", nullptr}}; }
// The status line is deliberately of no use here: title and body have to come from the outcome.
// With still_running the outcome is already set while the run is not yet over, the moment at which
// the ending may be seen for the first time.
Json ended(Json outcome, bool still_running = false) {
    return Json{
        {"running", still_running}, {"status", "whatever the engine said last"}, {"outcome", std::move(outcome)}};
}
Json outcome(const std::string& kind, const std::string& text) { return Json{{"kind", kind}, {"text", text}}; }

// One step from a state to the next, with the notification it should cause. When title is nullptr
// nothing may be shown and body is not looked at. The sign-in states default to empty objects, so
// just the cases about the code need to give them.
struct NoticeCase {
    const char* what;
    Json before;
    Json after;
    bool in_front;
    const char* title;  // nullptr: nothing is shown
    const char* body;
    Json signin_before = Json::object();
    Json signin_after = Json::object();
};

// Compares pairs of states without a running app. notice_view reduces each state to what matters
// for notifications, and notice_for decides from two such views and the window's position whether
// something is to be told.
TEST(Notices, EachChangeIsToldOnceInTheUsersWords) {
    const Json success = outcome("success", "Backup complete!");
    // Carries its reason a second time under why, without the "Backup failed: " in front. Where
    // why is given it becomes the body; otherwise the body is the text after that prefix.
    const Json failed{{"kind", "failed"},
                      {"text", "Backup failed: iPhone stayed locked - unlock it and try again."},
                      {"why", "iPhone stayed locked - unlock it and try again."}};
    // No run is active in this state, so the request for a backup password has to be noticed from
    // its own flag.
    Json with_password = idle();
    with_password["need_password"] = true;
    // The table fixes these rules. A wait is told when it begins, not while its seconds count up
    // or when it ends. An ending is told when the outcome changes, even if no run was seen. A
    // window in front silences everything. An ending goes before a sign-in code that appears in
    // the same step. A full disk's text is split at the dash: "Backup disk is full" becomes the
    // title and "37 files saved. ..." the body.
    const NoticeCase cases[] = {
        {"a run starts", idle(), running("Scanning camera roll on the iPhone..."), false, nullptr, nullptr},
        {"a run goes on", running("[1/3] Copying IMG_0001.JPG"), running("[2/3] Copying IMG_0002.JPG"), false, nullptr,
         nullptr},
        {"nothing changes", idle(), idle(), false, nullptr, nullptr},
        {"locked at the start", running("Scanning..."), running("iPhone is locked - unlock it to start the backup.", "locked"),
         false, "Unlock your iPhone", "The backup is waiting for you to unlock your iPhone."},
        {"locked during the copy", running("[2/3] Copying IMG_0002.JPG"),
         running("iPhone locked - waiting for you to unlock it (10s)", "locked"), false, "Unlock your iPhone",
         "The backup is waiting for you to unlock your iPhone."},
        {"locked, whatever the status line says", running("[2/3] Copying IMG_0002.JPG"),
         running("[2/3] Copying iPhone is locked - unlock it to start the backup..JPG", "locked"), false,
         "Unlock your iPhone", "The backup is waiting for you to unlock your iPhone."},
        {"a status line that reads like a wait is no wait", running("[1/3] Copying"),
         running("iPhone locked - waiting for you to unlock it (10s)"), false, nullptr, nullptr},
        {"still locked", running("iPhone is locked - unlock it to start the backup.", "locked"),
         running("iPhone locked - waiting for you to unlock it (10s)", "locked"), false, nullptr, nullptr},
        {"still locked, later", running("iPhone locked - waiting for you to unlock it (10s)", "locked"),
         running("iPhone locked - waiting for you to unlock it (20s)", "locked"), false, nullptr, nullptr},
        {"unlocked", running("iPhone locked - waiting for you to unlock it (10s)", "locked"),
         running("iPhone unlocked - resuming backup."), false, nullptr, nullptr},
        {"unplugged", running("[2/3] Copying IMG_0002.JPG"),
         running("iPhone disconnected - plug it back in to continue (10s)", "unplugged"), false, "iPhone disconnected",
         "The backup is waiting for you to plug your iPhone back in."},
        {"locked, and the window in front", running("[2/3] Copying"),
         running("iPhone locked - waiting for you to unlock it (10s)", "locked"), true, nullptr, nullptr},
        {"done", running("[3/3] Copying IMG_0003.JPG"), ended(success), false, "Backup complete!",
         "Your backup finished without problems."},
        {"done, said while the run tidies up", running("[3/3] Copying"), ended(success, true), false,
         "Backup complete!", "Your backup finished without problems."},
        {"the run's last step after its ending", ended(success, true), ended(success), false, nullptr, nullptr},
        {"done, and the window in front", running("[3/3] Copying"), ended(success), true, nullptr, nullptr},
        {"a trial with what it did", running("[1/1] Copying"),
         ended(Json{{"kind", "success"},
                    {"text", "Backup complete!"},
                    {"trial", 10},
                    {"done", "10 new photos and videos, 21.5 MB"}}),
         false, "Trial backup complete!", "10 new photos and videos, 21.5 MB"},
        {"incomplete", running("[3/3] Copying"),
         ended(outcome("incomplete", "Backup finished, but 2 items were not saved - see the activity log.")), false,
         "Backup incomplete", "Backup finished, but 2 items were not saved - see the activity log."},
        {"stopped", running("Stopping after the current file..."), ended(outcome("stopped", "Backup stopped.")), false,
         "Backup stopped", "What was copied so far is kept; the next backup carries on from there."},
        {"failed with a message for the user", running("iPhone locked - waiting for you to unlock it (600s)", "locked"),
         ended(failed), false, "Backup failed", "iPhone stayed locked - unlock it and try again."},
        {"failed otherwise", running("[1/3] Copying"),
         ended(outcome("failed", "Backup failed: OSError: Input/output error")), false, "Backup failed",
         "OSError: Input/output error"},
        {"failed, with the reason told apart", running("[1/3] Copying"),
         ended(Json{{"kind", "failed"}, {"text", "Backup failed: OSError: x"}, {"why", "The drive went away."}}), false,
         "Backup failed", "The drive went away."},
        {"disk full", running("[9/40] Copying"),
         ended(outcome("disk_full", "Backup disk is full - 37 files saved. Pick another drive to continue.")), false,
         "Backup disk is full", "37 files saved. Pick another drive to continue."},
        {"a later look at the same ending", ended(failed), ended(failed), false, nullptr, nullptr},
        {"another ending seen without its run", ended(failed), ended(success), false, "Backup complete!",
         "Your backup finished without problems."},
        {"the two-factor code", idle(), idle(), false, "Enter your verification code",
         "Apple sent a code to your devices. Enter it in Velmora to finish signing in.", Json{{"mfa_needed", false}},
         Json{{"mfa_needed", true}}},
        {"still waiting for the code", idle(), idle(), false, nullptr, nullptr, Json{{"mfa_needed", true}},
         Json{{"mfa_needed", true}}},
        {"the code, and the window in front", idle(), idle(), true, nullptr, nullptr, Json{{"mfa_needed", false}},
         Json{{"mfa_needed", true}}},
        {"a backup password", idle(), with_password, false, "Backup password needed",
         "Enter your iPhone backup password in Velmora to back up your messages."},
        {"the run's ending before the code", running("[3/3] Copying"), ended(success), false, "Backup complete!",
         "Your backup finished without problems.", Json{{"mfa_needed", false}}, Json{{"mfa_needed", true}}},
    };
    for (const auto& c : cases) {
        NoticeView before = webapp::notice_view(c.before, c.signin_before);
        NoticeView after = webapp::notice_view(c.after, c.signin_after);
        auto notice = webapp::notice_for(before, after, c.in_front);
        // Cases that expect silence stop here, since there is no notification whose title and body
        // could be compared. The message after the check is built only when it fails, so reading
        // notice->title there is valid.
        if (!c.title) {
            EXPECT_FALSE(notice) << c.what << ": " << notice->title;
            continue;
        }
        // Has to be an ASSERT: the lines below read through notice, which would be empty if the
        // check failed.
        ASSERT_TRUE(notice) << c.what;
        EXPECT_EQ(notice->title, c.title) << c.what;
        EXPECT_EQ(notice->body, c.body) << c.what;
    }
}

// Remembers every notification it is asked to show.
class RecordingNotifier : public platform::Notifier {
public:
    // Keeps the title alone, which is enough to check what was told and in which order. It reports
    // success, as a notifier that managed to show the message would.
    bool show(const platform::Notification& n) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(n.title);
        return true;
    }
    // Returns a copy made under the lock, so the caller can compare it while further notifications
    // arrive.
    std::vector<std::string> titles() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    // Guards shown_, so that show and titles may be called from different threads.
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

const std::string UDID = "00008110-000A1";

// Runs real photo backups and plays the part of the watcher's thread itself by calling look. What
// the user would have been told is then read from the recording notifier.
class NoticeWatcherTest : public AppTest {
protected:
    // Puts the given number of 200 KiB photos on the phone, named from IMG_0001.JPG on. The fixed
    // "IMG_000" gives four-digit names for up to 9 files. Faults are applied after the default
    // device keys and can replace them.
    void start_phone(std::size_t files, nlohmann::json faults = nlohmann::json::object()) {
        for (std::size_t i = 1; i <= files; ++i)
            write_file(root / "dcim" / "100APPLE" / ("IMG_000" + std::to_string(i) + ".JPG"),
                       std::string(200 * 1024, 'x'));
        auto device = PhoneSim::device(UDID, root / "dcim", "Anna's iPhone");
        for (auto& [key, value] : faults.items()) device[key] = value;
        sim.emplace(nlohmann::json{{"devices", {device}}});
        run_checks();
        ASSERT_TRUE(state("ready").get<bool>()) << state("checks").dump();
    }

    // Runs a photo backup to its end, looking at the state as the watcher's thread
    // would (only more often); `during` runs once with each look while the run lasts.
    void run_watched(const std::function<void()>& during = [] {}) {
        // Gives the watcher its starting point. When a test runs twice, the first run's ending is
        // still in the state, and this look must not tell it again.
        watcher.look();
        ASSERT_TRUE(api().start_backup("photos", ""));
        // Ends the loop if the run hangs. The check for idle after it then fails instead of the
        // test waiting forever.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!idle() && std::chrono::steady_clock::now() < deadline) {
            // Looking comes before during, so the callback already finds the notification that
            // this look caused.
            watcher.look();
            during();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(idle());
        // The run can end during the sleep, in which case the loop stops without having looked at
        // the ending. If a look in the loop has told it already, this one must add nothing.
        watcher.look();
    }

    // Declared before the watcher, as is in_front, because members are built in this order and the
    // watcher is handed the first and asks about the second. Destruction goes the other way round,
    // so both outlive it.
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::atomic<bool> in_front{false};
    // The callback reads in_front at the time it is asked, so a test can move the window between
    // runs without building a new watcher.
    webapp::NoticeWatcher watcher{notifier, [this] { return in_front.load(); }};
    std::optional<PhoneSim> sim;
};

TEST_F(NoticeWatcherTest, ARunIsToldOnceItEndsOnlyWhileTheWindowIsBehind) {
    start_phone(3, {{"throughput_mbps", 2}});
    // The whole run, including its ending, happens with the window in front, so the recorder stays
    // empty.
    in_front = true;
    run_watched();
    EXPECT_EQ(notifier->titles(), std::vector<std::string>{}) << "the window was in front";

    // Moving the window back must not bring up the first run's ending afterwards; the list below
    // holds the second run's alone.
    in_front = false;
    run_watched();
    EXPECT_EQ(notifier->titles(), std::vector<std::string>{"Backup complete!"});
    for (int i = 0; i < 3; ++i) watcher.look();
    EXPECT_EQ(notifier->titles().size(), 1u) << "told once, however often the state is looked at";
}

TEST_F(NoticeWatcherTest, APhoneLockedAtTheStartIsToldThenTheEnding) {
    start_phone(1, {{"locked_for_first_n_afc_calls", 1}});
    run_watched();
    // The exact list also shows that unlocking the phone causes no notification of its own.
    EXPECT_EQ(notifier->titles(), (std::vector<std::string>{"Unlock your iPhone", "Backup complete!"}));
}

TEST_F(NoticeWatcherTest, APhonePulledDuringTheCopyIsToldThenTheEnding) {
    start_phone(3, {{"throughput_mbps", 1}});
    // Each command must be sent once although the callback runs with every look, so these flags
    // remember how far the test has got.
    bool unplugged = false, plugged = false;
    run_watched([&] {
        // Waits for the first copied bytes, so that the cable is pulled during the copy and not
        // during the scan before it.
        if (!unplugged && state("stats")["bytes"].get<std::int64_t>() > 0) {
            sim->command("unplug " + UDID);
            unplugged = true;
        } else if (unplugged && !plugged && !notifier->titles().empty()) {
            // Plugged in only after a notification has been recorded. The wait therefore lasts
            // until the watcher has told it, however slowly the run notices the missing phone.
            sim->command("plug " + UDID);
            plugged = true;
        }
    });
    EXPECT_EQ(notifier->titles(), (std::vector<std::string>{"iPhone disconnected", "Backup complete!"}));
}

}  // namespace
}  // namespace velmora::testing
