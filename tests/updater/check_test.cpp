// The manifest check against a local HTTPS server, the stamp file and the
// background check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "tests/updater/updater_fixture.h"

namespace velmora::testing {
namespace {

using updater::UpdateError;

// Compared as a prefix in the table of outcomes, but in full by the background test, so any change
// of wording in the updater shows up here.
const std::string NOT_SIGNED = "The update was not signed by Velmora and has been ignored. Nothing was downloaded.";

// Seconds since the epoch with a fraction, the unit the stamp keeps in last_check, so tests can
// subtract 60 or 86400 from it directly.
double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One row of OutcomesOfOneCheck. Rows are filled in member order and may leave off the tail, so a
// row that needs `before` has to spell out `path` as well.
struct CheckCase {
    std::string name;
    // Builds what the server sends (given the fixture) and returns the text.
    std::function<std::string(UpdaterTest&, UpdateServer&, SigningKey&)> serve;
    std::string expected_version;  // offered; empty with an empty error: up to date
    // Empty means the check must not throw at all.
    std::string expected_error;    // a prefix of the UpdateError's message
    std::string path = "/manifest";
    // Runs after the old stamp is removed and before the manifest is served, so a row can plant a
    // stamp of its own.
    std::function<void()> before = [] {};
};

class CheckTest : public UpdaterTest {
public:
    std::string offer_text(const std::string& version) { return offer(version).dump(); }
};

TEST_F(CheckTest, OutcomesOfOneCheck) {
    // A row that alters an offer has to sign it again. Otherwise the check would stop at the
    // signature and never reach the rule that the row is about.
    auto signed_text = [](Json m, SigningKey& k) { return k.signed_manifest(std::move(m)).dump(); };
    // A serve function that returns an empty string asks the loop below for the standard offer.
    const std::vector<CheckCase> cases = {
        {"signed newer manifest", [](UpdaterTest&, UpdateServer&, SigningKey&) { return std::string(); }, "9.9.9", ""},
        {"up to date", [](UpdaterTest&, UpdateServer&, SigningKey&) { return std::string(); }, "", "", "/manifest"},
        {"unsigned",
         [](UpdaterTest& t, UpdateServer&, SigningKey&) {
             Json m = t.offer("9.9.9");
             m.erase("signature");
             return m.dump();
         },
         "", NOT_SIGNED},
        {"empty signature",
         [](UpdaterTest& t, UpdateServer&, SigningKey&) {
             Json m = t.offer("9.9.9");
             m["signature"] = "";
             return m.dump();
         },
         "", NOT_SIGNED},
        {"signed with another key",
         [](UpdaterTest& t, UpdateServer&, SigningKey&) {
             // The signature is well formed, but made with a key the updater does not hold. This
             // differs from a missing or empty signature, yet must end in the same message.
             SigningKey other;
             Json m = t.offer("9.9.9");
             return other.signed_manifest(m).dump();
         },
         "", NOT_SIGNED},
        {"a changed byte",
         [](UpdaterTest& t, UpdateServer&, SigningKey&) {
             std::string text = t.offer("9.9.9").dump();
             // Changes the text after signing. The offer's notes must contain "Faster", because
             // replace() throws when find() comes back with npos.
             text.replace(text.find("Faster"), 1, "f");
             return text;
         },
         "", NOT_SIGNED},
        {"an http installer address",
         [signed_text](UpdaterTest& t, UpdateServer& s, SigningKey& k) {
             Json m = t.offer("9.9.9");
             // Same host and port as the real server, so the scheme alone is the reason for the
             // refusal.
             m["url"] = "http://localhost:" + std::to_string(s.port()) + "/files/setup";
             return signed_text(m, k);
         },
         "", "Refusing an update hosted at 'http://localhost:"},
        {"another host",
         [signed_text](UpdaterTest& t, UpdateServer& s, SigningKey& k) {
             Json m = t.offer("9.9.9");
             // This address reaches the same machine, but hosts are compared by name and not by
             // where they lead.
             m["url"] = "https://127.0.0.1:" + std::to_string(s.port()) + "/files/setup";
             return signed_text(m, k);
         },
         "", "Refusing an update hosted at 'https://127.0.0.1:"},
        {"another host behind user information",
         [signed_text](UpdaterTest& t, UpdateServer&, SigningKey& k) {
             Json m = t.offer("9.9.9");
             // Everything before the @ is user information, so the real host is evil.example. A
             // test that only looked at how the address begins would take it for localhost.
             m["url"] = "https://localhost@evil.example/setup";
             return signed_text(m, k);
         },
         "", "Refusing an update hosted at 'https://localhost@evil.example/setup' - downloads must come from localhost over HTTPS."},
        {"upper-case scheme and host with a port",
         [signed_text](UpdaterTest& t, UpdateServer& s, SigningKey& k) {
             Json m = t.offer("9.9.9");
             m["url"] = "HTTPS://WWW.LocalHost:" + std::to_string(s.port()) + "/files/setup";
             return signed_text(m, k);
         },
         "9.9.9", ""},
        {"expired manifest",
         [signed_text](UpdaterTest& t, UpdateServer&, SigningKey& k) {
             Json m = t.offer("9.9.9");
             m["expires"] = "2020-01-01T00:00:00Z";
             return signed_text(m, k);
         },
         "", "The update information expired on 2020-01-01T00:00:00Z"},
        {"expiry in the future",
         [signed_text](UpdaterTest& t, UpdateServer&, SigningKey& k) {
             Json m = t.offer("9.9.9");
             // The offset form has to be understood as well as the Z form; this moment is 22:59:59
             // UTC.
             m["expires"] = "2999-12-31T23:59:59+01:00";
             return signed_text(m, k);
         },
         "9.9.9", ""},
        {"unreadable expiry",
         [signed_text](UpdaterTest& t, UpdateServer&, SigningKey& k) {
             Json m = t.offer("9.9.9");
             // A date that cannot be read refuses the update; it is not treated as if there were
             // no expiry.
             m["expires"] = "next year";
             return signed_text(m, k);
         },
         "", "The update information carries an unreadable expiry date"},
        {"pretty-printed with other key order",
         [](UpdaterTest& t, UpdateServer&, SigningKey&) {
             Json m = t.offer("9.9.9");
             Json reordered = Json::object();
             // The signature is copied along unchanged and still has to verify after the text is
             // laid out anew with dump(4). So it cannot cover the raw bytes received, only the
             // content in some fixed form.
             for (auto it = m.rbegin(); it != m.rend(); ++it) reordered[it.key()] = *it;
             return reordered.dump(4);
         },
         "9.9.9", ""},
        {"through a redirect", [](UpdaterTest&, UpdateServer&, SigningKey&) { return std::string(); }, "9.9.9", "",
         "/redirect/manifest"},
        {"longer than 64 KiB",
         [signed_text](UpdaterTest& t, UpdateServer&, SigningKey& k) {
             Json m = t.offer("9.9.9");
             // Correctly signed, so length alone decides: 70000 characters of notes already exceed
             // the 65536 bytes allowed.
             m["notes"] = std::string(70000, 'n');
             return signed_text(m, k);
         },
         "", "The update server returned something unreadable."},
        {"not found", [](UpdaterTest&, UpdateServer&, SigningKey&) { return std::string(); }, "", "Could not reach the update server: ",
         "/files/missing"},
        {"older than an offer already accepted",
         [](UpdaterTest& t, UpdateServer&, SigningKey&) { return t.offer("9.9.9").dump(); }, "",
         "The update server offered version 9.9.9, older than version 9.10.0 offered before",
         "/manifest", [] { updater::stamp_write({{"latest", "9.10.0"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A remembered offer would leak into the next row. With 9.10.0 left as latest, an ordinary
        // 9.9.9 would be refused as older, since versions compare number by number (9 < 10) and
        // not as text.
        std::filesystem::remove(updater::stamp_file());
        c.before();
        std::string text = c.serve(*this, server, key);
        // The row called "up to date" is picked by its name and gets 1.0.2, the version the check
        // below runs as. Renaming that row would hand it 9.9.9 instead.
        if (text.empty()) text = offer(c.name == "up to date" ? "1.0.2" : "9.9.9").dump();
        server.set_manifest_text(text);
        try {
            auto manifest = updater::check(server.url(c.path), "1.0.2");
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.expected_error, "");
            if (c.expected_version.empty()) {
                EXPECT_FALSE(manifest);
            } else {
                ASSERT_TRUE(manifest);
                EXPECT_EQ((*manifest)["version"], c.expected_version);
            }
        } catch (const UpdateError& e) {
            // Needed beside the prefix comparison: for an empty expected_error the substring is
            // empty too and would match any message.
            EXPECT_NE(c.expected_error, "") << e.what();
            EXPECT_EQ(std::string(e.what()).substr(0, c.expected_error.size()), c.expected_error) << e.what();
        }
    }
    for (const auto& agent : server.user_agents()) EXPECT_EQ(agent, "Velmora/1.0.2");
}

TEST_F(CheckTest, ValidJsonThatIsNoObjectFailsTheCheck) {
    // Parses without error but has no fields to look up, so the failure arises in a different
    // place from a syntax error and still has to reach the callback.
    server.set_manifest_text("[1, 2]");
    std::mutex m;
    std::condition_variable cv;
    // The outer optional says that the callback has run, the inner one is the error it was given.
    // A single optional could not tell "not called yet" from "called without an error".
    std::optional<std::optional<std::string>> result;
    updater::check_in_background(
        [&](std::optional<Json>, std::optional<std::string> error) {
            std::lock_guard lock(m);
            result = error;
            cv.notify_all();
        },
        true);
    std::unique_lock lock(m);
    // The predicate also covers a callback that finished before this wait began.
    cv.wait(lock, [&] { return result.has_value(); });
    ASSERT_TRUE(*result);
    EXPECT_EQ(result->value().rfind("Update check failed: ", 0), 0u) << result->value();
}

TEST_F(CheckTest, StampDecidesWhenAQuietCheckIsDue) {
    struct Case {
        const char* name;
        // Without a value no file is written, which is different from an unreadable file.
        std::optional<std::string> stamp_text;
        bool due;
    };
    // Read once, so the rows share one reference time. The row just under a day leaves 30 seconds
    // for the test to run before its check would fall due; the row just over is already one second
    // past.
    double t = now();
    const Case cases[] = {
        {"no stamp file", std::nullopt, true},
        {"not JSON", std::string("last_check=5"), true},
        {"not an object", std::string("[1]"), true},
        {"checked a minute ago", Json{{"last_check", t - 60}}.dump(), false},
        {"a little under a day", Json{{"last_check", t - 86400 + 30}}.dump(), false},
        {"a little over a day", Json{{"last_check", t - 86401}}.dump(), true},
        {"no last_check", Json{{"latest", "1.0.2"}}.dump(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the row that wants no stamp could find one from an earlier row.
        std::filesystem::remove(updater::stamp_file());
        if (c.stamp_text) write_file(updater::stamp_file(), *c.stamp_text);
        EXPECT_EQ(updater::due_for_check(), c.due);
    }
}

TEST_F(CheckTest, StampIsOneLineAndKeepsOtherKeys) {
    write_file(updater::stamp_file(), "{\"kept\": \"é\", \"last_check\": 1}");
    updater::stamp_write({{"last_check", 1765000000.5}, {"latest", "1.0.3"}});
    EXPECT_EQ(read_file(updater::stamp_file()),
              "{\"kept\": \"\\u00e9\", \"last_check\": 1765000000.5, \"latest\": \"1.0.3\"}");
}

// Runs check_in_background and waits for its callback.
struct Outcome {
    // An offer fills manifest and a failure fills error. Both stay empty when no check was due or
    // nothing newer was found.
    std::optional<Json> manifest;
    std::optional<std::string> error;
};

Outcome background(bool force) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Outcome> outcome;
    updater::check_in_background(
        [&](std::optional<Json> manifest, std::optional<std::string> error) {
            // The waiting function owns the mutex and the condition variable on its stack.
            // Notifying while the lock is held keeps it from returning before notify_all is done
            // with them.
            std::lock_guard lock(m);
            outcome = Outcome{std::move(manifest), std::move(error)};
            cv.notify_all();
        },
        force);
    std::unique_lock lock(m);
    // There is no time limit, so check_in_background must call back even when it decides not to
    // check.
    cv.wait(lock, [&] { return outcome.has_value(); });
    return *outcome;
}

TEST_F(CheckTest, BackgroundCheckHonoursTheStamp) {
    // The steps below build on each other: every one starts from the stamp and the request count
    // that the previous one left.
    server.set_manifest_text(offer("9.9.9").dump());

    // Due (no stamp): fetched, offered, stamped with the offer.
    Outcome first = background(false);
    ASSERT_TRUE(first.manifest);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(server.requests("/manifest"), 1);
    Json stamp = updater::stamp_read();
    EXPECT_EQ(stamp["latest"], "9.9.9");
    EXPECT_NEAR(stamp["last_check"].get<double>(), now(), 3600);

    // Not due: neither manifest nor error, no request.
    Outcome quiet = background(false);
    EXPECT_FALSE(quiet.manifest);
    EXPECT_FALSE(quiet.error);
    EXPECT_EQ(server.requests("/manifest"), 1);

    // Forced: fetched anyway; the same version is offered again.
    Outcome forced = background(true);
    ASSERT_TRUE(forced.manifest);
    EXPECT_EQ(server.requests("/manifest"), 2);

    // A failed check leaves the stamp as it was.
    std::string before = read_file(updater::stamp_file());
    // An object without a signature, so it fails as unsigned and not as unreadable.
    server.set_manifest_text("{}");
    Outcome failed = background(true);
    EXPECT_FALSE(failed.manifest);
    EXPECT_EQ(failed.error, NOT_SIGNED);
    EXPECT_EQ(read_file(updater::stamp_file()), before);

    // Up to date: stamped with the application's own version.
    server.set_manifest_text(offer("1.0.2").dump());
    Outcome current = background(true);
    EXPECT_FALSE(current.manifest);
    EXPECT_FALSE(current.error);
    // The stamp still holds the offer accepted earlier although the server now names 1.0.2. Were
    // it lowered, an offer such as 5.0.0 would no longer count as older than one seen before.
    EXPECT_EQ(updater::stamp_read()["latest"], "9.9.9");
}

TEST_F(CheckTest, PlaceholderBuildKeyVerifiesNothing) {
    if (!updater::build_key_is_placeholder()) GTEST_SKIP() << "built with a real update key";
    Json m = offer("9.9.9");
    // Shows that the offer itself is good, so the refusal on the next line comes from the built-in
    // key alone.
    EXPECT_TRUE(updater::verify_manifest(m));
    EXPECT_FALSE(updater::verify_manifest(m, updater::build_config().public_key_hex));
}

}  // namespace
}  // namespace velmora::testing
