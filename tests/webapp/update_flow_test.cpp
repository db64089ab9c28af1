// The update flow through the bridge: checks, offers, downloads, cancel, install,
// and the quiet start-up check, against a local HTTPS update server.
#include <gtest/gtest.h>

#include "tests/updater/update_server.h"
#include "tests/webapp/app_fixture.h"
#include "velmora/updater/updater.h"
#include "velmora/webapp/update_flow.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The updater hashes files, so the bytes pass through a temporary one. The process id in its name
// keeps test processes running side by side from overwriting each other's file.
std::string sha256_of(const std::string& bytes) {
    fs::path tmp = fs::temp_directory_path() / ("velmora-sha-" + std::to_string(::getpid()));
    write_file(tmp, bytes);
    std::string digest = updater::sha256_file(tmp);
    fs::remove(tmp);
    return digest;
}

// Splits text in which each part ends with a NUL, so "a\0\0b\0" gives "a", "" and "b". Empty parts
// are kept, and a tail without its NUL is dropped.
std::vector<std::string> nul_separated(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        parts.push_back(text.substr(at, end - at));
    return parts;
}

// Points the updater at a local server and a test signing key, then drives it through the bridge.
// Checks and downloads finish on other threads, so a test starts one and waits for the update
// record to show the result. Where the state is the same before and after, the wait must look at
// another field, such as the version or the error.
class UpdateFlowTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        {
            std::lock_guard lock(webapp::state_lock());
            webapp::app_state()["checks_running"] = false;  // no check runner in these tests
        }
        updater::UpdateConfig config;
        config.host = "localhost";
        config.public_key_hex = key.public_hex();
        config.manifest_url = server.url("/manifest");
        config.ca_file = server.ca_file().string();
        // Each test starts from this configuration, so a test may change it freely; those that do
        // start from a copy of the current one to keep the server address and the key.
        updater::set_config_for_tests(config);
    }

    void TearDown() override {
        // A check or download still running would go on using the record and the server while they
        // are taken down. A test that starts an endless download must therefore cancel it or let
        // it reach the cap.
        wait_until([] { return update()["state"] != "checking" && update()["state"] != "downloading"; });
        AppTest::TearDown();
    }

public:
    // Serves a signed offer; returns the manifest.
    Json serve_offer(const std::string& version, const std::string& installer, Json extra = Json::object()) {
        server.set_file("setup", installer);
        Json m = {{"version", version},
                  {"url", server.url("/files/setup")},
                  {"sha256", sha256_of(installer)},
                  {"size", static_cast<std::int64_t>(installer.size())},
                  {"notes", "Faster copies."}};
        // Extra fields replace the defaults before signing, so the signature covers them. A caller
        // that changes the returned manifest has to sign it again, or it would be refused as
        // unsigned by the key.
        for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = *it;
        m = key.signed_manifest(m);
        server.set_manifest_text(m.dump());
        return m;
    }

    static Json update() {
        // The return value is copied before the lock is released, so callers work on a snapshot
        // that other threads cannot change.
        std::lock_guard lock(webapp::state_lock());
        return webapp::app_state()["update"];
    }

    // Waits until `update.state` is `state` (no time limit is asserted).
    Json wait_for_state(const std::string& state) {
        wait_until([&] { return update()["state"] == state; });
        return update();
    }

    void check_again() { api().update_check(); }

    // Offers `version` with `installer`, checks and downloads it: "ready".
    void ready(const std::string& version, const std::string& installer) {
        serve_offer(version, installer);
        api().update_check();
        // The state alone could still be "available" from an earlier offer, so the version is
        // checked as well.
        wait_until([&] { return update()["state"] == "available" && update()["version"] == version; });
        // The last download's thread may not have ended yet, just after it published.
        wait_until([&] { return api().update_download(); });
        wait_for_state("ready");
    }

    // A recording program in place of the package installer; returns its record.
    fs::path record_hand_offs() {
        fs::path record = root / "args.txt";
        fs::path fake = root / "fake-installer";
        // The script writes its arguments, each ended by a NUL, to a temporary file and then
        // renames it. The record therefore appears only when complete, and a test that sees it can
        // read it at once.
        write_file(fake, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                             record.string() + ".tmp' '" + record.string() + "'\n");
        // The script is started as a program, so it needs the execute permission.
        fs::permissions(fake, fs::perms::owner_all);
        updater::UpdateConfig c = updater::config();
        c.installer_command = fake.string();
        updater::set_config_for_tests(c);
        return record;
    }

    // The folder is declared before the server because the server is built from its path; it is
    // also destroyed after the server.
    TempDir server_dir{"velmora-update-server"};
    UpdateServer server{server_dir.path()};
    SigningKey key;
};

