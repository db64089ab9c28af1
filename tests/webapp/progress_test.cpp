/*
 * Checks how reports of a run become what the window and the log file show. Reports go in through
 * report_progress and log_line, and the results are read back from the shared app state, from poll
 * or from the file in the log folder. Time-dependent checks replace the clock with a variable they
 * move themselves, and start_run_clock has to come before the samples whose rate or elapsed time
 * is measured. The remaining tests cover size texts and the measuring of folders, including links
 * and folders that cannot be read.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tests/webapp/state_fixture.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::read_file;
using velmora::testing::StateTest;
using velmora::testing::write_file;

namespace {

// A report that differs from a default one just in its byte count, as the speed tests need.
ProgressStats bytes(std::int64_t done) {
    ProgressStats s;
    s.bytes_done = done;
    return s;
}

constexpr std::int64_t MiB = 1048576;

// The error code keeps a missing log folder from throwing; the list is then empty.
std::vector<fs::path> log_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(common::log_dir(), ec)) out.push_back(e.path());
    return out;
}

}  // namespace

class Progress : public StateTest {};

// The order of the cases matters, as a report without a percentage keeps the one before it: 150 is
// cut to 100 and the empty report after it still finds 100, then -5 becomes 0 and stays 0.
TEST_F(Progress, PercentageIsClampedOrKept) {
    struct Case { std::optional<double> pct; double expected; } cases[] = {
        {42.5, 42.5}, {150.0, 100.0}, {std::nullopt, 100.0}, {-5.0, 0.0}, {std::nullopt, 0.0}, {100.0, 100.0}};
    for (const auto& c : cases) {
        webapp::report_progress(c.pct, "", {});
        EXPECT_EQ(state("pct"), c.expected);
        // Whole values must stay floating-point numbers in the JSON, so 100 is stored as 100.0 and
        // not as an integer.
        EXPECT_TRUE(state("pct").is_number_float());
    }
}

TEST_F(Progress, EmptyMessageChangesNeitherStatusNorLog) {
    ProgressStats s;
    s.items_done = 3, s.items_total = 10, s.found = 12, s.bytes_total = 99;
    webapp::report_progress(10.0, "", s);
    EXPECT_EQ(state("status"), "Running system check...");
    EXPECT_EQ(state("log_seq"), 0);
    EXPECT_EQ(state("stats")["items_done"], 3);
    EXPECT_EQ(state("stats")["items_total"], 10);
    EXPECT_EQ(state("stats")["found"], 12);
    EXPECT_EQ(state("stats")["bytes"], 0);  // bytes_total is not stored

    ProgressStats sized;
    // 3 * 1048576 / 2 is 1572864 bytes, which the log entry shows as "1.5 MB".
    sized.size = 3 * MiB / 2;
    sized.icon = LogIcon::copy;
    webapp::report_progress(std::nullopt, "[1/10] Copying IMG_0001.HEIC", sized);
    EXPECT_EQ(state("status"), "[1/10] Copying IMG_0001.HEIC");
    Json entry = state("log")[0];
    EXPECT_EQ(entry["seq"], 1);
    EXPECT_EQ(entry["icon"], "copy");
    EXPECT_EQ(entry["size"], "1.5 MB");
    // The window's time is on a 12-hour clock without a leading zero, such as "9:05:07 AM". The
    // log file uses a different form, a 24-hour time in brackets.
    EXPECT_TRUE(std::regex_match(entry["ts"].get<std::string>(), std::regex(R"((1[0-2]|[1-9]):[0-5]\d:[0-5]\d (AM|PM))")));
    webapp::report_progress(std::nullopt, "plain", {});
    EXPECT_TRUE(state("log")[1]["size"].is_null());
}

TEST_F(Progress, SpeedTrackerSequence) {
    double now = 1000.0;
    // The clock is handed over as a pointer, so assigning to now moves the time for the code under
    // test.
    use_clock(&now);
    webapp::start_run_clock();
    // The reference is the last accepted sample, its time and its bytes. A sample that comes too
    // soon or has fewer bytes leaves it alone, which is why the last step measures from 100 MB at
    // 1012. Later rates are smoothed, seven parts old to three parts new. Elapsed time drops
    // fractions (13.5 gives 13), and the byte count is stored even when the rate stays.
    struct Step { double t; std::int64_t mb; double speed; std::int64_t elapsed; } steps[] = {
        {1010.0, 0, 0.0, 10},    // first sample: the reference
        {1010.3, 20, 0.0, 10},   // too soon: nothing changes
        {1011.0, 40, 40.0, 11},  // 40 MB over 1.0 s
        {1012.0, 100, 46.0, 12}, // 0.7 * 40 + 0.3 * 60
        {1013.0, 50, 46.0, 13},  // below the reference: unchanged, reference stays
        {1013.5, 90, 46.0, 13},  // still below 100 MB
        {1014.0, 130, 36.7, 14}, // 30 MB over 2.0 s from the reference: 0.7 * 46 + 0.3 * 15
    };
    for (const auto& s : steps) {
        now = s.t;
        webapp::report_progress(std::nullopt, "", bytes(s.mb * MiB));
        EXPECT_DOUBLE_EQ(state("stats")["speed_mbps"].get<double>(), s.speed) << s.t;
        EXPECT_EQ(state("stats")["elapsed"], s.elapsed) << s.t;
        EXPECT_EQ(state("stats")["bytes"], s.mb * MiB);
    }
    // A new run starts the tracker afresh.
    now = 1020.0;
    // Has to drop both the old rate and the old reference. Against the earlier 100 MB or 130 MB,
    // the 0 and 10 MB below would count as too low and the old 36.7 would stay.
    webapp::start_run_clock();
    webapp::report_progress(std::nullopt, "", bytes(0));
    now = 1021.0;
    webapp::report_progress(std::nullopt, "", bytes(10 * MiB));
    EXPECT_DOUBLE_EQ(state("stats")["speed_mbps"].get<double>(), 10.0);
    EXPECT_EQ(state("stats")["elapsed"], 1);
}

TEST_F(Progress, ElapsedIsZeroBeforeAnyRun) {
    webapp::report_progress(std::nullopt, "", {});
    // Without a started run there is no beginning to count from, and the result has to be 0 and
    // not the bare clock reading.
    EXPECT_EQ(state("stats")["elapsed"], 0);
}

// The icon is the reporter's, whatever the line says: a phone file may be named
// like any message.
TEST_F(Progress, TheIconIsTheReportersNotGuessedFromTheText) {
    struct Case { const char* message; LogIcon given; const char* icon; } cases[] = {
        {"Photo backup", LogIcon::phase, "phase"},
        {"Scanning camera roll on the iPhone...", LogIcon::spin, "spin"},
        {"[3/10] Copying Could not.HEIC", LogIcon::copy, "copy"},
        {"[4/10] Already backed up: IMG_0004.HEIC", LogIcon::done, "done"},
        {"    FAILED Already backed up.HEIC: read error", LogIcon::warn, "warn"},
        {"Removed 3 items", LogIcon::trash, "trash"},
        {"=== Scanning [1/2] FAILED", LogIcon::info, "info"},
    };
    for (const auto& c : cases) {
        webapp::report_progress(std::nullopt, c.message, with_icon(c.given));
        Json log = state("log");
        EXPECT_EQ(log.back()["icon"], c.icon) << c.message;
        EXPECT_EQ(log.back()["text"], c.message);
    }
}

TEST_F(Progress, RingKeepsTheNewest400) {
    // One line more than the ring holds: l1 drops out and l2 becomes the oldest, while the
    // sequence number keeps counting to 401.
    for (int i = 1; i <= 401; ++i) webapp::log_line("info", "l" + std::to_string(i));
    Json log = state("log");
    ASSERT_EQ(log.size(), 400u);
    EXPECT_EQ(log.front()["text"], "l2");
    EXPECT_EQ(log.back()["seq"], 401);
    EXPECT_EQ(state("log_seq"), 401);
}

// While the phone is locked or unplugged nothing moves: the rate is not carried on,
// the log hears of the wait once while the status line counts, and the rate after it
// is measured afresh.
TEST_F(Progress, AWaitFreezesTheRateAndIsLoggedOnce) {
    double now = 1000.0;
    use_clock(&now);
    webapp::start_run_clock();
    webapp::report_progress(std::nullopt, "", bytes(0));
    now = 1001.0;
    webapp::report_progress(std::nullopt, "", bytes(10 * MiB));
    ASSERT_DOUBLE_EQ(state("stats")["speed_mbps"].get<double>(), 10.0);

    // Earlier reports in this test may have logged lines, so the wait is measured against this
    // number.
    const auto logged = state("log_seq").get<std::int64_t>();
    // The second argument tells whether the wait is a repeat. With false the line is logged and
    // the rate drops to 0; with true, further down, only the status line follows.
    webapp::report_progress(std::nullopt, "iPhone locked - waiting for you to unlock it (10s)", waiting_for(Waiting::unlock, false));
    EXPECT_EQ(state("stats")["waiting"], "locked");
    EXPECT_DOUBLE_EQ(state("stats")["speed_mbps"].get<double>(), 0.0);
    now = 1011.0;
    webapp::report_progress(std::nullopt, "iPhone locked - waiting for you to unlock it (20s)", waiting_for(Waiting::unlock, true));
    EXPECT_EQ(state("status"), "iPhone locked - waiting for you to unlock it (20s)");
    EXPECT_EQ(state("log_seq"), logged + 1);

    now = 1020.0;
    webapp::report_progress(std::nullopt, "iPhone unlocked - resuming backup.", with_icon(LogIcon::done));
    EXPECT_TRUE(state("stats")["waiting"].is_null());
    // The first sample after the wait becomes the new reference, 10 MB at 1020. The next one gives
    // 5 MB over 1 second, so 5.0. Measuring from the sample before the wait would give 5 MB over
    // 20 seconds, and smoothing with the old rate 8.5.
    webapp::report_progress(std::nullopt, "", bytes(10 * MiB));
    now = 1021.0;
    webapp::report_progress(std::nullopt, "", bytes(15 * MiB));
    EXPECT_DOUBLE_EQ(state("stats")["speed_mbps"].get<double>(), 5.0);
}

TEST(FmtSize, Table) {
    // 1073741823 is one byte short of a full GB and must read "1.0 GB", not "1024.0 MB": rounding
    // may not leave a number that belongs to the next unit. No size at all gives no text, which
    // differs from "0 bytes".
    struct Case { std::optional<std::int64_t> bytes; std::optional<std::string> text; } cases[] = {
        {std::nullopt, std::nullopt},
        {0, "0 bytes"},
        {1073741823, "1.0 GB"},
        {1048576 * 3 / 2, "1.5 MB"},
        {52428, "51.2 KB"},
        {5905580032, "5.5 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(webapp::fmt_size(c.bytes), c.text) << (c.bytes ? *c.bytes : -1);
}

TEST(DirSizeGb, CountsFilesBelowAndSkipsWhatIsMissing) {
    velmora::testing::TempDir root;
    write_file(root / "a" / "one", std::string(1024, 'x'));
    write_file(root / "a" / "b" / "two", std::string(2048, 'x'));
    // The link's target does not exist. It must add nothing and must not stop the walk, so the sum
    // stays 1024 + 2048 = 3072 bytes.
    fs::create_symlink(root / "missing", root / "a" / "dangling");
    EXPECT_DOUBLE_EQ(webapp::dir_size_gb(root / "a"), 3072.0 / 1073741824.0);
    EXPECT_EQ(webapp::dir_size_gb(root / "nothing"), 0.0);
}

TEST_F(Progress, LogFileNameAndLines) {
    // The file is not created until the first line is logged, so there is no path before that.
    EXPECT_EQ(webapp::log_file_path(), std::nullopt);
    webapp::log_line("info", "first \xC3\xA9", "1.0 MB");
    webapp::log_line("warn", "second");
    auto files = log_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(webapp::log_file_path(), files[0]);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(velmora-20\d{6}-\d{6}\.log)")));
    // Matches the complete file: each line has a time in brackets and ends with CR LF, the
    // accented letter keeps its UTF-8 bytes, and the size given with the first line does not
    // appear.
    EXPECT_TRUE(std::regex_match(read_file(files[0]),
                                 std::regex("\\[\\d{2}:\\d{2}:\\d{2}\\] first \xC3\xA9\r\n\\[\\d{2}:\\d{2}:\\d{2}\\] second\r\n")));
}

TEST_F(Progress, LogFileOpensOnceUnderConcurrentFirstLines) {
    constexpr int threads = 8, lines = 50;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < lines; ++i) webapp::log_line("info", "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    // All threads have to be finished before the file is read and the lines are counted.
    for (auto& th : pool) th.join();
    auto files = log_files();
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        // getline splits at the LF and leaves the CR, which the pattern expects at the end. Two
        // writes mixed into each other would break this match.
        ASSERT_TRUE(std::regex_match(line, std::regex(R"(\[\d{2}:\d{2}:\d{2}\] thread \d line \d+\r)"))) << line;
        // "[HH:MM:SS] " is 11 characters long. What follows is different for each of the 400
        // calls, so 400 entries in the set mean that no line was lost.
        seen.insert(line.substr(11));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines));
    EXPECT_EQ(state("log_seq"), threads * lines);
}

TEST_F(Progress, FailedLogOpenKeepsTheRingAndTriesAgain) {
    // A plain file at the folder's path makes it impossible to create the folder or open a log in
    // it.
    write_file(common::log_dir(), "a file where the folder belongs");
    webapp::log_line("info", "lost to the file");
    EXPECT_EQ(webapp::log_file_path(), std::nullopt);
    EXPECT_EQ(state("log").back()["text"], "lost to the file");
    fs::remove(common::log_dir());
    // With the obstacle gone, the next line has to open the file; one failed attempt must not
    // switch it off for the rest of the session.
    webapp::log_line("info", "written");
    ASSERT_TRUE(webapp::log_file_path().has_value());
    EXPECT_NE(read_file(*webapp::log_file_path()).find("] written\r\n"), std::string::npos);
}

TEST_F(Progress, ToastsQueueInOrder) {
    webapp::add_toast("warning", "Backup stopped.");
    webapp::add_toast("error", "Backup failed: RuntimeError: x");
    Json toasts = webapp::poll(0)["toasts_new"];
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0]["type"], "warning");
    EXPECT_EQ(toasts[1]["msg"], "Backup failed: RuntimeError: x");
    EXPECT_EQ(state("log_seq"), 0);  // toasts are not logged
}

TEST_F(Progress, ControlCharactersInLogTextsAreShownEscaped) {
    // A phone file name is outside input: it must never add lines to the log or its file.
    struct Case { std::string text; std::string shown; } cases[] = {
        {"[1/2] Copying IMG_1.JPG\n[2/2] Copying fake.JPG", "[1/2] Copying IMG_1.JPG\\n[2/2] Copying fake.JPG"},
        {"a\r\n[12:00:00] forged", "a\\r\\n[12:00:00] forged"},
        {"tab\there", "tab\\there"},
        {"esc\x1B[31mred", "esc\\x1B[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7F", "del\\x7F"},
        {"nel\xC2\x85line", "nel\\u0085line"},
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
        {"caf\xC3\xA9 \xF0\x9F\x93\xB7 \xE2\x80\x94 ok", "caf\xC3\xA9 \xF0\x9F\x93\xB7 \xE2\x80\x94 ok"},  // text stays
    };
    for (const auto& c : cases) webapp::log_line("copy", c.text);
    Json log = state("log");
    ASSERT_EQ(log.size(), std::size(cases));
    const std::string file = read_file(*webapp::log_file_path());
    std::size_t lines = 0;
    // Moving on by 2 steps past the pair just found; without it the search would find the same one
    // again and never end.
    for (std::size_t at = 0; (at = file.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, std::size(cases)) << file;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(log[i]["text"], cases[i].shown) << i;
        // Bounded by the end of the time stamp and the line end, so the escaped text has to fill
        // its line exactly.
        EXPECT_NE(file.find("] " + cases[i].shown + "\r\n"), std::string::npos) << cases[i].shown;
    }
}

TEST_F(Progress, DirSizeSkipsWhatItCannotReadAndCountsTheRest) {
    const fs::path dest = root / "dest";
    write_file(dest / "a.jpg", std::string(10, 'a'));
    write_file(dest / "closed" / "hidden.jpg", std::string(100, 'h'));
    write_file(dest / "closed" / "deeper" / "more.jpg", std::string(100, 'm'));
    write_file(dest / "listable" / "unstatable.jpg", std::string(100, 'u'));
    write_file(dest / "z" / "b.jpg", std::string(20, 'b'));
    write_file(dest / "z" / "y" / "c.jpg", std::string(30, 'c'));
    fs::create_symlink(dest / "z", dest / "link-to-z");  // links are not followed: no double count
    // Without any rights this folder cannot even be listed, so neither file below it can be
    // counted.
    fs::permissions(dest / "closed", fs::perms::none);
    // Read without execute permission lets the names be listed but not the files behind them
    // examined, a different failure from the closed folder.
    fs::permissions(dest / "listable", fs::perms::owner_read);
    // The walk runs in a child without the owner's rights (root's rights do not reach
    // into a user namespace of its own), so the two folders really cannot be read.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Status 255 is kept for "could not give up root's rights" and makes the parent skip the
        // test; a measured size must therefore stay below it.
        if (geteuid() == 0 && unshare(CLONE_NEWUSER) != 0) _exit(255);
        // The size travels back as the exit status, which holds 8 bits: 60 fits, while 360 would
        // arrive as 104. _exit leaves at once, so the child does not run the fixture's cleanup on
        // files the parent still uses.
        _exit(static_cast<int>(std::llround(webapp::dir_size_gb(dest) * 1073741824.0)));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The rights come back before any check can leave the test, so the folders can be removed
    // afterwards and the last measurement can read everything.
    fs::permissions(dest / "closed", fs::perms::owner_all);
    fs::permissions(dest / "listable", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 255) GTEST_SKIP() << "no user namespace to drop root's rights in";
    // 10 + 20 + 30 bytes from a.jpg, b.jpg and c.jpg. The three files of 100 bytes are out of
    // reach, and they bring the sum to 360 once the rights are back.
    EXPECT_EQ(WEXITSTATUS(status), 60);
    EXPECT_EQ(webapp::dir_size_gb(dest) * 1073741824.0, 360.0);  // with every right, all of it
    EXPECT_EQ(webapp::dir_size_gb(root / "missing"), 0.0);
}
