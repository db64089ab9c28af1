// The installer download, proven by SHA-256, against a local HTTPS server, and the
// clean-up (the Linux hand-off is in download_linux_test.cpp).
#include <gtest/gtest.h>

#include "platform/installer.h"
#include "tests/updater/updater_fixture.h"
#include "platform/utf8_path.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// A file name as this platform's installers are named.
std::string installer_name(const std::string& stem) { return stem + platform::installer_extension(); }

// Repeatable bytes that depend only on the position: the low eight bits of i * 7919 / 8, which
// begin 0, 221, 187. Neighbours differ, so a lost or shifted byte changes both the content and the
// checksum.
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
}

// One row of OutcomesOfOneDownload. The change is made after signing and not signed again, yet
// rows with a new url succeed: download() goes by the fields alone, and proving the signature
// belongs to the check that comes before it.
struct DownloadCase {
    std::string name;
    std::function<void(Json&, UpdaterTest&)> change;  // on a signed offer of 9.9.9
    std::string error;                                 // prefix; empty: success
    // Whether at least one report arrives. Failing rows can have it true as well, when bytes flow
    // before the error is noticed.
    bool expect_progress = true;
    bool cancel_after_first_piece = false;
    bool size_unknown = false;  // progress by bytes alone: no total, no percent
};

class DownloadTest : public UpdaterTest {};