// The cases share one record and run in order. The last one leaves the manifest address pointing
// at a missing file, so a case added after it would have to set the address back.
TEST_F(UpdateFlowTest, CheckOnRequestOutcomes) {
    struct Case {
        const char* name;
        std::function<void(UpdateFlowTest&)> serve;
        const char* state;
        std::string error;  // prefix
    };
    const Case cases[] = {
        {"offer", [](UpdateFlowTest& t) { t.serve_offer("1.0.3", std::string(50 * 1048576, 'x')); }, "available", ""},
        {"running version", [](UpdateFlowTest& t) { t.serve_offer("1.0.2", "x"); }, "uptodate", ""},
        {"unsigned", [](UpdateFlowTest& t) { t.server.set_manifest_text("{\"version\": \"1.0.3\"}"); }, "error",
         "The update was not signed by Velmora and has been ignored. Nothing was downloaded."},
        {"no server",
         [](UpdateFlowTest& t) {
             updater::UpdateConfig c = updater::config();
             c.manifest_url = t.server.url("/files/none");
             updater::set_config_for_tests(c);
         },
         "error", "Could not reach the update server: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(updater::stamp_file());
        c.serve(*this);
        EXPECT_TRUE(api().update_check());
        Json u = wait_for_state(c.state);
        EXPECT_EQ(u["state"], c.state);
        // Without an expected error the field must be null, not an empty string. Otherwise only
        // the start is compared, since the reason that follows the prefix can vary.
        if (c.error.empty()) EXPECT_TRUE(u["error"].is_null());
        else EXPECT_EQ(u["error"].get<std::string>().substr(0, c.error.size()), c.error);
    }
    Json u = update();
    // Being up to date or failing does not clear the version of the earlier offer.
    EXPECT_EQ(u["version"], "1.0.3");  // the last offer stays on record
    poll();
    // A megabyte counts as 1048576 bytes here, so the installer of 50 * 1048576 bytes in the first
    // case shows as 50.0 MB.
    EXPECT_TRUE(seen.has_log("info", "Version 1.0.3 is available (50.0 MB)."));
}

TEST_F(UpdateFlowTest, OfferFieldsDismissAndMandatory) {
    serve_offer("1.0.3", "abc", {{"mandatory", true}, {"notes", "Line one.\nLine two."}});
    api().update_check();
    Json u = wait_for_state("available");
    EXPECT_EQ(u["notes"], "Line one.\nLine two.");
    EXPECT_EQ(u["mandatory"], true);
    // The size is rounded: 3 bytes are about 0.000003 MB, which gives 0.0.
    EXPECT_EQ(u["size_mb"], 0.0);
    EXPECT_EQ(u["pct"], 0.0);
    EXPECT_TRUE(api().update_dismiss());
    EXPECT_EQ(update()["dismissed"], true);

    Json m = serve_offer("1.0.4", "abcd");
    // The signature covers the size, so taking it out means signing again. A missing size also
    // shows as 0.0.
    m.erase("size");
    server.set_manifest_text(key.signed_manifest(m).dump());
    api().update_check();
    // The state is already "available" from the first offer, so only the version tells that the
    // new check has finished.
    wait_until([] { return update()["version"] == "1.0.4"; });
    u = update();
    // A new offer starts undismissed, even though the user dismissed the one before, and does not
    // inherit its mandatory flag.
    EXPECT_EQ(u["dismissed"], false);
    EXPECT_EQ(u["mandatory"], false);
    EXPECT_EQ(u["size_mb"], 0.0);
    // The poll never carries the private keys.
    Json snapshot = api().poll(0);
    EXPECT_FALSE(snapshot.contains("_update_manifest"));
}

TEST_F(UpdateFlowTest, DownloadAndInstall) {
    // Nothing offered yet.
    EXPECT_TRUE(api().update_download());
    EXPECT_EQ(wait_for_state("error")["error"], "Nothing to download - check again.");
    // Install answers at once, unlike the download: it returns false and the message is already on
    // record.
    EXPECT_FALSE(webapp::update_install({}));
    EXPECT_EQ(update()["error"], "The installer is not downloaded yet.");
    EXPECT_EQ(update()["state"], "error");

    // A checksum that does not match: offered again with the message.
    Json m = serve_offer("1.0.3", "installer");
    // The manifest is signed again with the wrong hash, so the check accepts the offer and the
    // mismatch comes to light only after the download.
    m["sha256"] = std::string(64, '0');
    server.set_manifest_text(key.signed_manifest(m).dump());
    api().update_check();
    wait_for_state("available");
    api().update_download();
    // The state is "available" both before the download and after its failure, so the error text
    // is what marks the end.
    wait_until([] { return update()["error"].is_string(); });
    Json u = update();
    EXPECT_EQ(u["state"], "available");
    EXPECT_EQ(u["error"],
              "The downloaded file did not match its checksum, so it was thrown away. Nothing was installed.");
    poll();
    EXPECT_TRUE(seen.has_log("warn", "Update download failed: " + u["error"].get<std::string>()));

    // A good one: ready, proven file on record, toast and log line.
    const std::string installer(600000, 'i');
    serve_offer("1.0.3", installer);
    api().update_check();
    // The failed download left the state "available" with an error. The error turning null shows
    // that the new check has finished, so the download uses the new manifest.
    wait_until([] { return update()["state"] == "available" && update()["error"].is_null(); });
    api().update_download();
    u = wait_for_state("ready");
    EXPECT_EQ(u["pct"], 100.0);
    EXPECT_TRUE(u["error"].is_null());
    poll();
    EXPECT_TRUE(seen.has_toast("ok", "Update downloaded. Click Install to finish."));
    EXPECT_TRUE(seen.has_log("ok", "Version 1.0.3 is ready to install."));
    fs::path file = updater::download_dir() / "Velmora-Setup-1.0.3.deb";
    // The file under its final name holds exactly the bytes served.
    EXPECT_EQ(read_file(file), installer);

    // The hand-off, with a recording program in place of the package installer.
    fs::path record = root / "args.txt";
    fs::path fake = root / "fake-installer";
    write_file(fake, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record.string() + ".tmp'\nmv '" + record.string() +
                         ".tmp' '" + record.string() + "'\n");
    fs::permissions(fake, fs::perms::owner_all);
    updater::UpdateConfig c = updater::config();
    c.installer_command = fake.string();
    updater::set_config_for_tests(c);
    EXPECT_TRUE(webapp::update_install({}));
    // Install returns without waiting for the program it started, so the record may appear a
    // little later.
    wait_until([&] { return fs::exists(record); });
    // pkexec, the fixed root step, then its arguments: the signed hash, the size and
    // a proven copy of the download.
    std::vector<std::string> args = nul_separated(read_file(record));
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0], "pkexec");
    EXPECT_EQ(args[5], sha256_of(installer));
    EXPECT_EQ(args[6], std::to_string(installer.size()));
    // The same file name in a different folder shows that a copy is handed over, not the download
    // itself.
    EXPECT_EQ(fs::path(args[7]).filename(), file.filename());
    EXPECT_NE(fs::path(args[7]).parent_path(), file.parent_path());
    poll();
    EXPECT_TRUE(seen.has_toast("info", "Installing the update..."));

    // The installer vanished: the application says so and keeps running.
    fs::remove(file);
    EXPECT_FALSE(webapp::update_install({}));
    EXPECT_EQ(update()["error"], "The downloaded installer has gone missing.");
    // A missing file leaves the state at "ready", whereas a changed one puts the offer back to
    // "available", as the next test shows.
    EXPECT_EQ(update()["state"], "ready");
}

