// Hostile update servers: every behaviour ends the check or the download with its
// own message, leaves nothing behind and never reaches the place it was refused.
#include <gtest/gtest.h>

#include "tests/updater/updater_fixture.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

class HostileUpdateServerTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        // The limits shortened, so a trickling server fails within seconds.
        updater::UpdateConfig c = updater::config();
        // The trickle route sends a byte every 50 ms, about 40 bytes in these 2 seconds, while the
        // signature's 128 hex digits alone need more than 6. The expected message quotes this
        // number.
        c.manifest_deadline_seconds = 2;
        // Trickling gives about 20 bytes a second, far under this floor; the 200-byte installer
        // would otherwise take 10 seconds and arrive whole.
        c.download_low_speed_bytes = 1000;
        c.download_low_speed_seconds = 1;
        // The cap appears as "2.0 MB" in the expected message; the 3 MiB installer and the endless
        // body both pass it.
        c.download_max_bytes = 2 * 1048576;
        updater::set_config_for_tests(c);
    }
};

// Picks the call under test: manifest goes through updater::check, installer hands the signed
// manifest straight to updater::download.
enum class Fetch { manifest, installer };

struct HostileCase {
    std::string name;
    Fetch fetch;
    std::string path;               // what is fetched: the check's address or the signed installer address
    std::size_t installer_size;     // of the installer on offer
    std::function<void(Json&)> change;  // on the offer before it is signed (may be empty)
    std::string error;              // the message's beginning
    std::string never_requested;    // a request the refusal must have prevented
    bool progress_in_bytes = false; // no size known: progress by bytes alone
};

TEST_F(HostileUpdateServerTest, EachBehaviourFailsCleanly) {
    const std::string too_large_unsigned = "The update did not say how large it is and its download passed 2.0 MB, "
                                           "so it was thrown away. Nothing was installed.";
    auto no_size = [](Json& m) { m.erase("size"); };
    const std::vector<HostileCase> cases = {
        {"manifest redirected to plain http", Fetch::manifest, "/http/manifest", 100, {},
         "Could not reach the update server: refused a redirect to 'http://localhost:", "http:/manifest"},
        {"manifest sent a byte at a time", Fetch::manifest, "/trickle/manifest", 100, {},
         "Could not reach the update server: no complete answer within 2 seconds", ""},
        {"installer redirected to another host", Fetch::installer, "/elsewhere/files/setup", 100, {},
         "Refusing an update hosted at 'https://127.0.0.1:", "/files/setup"},
        {"installer redirected to plain http", Fetch::installer, "/http/files/setup", 100, {},
         "The download failed: refused a redirect to 'http://localhost:", "http:/files/setup"},
        {"installer sent a byte at a time", Fetch::installer, "/trickle/setup", 200, {},
         "The download failed: Operation too slow", ""},
        {"endless body, no size signed", Fetch::installer, "/endless", 100, no_size, too_large_unsigned, "", true},
        {"announced length past the cap, no size signed", Fetch::installer, "/files/setup", 3 * 1048576, no_size,
         too_large_unsigned, ""},
        {"body larger than the signed size", Fetch::installer, "/chunked/setup", 300000,
         [](Json& m) { m["size"] = 200000; },
         "The download was larger than the 200,000 bytes the update announced, so it was thrown away.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of an earlier case would spoil the emptiness check at the end.
        fs::remove_all(updater::download_dir());
        fs::remove(updater::stamp_file());
        Json m = offer("9.9.9", std::string(c.installer_size, 'i'));
        if (c.fetch == Fetch::installer) m["url"] = server.url(c.path);
        if (c.change) c.change(m);
        // Signing comes after the changes to the offer, because the signature covers the url and
        // size too and would no longer match.
        m = key.signed_manifest(m);
        server.set_manifest_text(m.dump());

        std::vector<std::pair<double, std::int64_t>> reports;
        // Stays -1 if progress is never reported, which keeps that apart from a reported total of
        // 0.
        std::int64_t last_total = -1;
        try {
            if (c.fetch == Fetch::manifest) {
                updater::check(server.url(c.path), "1.0.2");
            } else {
                updater::download(
                    m,
                    [&](double pct, std::int64_t received, std::int64_t total) {
                        reports.emplace_back(pct, received);
                        last_total = total;
                    });
            }
            ADD_FAILURE() << "nothing was refused";
        } catch (const updater::UpdateError& e) {
            // Only the beginning is compared, as some messages go on with a port chosen at run
            // time.
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
        }
        if (!c.never_requested.empty()) {
            EXPECT_EQ(server.requests(c.never_requested), 0);
        }
        std::error_code ec;
        // is_empty gives false with an error when the directory is missing, which the second half
        // accepts.
        EXPECT_TRUE(fs::is_empty(updater::download_dir(), ec) || !fs::exists(updater::download_dir()));
        if (c.progress_in_bytes) {
            // Fatal, because front() and back() below need at least one report.
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(last_total, 0);
            EXPECT_EQ(reports.back().first, 0.0);
            EXPECT_GT(reports.back().second, reports.front().second);
        }
    }
}

}  // namespace
}  // namespace velmora::testing