TEST_F(DownloadTest, OutcomesOfOneDownload) {
    // 3145745 bytes, 17 more than three MiB, so reading in blocks of a power of two ends with a
    // short last block.
    const std::string installer = pattern_bytes(3 * 1024 * 1024 + 17);
    auto at = [](const std::string& path) {
        // The path is captured by value because the returned function outlives the argument of
        // at().
        return [path](Json& m, UpdaterTest& t) { m["url"] = t.server.url(path); };
    };
    const std::string too_large = "The download was larger than the ";
    const std::string mismatch =
        "The downloaded file did not match its checksum, so it was thrown away. Nothing was installed.";
    const std::vector<DownloadCase> cases = {
        {"with Content-Length", [](Json&, UpdaterTest&) {}, ""},
        {"no Content-Length, size signed", at("/chunked/setup"), ""},
        {"no Content-Length, no size",
         [](Json& m, UpdaterTest& t) {
             m["url"] = t.server.url("/chunked/setup");
             // With neither a Content-Length nor a signed size there is no total to measure
             // against, hence size_unknown in this row.
             m.erase("size");
         },
         "", true, false, true},
        {"through a redirect", at("/redirect/files/setup"), ""},
        {"upper-case checksum",
         [](Json& m, UpdaterTest&) {
             std::string s = m["sha256"];
             // The checksum must match whatever the case of its letters.
             for (char& c : s) c = static_cast<char>(std::toupper(c));
             m["sha256"] = s;
         },
         ""},
        {"checksum mismatch", [](Json& m, UpdaterTest&) { m["sha256"] = std::string(64, 'a'); }, mismatch},
        {"64 characters that are not hexadecimal", [](Json& m, UpdaterTest&) { m["sha256"] = std::string(64, 'z'); },
         mismatch},
        {"more bytes than size, announced",
         [](Json& m, UpdaterTest&) { m["size"] = m["size"].get<std::int64_t>() - 1; }, too_large, false},
        {"more bytes than size, not announced",
         [](Json& m, UpdaterTest& t) {
             m["url"] = t.server.url("/chunked/setup");
             // The chunked answer does not announce its length, so the excess over 100000 is
             // noticed only while reading. That is why this row expects progress, unlike the
             // announced one.
             m["size"] = 100000;
         },
         too_large},
        {"endless stream", [](Json& m, UpdaterTest& t) {
             m["url"] = t.server.url("/endless");
             // The signed size is what ends this download, as the server never would.
             m["size"] = 1000000;
         },
         too_large},
        {"redirect to plain http", at("/http/files/setup"), "The download failed: ", false},
        {"not found", at("/files/missing"), "The download failed: ", false},
        {"http installer address",
         [](Json& m, UpdaterTest& t) { m["url"] = "http://localhost:" + std::to_string(t.server.port()) + "/files/setup"; },
         "Refusing an update hosted at 'http://localhost:", false},
        {"another host",
         [](Json& m, UpdaterTest& t) { m["url"] = "https://127.0.0.1:" + std::to_string(t.server.port()) + "/files/setup"; },
         "Refusing an update hosted at 'https://127.0.0.1:", false},
        {"63-character checksum", [](Json& m, UpdaterTest&) { m["sha256"] = std::string(63, 'a'); },
         "The update manifest has no usable checksum.", false},
        {"version that would leave the folder", [](Json& m, UpdaterTest&) { m["version"] = "../../9.9.9"; },
         "The update names a version that cannot be used as a file name.", false},
        {"cancel mid-download", [](Json&, UpdaterTest&) {}, "Update cancelled.", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An installer left by an earlier row would be reused without a request or a report, and
        // the row would prove nothing.
        fs::remove_all(updater::download_dir());
        // Made afresh for every row, so the changes of one row do not reach the next.
        Json manifest = offer("9.9.9", installer);
        c.change(manifest, *this);
        std::vector<double> pcts;
        std::int64_t last_received = 0;
        bool first_piece = false;
        auto progress = [&](double pct, std::int64_t received, std::int64_t total) {
            pcts.push_back(pct);
            // Strictly greater: there is no report of zero bytes and none that repeats a count.
            EXPECT_GT(received, last_received);
            last_received = received;
            if (c.size_unknown) {
                EXPECT_EQ(total, 0);
                EXPECT_EQ(pct, 0.0);
            } else {
                EXPECT_GT(total, 0);
            }
            first_piece = true;
        };
        // Turns true only after a first report, so the cancellation falls in the middle, when part
        // of the file has already arrived and has to be cleared away.
        auto stop = [&] { return c.cancel_after_first_piece && first_piece; };
        try {
            fs::path path = updater::download(manifest, progress, stop);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(path, updater::download_dir() / installer_name("Velmora-Setup-9.9.9"));
            EXPECT_EQ(read_file(path), installer);
            // The installer must be the sole entry, which also rules out a leftover .part file.
            EXPECT_EQ(names_in(updater::download_dir()), std::vector<std::string>{installer_name("Velmora-Setup-9.9.9")});
        } catch (const updater::UpdateError& e) {
            EXPECT_NE(c.error, "") << e.what();
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
            // Nothing half-written is left, under any name.
            EXPECT_EQ(names_in(updater::download_dir()), std::vector<std::string>{});
        }
        // Checked in both directions: a row refused before any content arrives must not have
        // reported anything.
        EXPECT_EQ(!pcts.empty(), c.expect_progress);
        if (c.error.empty() && c.expect_progress && !c.size_unknown) {
            EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
            EXPECT_DOUBLE_EQ(pcts.back(), 100.0);
        }
        if (c.error.empty() && c.size_unknown) {
            // Without a percentage to reach 100, the last byte count has to show that the whole
            // file was reported.
            EXPECT_EQ(last_received, static_cast<std::int64_t>(installer.size()));
        }
    }
    for (const auto& agent : server.user_agents()) EXPECT_EQ(agent, "Velmora/1.0.2");
}

TEST_F(DownloadTest, AProvenInstallerIsReusedAndAWrongOneReplaced) {
    Json manifest = offer("9.9.9", "the real installer");
    fs::path target = updater::download_dir() / installer_name("Velmora-Setup-9.9.9");

    // Sits under the final name but has the wrong checksum, so the name alone must not be enough
    // for reuse. The request count of 1 below shows that it was fetched again.
    write_file(target, "a damaged installer");
    int reports = 0;
    EXPECT_EQ(updater::download(manifest, [&](double, std::int64_t, std::int64_t) { ++reports; }), target);
    EXPECT_EQ(read_file(target), "the real installer");
    EXPECT_EQ(server.requests("/files/setup"), 1);

    reports = 0;
    EXPECT_EQ(updater::download(manifest, [&](double, std::int64_t, std::int64_t) { ++reports; }), target);
    EXPECT_EQ(server.requests("/files/setup"), 1);
    // No report and no second request: the file on disk was proven by its checksum and returned as
    // it is.
    EXPECT_EQ(reports, 0);
}

TEST_F(DownloadTest, FailedDownloadLeavesAnEarlierInstallerAlone) {
    fs::path earlier = updater::download_dir() / installer_name("Velmora-Setup-9.9.9");
    // Its content does not match the manifest, so it is not reused and a real download starts.
    // That download must not touch the final name until its bytes are proven.
    write_file(earlier, "earlier");
    Json manifest = offer("9.9.9", "new");
    manifest["sha256"] = std::string(64, '0');
    EXPECT_THROW(updater::download(manifest), updater::UpdateError);
    EXPECT_EQ(read_file(earlier), "earlier");
    // The partial file takes the stem with .part in place of the installer's extension.
    EXPECT_FALSE(fs::exists(updater::download_dir() / "Velmora-Setup-9.9.9.part"));
}

TEST_F(DownloadTest, Sha256OfAFileInAnyBlockSize) {
    fs::path file = root / "blob";
    std::string bytes = pattern_bytes(3000001);
    write_file(file, bytes);
    // The digest must not depend on how the file is cut up. 4096 leaves a last block of 1729
    // bytes, and 10000000 is larger than the whole file.
    for (std::size_t block : {std::size_t{1}, std::size_t{4096}, std::size_t{1048576}, std::size_t{10000000}})
        EXPECT_EQ(updater::sha256_file(file, block), sha256_hex(bytes)) << block;
    write_file(file, "abc");
    // The published SHA-256 of "abc", a check that does not lean on the test's own sha256_hex.
    EXPECT_EQ(updater::sha256_file(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(DownloadTest, CleanupKeepsOnlyTheRunningVersion) {
    const std::string names[] = {installer_name("Velmora-Setup-1.0.1"), installer_name("Velmora-Setup-1.0.2"),
                                 installer_name("Velmora-Setup-1.0.3"), installer_name("Velmora-Setup-11.0.2"),
                                 "Velmora-Setup-1.0.3.part", "notes.txt"};
    for (const std::string& name : names) write_file(updater::download_dir() / name, "x");
    // Installers are judged by name: 1.0.1 and 1.0.3 go, the latter although it is newer, while
    // 11.0.2, whose name also ends in 1.0.2, stays. Partial downloads and foreign files are left
    // alone.
    updater::cleanup("1.0.2");
    EXPECT_EQ(names_in(updater::download_dir()),
              (std::vector<std::string>{installer_name("Velmora-Setup-1.0.2"), "Velmora-Setup-1.0.3.part",
                                        installer_name("Velmora-Setup-11.0.2"), "notes.txt"}));
    // Without a version no installer is kept, but the other two files still are.
    updater::cleanup();
    EXPECT_EQ(names_in(updater::download_dir()), (std::vector<std::string>{"Velmora-Setup-1.0.3.part", "notes.txt"}));
    fs::remove_all(updater::download_dir());
    updater::cleanup("1.0.2");  // no folder: nothing happens
}

}  // namespace
}  // namespace velmora::testing