// What install hands over must be the proven download of the update on offer now.
TEST_F(UpdateFlowTest, InstallRefusesAnythingButTheProvenDownloadOfTheOffer) {
    struct Case {
        const char* name;
        std::function<void(UpdateFlowTest&)> after_ready;
        std::string error;
        const char* state;  // afterwards
        bool forgotten;     // a second attempt finds no download
    };
    const Case cases[] = {
        {"installer replaced in the download folder",
         [](UpdateFlowTest&) {
             // The replacement has the same length as the real installer, 600000 bytes, so a
             // comparison of sizes would not notice it; only the hash differs.
             write_file(updater::download_dir() / "Velmora-Setup-1.0.3.deb", std::string(600000, 'e'));
         },
         "The downloaded installer has changed since it was checked, so it was not installed. "
         "Download the update again.",
         "available", true},
        {"a newer offer since",
         [](UpdateFlowTest& t) {
             t.serve_offer("1.0.4", "newer");
             t.check_again();
             // The version changes with this offer, so it marks the end of the check.
             wait_until([] { return update()["version"] == "1.0.4"; });
         },
         "The downloaded installer is for version 1.0.3, but version 1.0.4 is on offer now, so it was not "
         "installed. Download the update again.",
         "available", false},
        {"the same version offered with another installer",
         [](UpdateFlowTest& t) {
             t.serve_offer("1.0.3", "rebuilt");
             t.check_again();
             // The version stays 1.0.3 here, so the wait looks for the state to go from "ready"
             // back to "available".
             wait_until([] { return update()["state"] == "available"; });
         },
         "The downloaded installer is not the one the update on offer names, so it was not installed. "
         "Download the update again.",
         "available", false},
    };
    fs::path record = record_hand_offs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The download and the check stamp of the case before are removed, so each case goes
        // through its own check and download.
        fs::remove_all(updater::download_dir());
        fs::remove(updater::stamp_file());
        ready("1.0.3", std::string(600000, 'i'));
        c.after_ready(*this);
        EXPECT_FALSE(webapp::update_install({}));
        EXPECT_EQ(update()["error"], c.error);
        EXPECT_EQ(update()["state"], c.state);
        // A second attempt shows what the first left behind. After a changed file the download is
        // forgotten, so the message becomes that nothing is downloaded; after a new offer it stays
        // on record and is refused for the same reason again.
        EXPECT_FALSE(webapp::update_install({}));
        EXPECT_EQ(update()["error"], c.forgotten ? "The installer is not downloaded yet." : c.error);
        // Refused before anything was started.
        EXPECT_FALSE(fs::exists(record));
    }
}

