// The check runner and device watcher against the simulated iPhone and the real
// device layer: what the page sees in STATE after each kind of run, plug and unplug.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/webapp/app_fixture.h"
#include "velmora/webapp/check_runner.h"

namespace velmora::testing {
namespace {

// A loopback port on which nothing listens.
int closed_port() {
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and
    // getsockname reads back which. The socket never listens, so once it is closed a connect to
    // that number is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Overrides trust, iOS and model of PhoneSim's device, so the tests below can expect fixed texts
// such as "iOS 17.5". The trust word is the state the phone starts in; sim.command("trust ...")
// can change it later.
nlohmann::json phone(const std::string& udid, const std::filesystem::path& dcim, const std::string& trust,
                     const std::string& name = "Anna's iPhone") {
    auto d = PhoneSim::device(udid, dcim, name);
    d["trust"] = trust;
    d["ios"] = "17.5";
    d["model"] = "iPhone15,2";
    return d;
}

using CheckRunner = AppTest;

TEST_F(CheckRunner, WithoutTheDeviceServiceThePhoneRowsAreSkipped) {
    // Has to be set before run_checks(), which looks for the device service at this address. The
    // refused connection turns row 0 red; the disk row is still worked out, and both phone rows
    // stay in the list as skipped, which makes four.
    setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
    run_checks();
    Json checks = state("checks");
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_FALSE(checks[0]["ok"].get<bool>());
    EXPECT_EQ(checks[1]["name"], "Free disk space");
    EXPECT_EQ(checks[2]["detail"], "Skipped - install the Apple driver first.");
    EXPECT_EQ(checks[3]["detail"], "Skipped - install the Apple driver first.");
    EXPECT_FALSE(state("ready").get<bool>());
    EXPECT_TRUE(state("device").is_null());
    EXPECT_EQ(state("status"), "Fix the items marked red, then re-run checks.");
    EXPECT_FALSE(state("checks_running").get<bool>());
    EXPECT_TRUE(std::filesystem::is_directory(root / "dest"));  // the runner creates the destination
}

// An empty device list differs from a missing service: row 0 is green because something answered,
// the phone row says none was found, and there is no trust row at all, hence three rows and not
// four.
TEST_F(CheckRunner, ASimulatorWithoutAPhoneGivesThreeRows) {
    PhoneSim sim(nlohmann::json{{"devices", nlohmann::json::array()}});
    run_checks();
    Json checks = state("checks");
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_TRUE(checks[0]["ok"].get<bool>());
    EXPECT_EQ(checks[2]["detail"], "No iPhone detected.");
    EXPECT_TRUE(state("device").is_null());
    EXPECT_FALSE(state("ready").get<bool>());
}

// One trust state and what the page must show for it: trust is the word handed to the simulator,
// detail the expected text of the trust row (index 3).
struct TrustCase {
    std::string trust;
    bool ready;
    std::string device_name;
    std::string detail;
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.trust; }

class CheckRunnerTrust : public AppTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(CheckRunnerTrust, PublishesTheDeviceInTheRightForm) {
    const auto& c = GetParam();
    std::filesystem::create_directories(root / "dcim");
    PhoneSim sim(nlohmann::json{{"devices", {phone("00008110-000A1", root / "dcim", c.trust)}}});
    run_checks();
    Json device = state("device");
    ASSERT_TRUE(device.is_object());
    EXPECT_EQ(device["name"], c.device_name);
    EXPECT_EQ(device["udid"], "00008110-000A1");
    EXPECT_EQ(device["connection"], "USB");
    EXPECT_EQ(state("ready").get<bool>(), c.ready);
    EXPECT_EQ(state("checks")[3]["detail"], c.detail);
    EXPECT_EQ(state("status"), c.ready ? "Ready to back up." : "Fix the items marked red, then re-run checks.");
    EXPECT_TRUE(state("dest_free_gb").is_number());
    // The simulator is given iOS 17.5 and iPhone15,2 in every case, so a "?" shows that these
    // values are held back until the phone is paired. The udid and connection above do not depend
    // on trust.
    if (c.ready) {
        EXPECT_EQ(device["ios"], "17.5");
        EXPECT_EQ(device["model"], "iPhone15,2");
        EXPECT_EQ(device["model_name"], "iPhone 14 Pro");
    } else {
        EXPECT_EQ(device["ios"], "?");
        EXPECT_EQ(device["model"], "?");
        EXPECT_EQ(device["model_name"], "?");
    }
}

// The last argument names each test after its trust word, for example
// States/CheckRunnerTrust.PublishesTheDeviceInTheRightForm/paired. A new case therefore needs a
// word that is unique here and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    States, CheckRunnerTrust,
    ::testing::Values(TrustCase{"paired", true, "Anna's iPhone", "Trusted: Anna's iPhone (iOS 17.5)"},
                      TrustCase{"prompt", false, "iPhone (trust pending)", "Waiting for you to tap 'Trust' on the iPhone."},
                      TrustCase{"passcode", false, "iPhone (trust pending)", "The iPhone is locked."},
                      TrustCase{"denied", false, "iPhone (trust pending)", "'Don't Trust' was tapped on the iPhone."}),
    [](const auto& info) { return info.param.trust; });

TEST_F(CheckRunner, WithTwoPhonesTheFirstListedIsShown) {
    std::filesystem::create_directories(root / "dcim");
    PhoneSim sim(nlohmann::json{{"devices",
                                 {phone("00008110-000A1", root / "dcim", "paired", "First"),
                                  phone("00008110-000B2", root / "dcim", "paired", "Second")}}});
    run_checks();
    EXPECT_EQ(state("checks")[2]["detail"], "2 iPhones detected over USB.");
    EXPECT_EQ(state("device")["name"], "First");
    EXPECT_EQ(state("devices"), (Json{{{"udid", "00008110-000A1"}, {"name", "First"}, {"chosen", true}},
                                      {{"udid", "00008110-000B2"}, {"name", "Second"}, {"chosen", false}}}));
}

TEST_F(CheckRunner, TheChosenPhoneIsShownCheckedAndKeptWhileAttached) {
    std::filesystem::create_directories(root / "dcim");
    const std::string first = "00008110-000A1", second = "00008110-000B2";
    // The second phone starts untrusted, so choosing it must take ready away. Its name holds
    // markup to show that STATE carries the name unaltered.
    PhoneSim sim(nlohmann::json{{"devices",
                                 {phone(first, root / "dcim", "paired", "First"),
                                  phone(second, root / "dcim", "prompt", "<b>Second</b>")}}});
    run_checks();
    // A phone that has not trusted this computer gives no name before it is chosen.
    EXPECT_EQ(state("devices")[1]["name"], "");

    EXPECT_FALSE(api().choose_device("00008110-000C3"));  // not attached
    ASSERT_TRUE(api().choose_device(second));
    EXPECT_FALSE(state("ready").get<bool>());  // at once: no run may start on the phone left
    // Both conditions are needed: the flag alone does not say which phone was checked, and the
    // udid alone may be set while checks are still at work.
    ASSERT_TRUE(wait_until([&] { return !state("checks_running").get<bool>() && state("device")["udid"] == second; }));
    EXPECT_EQ(state("device")["name"], "iPhone (trust pending)");
    EXPECT_EQ(state("devices")[1]["chosen"], true);
    EXPECT_FALSE(state("ready").get<bool>());

    // Kept by the next checks, until it is unplugged; then the first is shown again.
    // (The trust poll may run checks of its own meanwhile: wait for the last.)
    auto checks = [&] {
        run_checks();
        ASSERT_TRUE(wait_until([] { return !state("checks_running").get<bool>(); }));
    };
    sim.command("trust " + second + " paired");
    checks();
    EXPECT_EQ(state("device")["name"], "<b>Second</b>");
    EXPECT_TRUE(state("ready").get<bool>());
    // Unplugging drops the choice: the first phone is shown again, and stays shown after the
    // second is plugged back in.
    sim.command("unplug " + second);
    checks();
    EXPECT_EQ(state("device")["udid"], first);
    sim.command("plug " + second);
    checks();
    EXPECT_EQ(state("device")["udid"], first);

    {
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["running"] = true;
    }
    EXPECT_FALSE(api().choose_device(second));  // never while a run is under way
    // Cleared again because the fixture waits for an idle state when the test ends.
    std::lock_guard lock(webapp::state_lock());
    webapp::app_state()["running"] = false;
}

// The shown phone leaves while another stays: the page shows the one attached,
// and a run asked for before the watcher noticed never starts on the one gone.
TEST_F(CheckRunner, AnUnplugIsFollowedToThePhoneStillAttached) {
    std::filesystem::create_directories(root / "dcim");
    const std::string first = "00008110-000A1", second = "00008110-000B2";
    PhoneSim sim(nlohmann::json{{"devices",
                                 {phone(first, root / "dcim", "paired", "First"),
                                  phone(second, root / "dcim", "paired", "Second")}}});
    run_checks();
    ASSERT_TRUE(state("ready").get<bool>());

    sim.command("unplug " + first);
    // This test has not started a watcher yet, so it is the start request that finds the phone
    // gone: it refuses, raises the toast and sets off the move to the second phone awaited below.
    EXPECT_FALSE(api().start_backup("photos", ""));
    EXPECT_TRUE(idle());
    EXPECT_TRUE(poll().has_toast("warning", "iPhone disconnected"));
    ASSERT_TRUE(wait_until([&] { return state("ready").get<bool>() && state("device")["udid"] == second; }));

    std::atomic<bool> stop{false};
    // The thread gets its own copy of timing, but the copy still points at this stop flag. The
    // flag must therefore outlive the thread: set it, then join, before the scope ends. A pass
    // every 100 ms keeps the waits short.
    webapp::WatcherTiming timing;
    timing.pass_interval = std::chrono::milliseconds(100);
    timing.stop = &stop;
    std::thread watcher([timing] { webapp::device_watcher(timing); });
    sim.command("plug " + first);  // beside the shown phone: offered in the chooser
    // EXPECT and not ASSERT: returning here would destroy a watcher thread that is still joinable,
    // and that ends the whole program.
    EXPECT_TRUE(wait_until([] { return state("devices").size() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(state("device")["udid"], second);
    sim.command("unplug " + second);
    EXPECT_TRUE(wait_until([&] { return state("ready").get<bool>() && state("device")["udid"] == first; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(state("devices").size(), 1u);
    stop = true;
    watcher.join();
}

// While the phone waits for Trust, the page follows the user's answer by itself.
TEST_F(CheckRunner, AnAnswerToTheTrustPromptIsNoticedWithoutAClick) {
    struct Case {
        const char* answer;
        bool ready;
        const char* detail;
    } cases[] = {
        {"paired", true, "Trusted: Anna's iPhone (iOS 17.5)"},
        {"denied", false, "'Don't Trust' was tapped on the iPhone."},
    };
    std::filesystem::create_directories(root / "dcim");
    const std::string udid = "00008110-000A1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        PhoneSim sim(nlohmann::json{{"devices", {phone(udid, root / "dcim", "prompt")}}});
        run_checks();
        ASSERT_EQ(state("checks")[3]["detail"], "Waiting for you to tap 'Trust' on the iPhone.");
        std::atomic<bool> stop{false};
        webapp::WatcherTiming timing;
        timing.pass_interval = std::chrono::milliseconds(100);
        timing.stop = &stop;
        std::thread watcher([timing] { webapp::device_watcher(timing); });
        sim.command(std::string("trust ") + udid + " " + c.answer);
        // The phone stays plugged in, so no arrival or departure gives the change away; the
        // watcher has to ask about trust again. After "denied" the text changes but ready stays
        // false.
        EXPECT_TRUE(wait_until([&] { return state("checks")[3]["detail"] == c.detail; }, std::chrono::seconds(30)))
            << state("checks").dump();
        EXPECT_EQ(state("ready").get<bool>(), c.ready);
        stop = true;
        watcher.join();
        // Checks the watcher set off may still be at work after it has been joined. Waiting here
        // keeps them from reaching into the next case, where this simulator is gone.
        ASSERT_TRUE(wait_until([] { return !state("checks_running").get<bool>(); }));
    }
}

TEST_F(CheckRunner, AFailedRunKeepsThePreviousRowsAndSaysWhy) {
    std::filesystem::create_directories(root / "dcim");
    PhoneSim sim(nlohmann::json{{"devices", {phone("00008110-000A1", root / "dcim", "paired")}}});
    run_checks();
    Json before = state("checks");
    ASSERT_TRUE(state("ready").get<bool>());

    // A destination that cannot be created where its drive should be.
    set_dest("/proc/velmora-gone");
    // This run breaks off with good rows from the first one already in STATE. Those rows and ready
    // must stay as they were, while the reason goes to the status line and the same text to an
    // error toast.
    run_checks();
    std::string status = state("status").get<std::string>();
    EXPECT_EQ(status.rfind("System check failed: ", 0), 0u) << status;
    EXPECT_TRUE(poll().has_toast("error", status));
    EXPECT_EQ(state("checks"), before);
    EXPECT_TRUE(state("ready").get<bool>());
    EXPECT_FALSE(state("checks_running").get<bool>());
}

TEST_F(CheckRunner, RerunIsRefusedWhileBusy) {
    for (const char* busy : {"running", "checks_running"}) {
        {
            std::lock_guard lock(webapp::state_lock());
            webapp::app_state()[busy] = true;
        }
        EXPECT_FALSE(api().rerun_checks()) << busy;
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()[busy] = false;
    }
    // The request accepted below starts real checks; pointed at a closed port, they come to an end
    // without any phone.
    setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
    {
        // Held here, the state lock keeps the new runner at its first step.
        std::lock_guard hold(webapp::state_lock());
        EXPECT_TRUE(api().rerun_checks());
        EXPECT_TRUE(state("checks_running").get<bool>());  // marked before the thread starts
        // Refused because of the mark the first request left, although its runner has done nothing
        // yet. Two quick clicks thus give one run.
        EXPECT_FALSE(api().rerun_checks());
    }
    // Lets the accepted runner finish, so that it is not left working on STATE after the test.
    wait_until([] { return !state("checks_running").get<bool>(); });
}

TEST_F(CheckRunner, TheWatcherNoticesUnplugAndPlug) {
    std::filesystem::create_directories(root / "dcim");
    const std::string udid = "00008110-000A1";
    PhoneSim sim(nlohmann::json{{"devices", {phone(udid, root / "dcim", "paired")}}});
    run_checks();
    ASSERT_TRUE(state("ready").get<bool>());

    std::atomic<bool> stop{false};
    webapp::WatcherTiming timing;
    timing.pass_interval = std::chrono::milliseconds(100);
    timing.stop = &stop;
    std::thread watcher([timing] { webapp::device_watcher(timing); });

    // A phone present and shown at the first pass: nothing happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The 400 ms cover several passes at 100 ms each. A watcher that took the phone it first sees
    // for a new arrival would have raised a toast by now.
    EXPECT_TRUE(poll().toasts.empty());

    sim.command("unplug " + udid);
    ASSERT_TRUE(wait_until([] { return state("device").is_null(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(state("ready").get<bool>());
    Json checks = state("checks");
    for (std::size_t row : {2u, 3u}) {
        EXPECT_FALSE(checks[row]["ok"].get<bool>());
        EXPECT_EQ(checks[row]["detail"], "No iPhone detected.");
        EXPECT_EQ(checks[row]["fix"], "Reconnect your iPhone with its USB cable.");
    }
    EXPECT_TRUE(checks[0]["ok"].get<bool>());
    ASSERT_TRUE(wait_until([&] { return poll().has_log("warn", "iPhone disconnected"); }, std::chrono::seconds(5)));
    // The toast may have come with one of the polls made while waiting for the log line, so it is
    // looked up among everything seen so far and not in a new poll.
    EXPECT_TRUE(seen.has_toast("warning", "iPhone disconnected"));

    sim.command("plug " + udid);
    ASSERT_TRUE(wait_until([&] { return poll().has_toast("success", "iPhone connected - checking trust..."); },
                           std::chrono::seconds(10)));
    ASSERT_TRUE(wait_until([] { return state("ready").get<bool>(); }, std::chrono::seconds(20)));
    EXPECT_EQ(state("device")["udid"], udid);

    stop = true;
    watcher.join();
}

}  // namespace
}  // namespace velmora::testing