// A quiet (start-up) check speaks only when nothing is going on with an update.
TEST_F(UpdateFlowTest, QuietCheckNeverTakesOverAnUpdateInHand) {
    // The results are given to update_found directly, so each one can be combined with each state
    // without the server or a thread.
    const Json newer = key.signed_manifest({{"version", "1.0.4"},
                                            {"url", server.url("/files/setup")},
                                            {"sha256", std::string(64, 'a')},
                                            {"size", 1}});
    struct Result {
        const char* name;
        std::optional<Json> manifest;
        std::optional<std::string> error;
    };
    // A result has a manifest, an error or neither; neither means that nothing newer was found.
    const Result results[] = {
        {"nothing newer", std::nullopt, std::nullopt},
        {"an offer", newer, std::nullopt},
        {"a failure", std::nullopt, std::string("Could not reach the update server: down")},
    };
    const char* const in_hand[] = {"checking", "available", "downloading", "ready"};
    const char* const nothing_going_on[] = {"idle", "uptodate", "error"};
    for (const auto& r : results) {
        for (const char* state : in_hand) {
            SCOPED_TRACE(std::string(r.name) + " while " + state);
            // The version 1.0.3 differs from the 1.0.4 on offer, so a quiet result that took over
            // would show in the version even where the state stayed "available".
            webapp::set_update({{"state", state}, {"version", "1.0.3"}, {"error", nullptr}});
            webapp::update_found(r.manifest, r.error, true);
            Json u = update();
            EXPECT_EQ(u["state"], state);
            EXPECT_EQ(u["version"], "1.0.3");
            EXPECT_TRUE(u["error"].is_null());
        }
        for (const char* state : nothing_going_on) {
            SCOPED_TRACE(std::string(r.name) + " while " + state);
            webapp::set_update({{"state", state}, {"version", nullptr}, {"error", nullptr}});
            webapp::update_found(r.manifest, r.error, true);
            Json u = update();
            if (r.error) {
                EXPECT_EQ(u["state"], state);  // quiet: failures are dropped
                EXPECT_TRUE(u["error"].is_null());
            } else {
                EXPECT_EQ(u["state"], r.manifest ? "available" : "uptodate");
                EXPECT_EQ(u["version"], r.manifest ? Json("1.0.4") : Json());
            }
        }
    }
    // Asked for, a check still reports whatever it finds.
    webapp::set_update({{"state", "checking"}});
    // Without the third argument the check counts as asked for, so it may replace "checking",
    // which a quiet one must leave alone.
    webapp::update_found(std::nullopt, std::nullopt);
    EXPECT_EQ(update()["state"], "uptodate");
}

// No size signed and none announced: the bytes received are the progress, and the
// download stops at the cap.
TEST_F(UpdateFlowTest, DownloadWithoutASizeShowsBytesAndStopsAtTheCap) {
    Json m = serve_offer("1.0.3", "x");
    m["url"] = server.url("/endless");
    // With no size in the manifest, the total stays 0 and no percentage can be worked out, so pct
    // stays 0.0 while received_bytes grows.
    m.erase("size");
    server.set_manifest_text(key.signed_manifest(m).dump());
    api().update_check();
    wait_for_state("available");
    api().update_download();
    wait_until([] { return update()["received_bytes"].is_number() && update()["received_bytes"].get<double>() > 0; });
    Json u = update();
    EXPECT_EQ(u["state"], "downloading");
    EXPECT_EQ(u["total_bytes"], 0);
    EXPECT_EQ(u["pct"], 0.0);
    api().update_cancel();
    // The message comes from the download's own thread once it stops, so this waits for the first
    // download to report before the second is set up.
    wait_until([] { return update()["error"] == "Update cancelled."; });

    updater::UpdateConfig c = updater::config();
    // The cap of 1048576 bytes is the 1.0 MB named in the message below.
    c.download_max_bytes = 1048576;
    updater::set_config_for_tests(c);
    // A download is refused while another runs, and the cancelled one may still be ending just
    // after its message, so the call is repeated until it is accepted.
    wait_until([&] { return api().update_download(); });
    // The old cancel message may still be on record, so the wait asks for an error with a
    // different text.
    wait_until([] { return update()["state"] == "available" && update()["error"] != "Update cancelled." &&
                           update()["error"].is_string(); });
    EXPECT_EQ(update()["error"], "The update did not say how large it is and its download passed 1.0 MB, so it "
                                 "was thrown away. Nothing was installed.");
    // Passing the cap also removes the partial file.
    EXPECT_FALSE(fs::exists(updater::download_dir() / "Velmora-Setup-1.0.3.part"));
}

TEST_F(UpdateFlowTest, CancelStopsARunningDownload) {
    Json m = serve_offer("1.0.3", "x");
    m["url"] = server.url("/endless");
    // The signed size of 2^40 bytes is far more than arrives during the test, so the download is
    // still running when it is cancelled, yet a percentage can be worked out.
    m["size"] = std::int64_t{1} << 40;
    server.set_manifest_text(key.signed_manifest(m).dump());
    api().update_check();
    wait_for_state("available");
    api().update_download();
    EXPECT_FALSE(api().update_download()) << "a second download while one runs";
    // Waiting for some progress makes sure that the cancel meets a transfer under way and that pct
    // has something to be reset from.
    wait_until([] { return update()["pct"].get<double>() > 0; });
    EXPECT_TRUE(api().update_cancel());
    // Cancel resets the record before it returns, without waiting for the thread.
    Json u = update();
    EXPECT_EQ(u["state"], "available");
    EXPECT_EQ(u["pct"], 0.0);
    wait_until([] { return update()["error"] == "Update cancelled."; });
    // Checked again after the thread has reported, since late progress from it must not move the
    // state or the percentage.
    u = update();
    EXPECT_EQ(u["state"], "available");
    EXPECT_EQ(u["pct"], 0.0);
    poll();
    EXPECT_TRUE(seen.has_log("warn", "Update download failed: Update cancelled."));
    EXPECT_FALSE(fs::exists(updater::download_dir() / "Velmora-Setup-1.0.3.part"));
}

TEST_F(UpdateFlowTest, QuietStartUpCheck) {
    write_file(updater::download_dir() / "Velmora-Setup-1.0.1.deb", "old");
    write_file(updater::download_dir() / "Velmora-Setup-1.0.2.deb", "running");

    // Due, but the server does not answer well: nothing shows and nothing is logged.
    updater::UpdateConfig c = updater::config();
    updater::UpdateConfig broken = c;
    broken.manifest_url = server.url("/files/none");
    updater::set_config_for_tests(broken);
    webapp::startup_update_check(0);
    // A quiet failure leaves no trace in the record, so the server's request count is the only
    // sign that the check took place.
    wait_until([&] { return server.requests("/files/none") == 1; });
    EXPECT_EQ(update()["state"], "idle");
    EXPECT_TRUE(update()["error"].is_null());
    EXPECT_TRUE(poll().log.empty());
    // The clean-up keeps only the running version's installer.
    EXPECT_FALSE(fs::exists(updater::download_dir() / "Velmora-Setup-1.0.1.deb"));
    EXPECT_TRUE(fs::exists(updater::download_dir() / "Velmora-Setup-1.0.2.deb"));

    // Due and offered: available.
    updater::set_config_for_tests(c);
    serve_offer("1.0.3", "x");
    // The failed check before does not count as the day's check, so this one still asks the
    // server.
    webapp::startup_update_check(0);
    wait_for_state("available");
    EXPECT_EQ(server.requests("/manifest"), 1);

    // The next start within a day: up to date without a request.
    webapp::init_state();
    {
        std::lock_guard lock(webapp::state_lock());
        // init_state built the record anew, so the flag that SetUp cleared has to be cleared
        // again.
        webapp::app_state()["checks_running"] = false;
    }
    webapp::startup_update_check(0);
    wait_for_state("uptodate");
    // The count is still 1, so the answer came without asking the server. It is "uptodate"
    // although the server still offers 1.0.3: a check that is not due reports nothing newer.
    EXPECT_EQ(server.requests("/manifest"), 1);
}

}  // namespace
}  // namespace velmora::testing
