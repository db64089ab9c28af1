// delete_many against fake deletion channels: shell scripts that print protocol
// scenarios, started through VELMORA_DELETE_CHANNEL as the real channel would be.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process_probe.h"
#include "tests/support/temp_dir.h"
#include "velmora/photo_removal/photo_removal.h"
#include "platform/utf8_path.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One progress call as the caller sees it: the text and the name of its icon, such as "spin",
// "trash" or "warn".
struct Report {
    std::string message;
    std::string kind;
    // Lets EXPECT_EQ compare whole report lists, order included.
    bool operator==(const Report&) const = default;
};

// GoogleTest finds this operator when a comparison fails and prints readable text instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Report& r) { return os << "{" << r.message << " | " << r.kind << "}"; }

// A fake channel: `body` runs under sh with the names file as $1. Every channel
// first leaves behind where its names file was and what it held.
class FakeChannel {
public:
    // Writes the script and points the channel variable at it, so the object must outlive the
    // delete_many call under test. The variable belongs to the whole process, so two live
    // FakeChannels would overwrite each other's setting.
    explicit FakeChannel(const std::string& body) : dir_("velmora-fake-channel") {
        fs::path script = dir_ / "channel.sh";
        // The records are written before the body runs, because a body may exit, crash or hang.
        // The names file is copied since the batch folder is gone by the time a test looks.
        // "unset" is recorded only if the udid variable is not defined; an empty value stays
        // empty.
        write_file(script, "#!/bin/sh\n"
                           "printf '%s' \"$1\" > '" + (dir_ / "names_path").string() + "'\n"
                           "cp \"$1\" '" + (dir_ / "names_seen").string() + "'\n"
                           "echo $$ > '" + (dir_ / "pid").string() + "'\n"
                           "printf '%s' \"${VELMORA_DELETE_UDID-unset}\" > '" + (dir_ / "udid").string() + "'\n" +
                               body + "\n");
        // The script is started by its path, which needs the execute bit.
        fs::permissions(script, fs::perms::owner_all);
        ::setenv(photo_removal::CHANNEL_ENV, script.c_str(), 1);
    }
    // Runs even when an ASSERT leaves the test early, so the next test does not inherit a path to
    // a deleted or foreign script.
    ~FakeChannel() { ::unsetenv(photo_removal::CHANNEL_ENV); }

    // The path record is the first thing the script writes, so its presence shows that the channel
    // ran.
    bool started() const { return fs::exists(dir_ / "names_path"); }
    fs::path names_path() const { return velmora::platform::utf8_path(read_file(dir_ / "names_path")); }
    std::string names_seen() const { return read_file(dir_ / "names_seen"); }
    // This is the shell's own id. A body that ends in "exec sleep" keeps it, so it then names the
    // sleeping process. std::stol stops at the line end that echo adds and throws if nothing was
    // recorded.
    pid_t pid() const { return static_cast<pid_t>(std::stol(read_file(dir_ / "pid"))); }
    std::string udid_seen() const { return read_file(dir_ / "udid"); }
    const fs::path& dir() const { return dir_.path(); }

private:
    // Holds the script and its records apart from the batch folder, so they can still be read
    // after delete_many has cleaned up.
    TempDir dir_;
};


struct Outcome {
    photo_removal::DeleteResult result;
    std::vector<Report> reports;
};

// Calls delete_many with a fixed udid and collects its reports. The long default waits keep the
// time limits out of tests that are not about them.
Outcome run(const Lines& stems, std::optional<int> stop_after_lines = std::nullopt,
        std::chrono::milliseconds exit_wait = std::chrono::milliseconds(60000),
        std::chrono::milliseconds silence = std::chrono::minutes(10)) {
    Outcome out;
    int handled = 0;
    auto progress = [&](std::optional<double> pct, const std::string& message, const ProgressStats& stats) {
        EXPECT_FALSE(pct.has_value()) << "deletion reports leave the percentage alone: " << message;
        out.reports.push_back({message, icon_name(stats.icon)});
    };
    // Counts how often it is asked, not lines as such. With a limit of 2 it answers false for 0
    // and 1 and true from the third call on; without a limit it is false and counts nothing.
    auto stop = [&] { return stop_after_lines && handled++ >= *stop_after_lines; };
    photo_removal::DeleteOptions options;
    options.exit_wait = exit_wait;
    options.silence = silence;
    options.udid = "00008110-000A1B2C3D4E5F60";
    out.result = photo_removal::delete_many(stems, progress, stop, options);
    return out;
}

// One channel script with the result lists, reports and names file expected from it.
struct Scenario {
    std::string name;
    Lines stems;
    std::string channel;  // sh body
    Lines gone, still, notfound, failed;
    std::vector<Report> reports;
    std::string names_file;  // what the channel must have read
};

// Test listings and failures show the name instead of a dump of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class DeleteManyScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(DeleteManyScenarios, ResultAndReportsFollowTheChannelsLines) {
    const Scenario& s = GetParam();
    FakeChannel channel(s.channel);
    Outcome r = run(s.stems);
    EXPECT_EQ(r.result.gone, s.gone);
    EXPECT_EQ(r.result.still, s.still);
    EXPECT_EQ(r.result.notfound, s.notfound);
    EXPECT_EQ(r.result.failed, s.failed);
    EXPECT_EQ(r.reports, s.reports);
    // An ASSERT, because the checks after it read files that exist only if the script ran.
    ASSERT_TRUE(channel.started());
    EXPECT_EQ(channel.names_seen(), s.names_file);
    EXPECT_EQ(channel.names_path().filename(), "names.txt");
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(channel.names_path().parent_path().filename().string().rfind("velmora_ptp_", 0), 0u);
    EXPECT_FALSE(fs::exists(channel.names_path().parent_path())) << "the batch's temporary folder is removed";
}

// SENT only produces a report; GONE, STILL and NOTFOUND fill the lists, so IMG_0003 is sent and
// still ends in still. FAIL keeps its whole text in failed. An album name ends at its first blank:
// "SCAN My Album 2/3" gives album "My" and position "Album 2/3". Stems are joined by CRLF with
// none after the last. The byte \377 is not UTF-8 and becomes U+FFFD (EF BF BD), while a second
// blank after SENT stays in the reported name.
const std::vector<Scenario> SCENARIOS = {
    {"LivePhotoGoesAsOneItem",
     {"img_0005"},
     "echo 'TARGETS 1'; echo 'SCAN 100APPLE 1/2'; echo 'SENT IMG_0005.HEIC'; echo 'GONE img_0005'; echo DONE",
     {"img_0005"}, {}, {}, {},
     {{"Checking album 100APPLE on the iPhone (1/2)...", "spin"}, {"Deleting from iPhone: IMG_0005.HEIC", "trash"}},
     "img_0005"},
    {"OnlyFileFailedThenNotFound",
     {"img_0002"},
     "echo 'TARGETS 1'; echo 'SCAN 100APPLE 1/1'; echo 'FAIL IMG_0002.JPG Access is denied.'; "
     "echo 'NOTFOUND img_0002'; echo DONE",
     {}, {}, {"img_0002"}, {"IMG_0002.JPG Access is denied."},
     {{"Checking album 100APPLE on the iPhone (1/1)...", "spin"},
      {"    Could not delete IMG_0002.JPG Access is denied.", "warn"}},
     "img_0002"},
    {"NoDeviceStopsWithExitOne",
     {"img_0001", "img_0002"},
     "echo 'TARGETS 2'; echo 'ERROR no-device'; exit 1",
     {}, {}, {}, {},
     {{"PTP delete unavailable (no-device)", "warn"}},
     "img_0001\r\nimg_0002"},
    {"RefusedDeleteComesBackStill",
     {"img_0003", "img_0004"},
     "echo 'TARGETS 2'; echo 'SCAN 101APPLE 1/1'; echo 'SENT IMG_0003.JPG'; echo 'SENT IMG_0004.JPG'; "
     "echo 'STILL img_0003'; echo 'GONE img_0004'; echo DONE",
     {"img_0004"}, {"img_0003"}, {}, {},
     {{"Checking album 101APPLE on the iPhone (1/1)...", "spin"},
      {"Deleting from iPhone: IMG_0003.JPG", "trash"},
      {"Deleting from iPhone: IMG_0004.JPG", "trash"}},
     "img_0003\r\nimg_0004"},
    {"VerbMissingThenNotFound",
     {"img_0007"},
     "echo 'TARGETS 1'; echo 'SCAN 100APPLE 1/1'; echo 'FAIL IMG_0007.MOV no-delete-verb'; "
     "echo 'NOTFOUND img_0007'; echo DONE",
     {}, {}, {"img_0007"}, {"IMG_0007.MOV no-delete-verb"},
     {{"Checking album 100APPLE on the iPhone (1/1)...", "spin"},
      {"    Could not delete IMG_0007.MOV no-delete-verb", "warn"}},
     "img_0007"},
    {"AlbumNameWithABlankAndWithoutPosition",
     {"a"},
     "echo 'TARGETS 1'; echo 'SCAN My Album 2/3'; echo 'SCAN 100APPLE'; echo 'NOTFOUND a'; echo DONE",
     {}, {}, {"a"}, {},
     {{"Checking album My on the iPhone (Album 2/3)...", "spin"},
      {"Checking album 100APPLE on the iPhone...", "spin"}},
     "a"},
    {"EmptyAndDuplicateStemsAreSentOnceInFirstOrder",
     {"", "b", "a", "b", "", "a", "c"},
     "echo 'TARGETS 3'; echo DONE",
     {}, {}, {}, {}, {},
     "b\r\na\r\nc"},
    {"WindowsLineBreaksStrayTextAndBadBytesInTheOutput",
     {"caf"},
     "printf 'TARGETS 1\\r\\n\\r\\n   \\r\\nException calling \"DoIt\"\\r\\n  SENT  caf\\377.JPG \\r\\nGONE caf\\377\\r\\nDONE'",
     {"caf\xEF\xBF\xBD"}, {}, {}, {},
     {{"Deleting from iPhone:  caf\xEF\xBF\xBD.JPG", "trash"}},
     "caf"},
};

// The name becomes part of the test name, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Channel, DeleteManyScenarios, ::testing::ValuesIn(SCENARIOS),
                         [](const auto& info) { return info.param.name; });

// How the channel ended, as the caller learns it: only a clean exit after DONE is
// "finished"; everything else names its cause.
struct Ending {
    std::string name;
    std::string channel;  // sh body
    photo_removal::ChannelEnd end;
    // The cause in words for a failed end; empty for finished and silent.
    std::string trouble;
    // Only the text after ERROR, so an exit status or a crash leaves it empty.
    std::string error;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class DeleteManyEndings : public ::testing::TestWithParam<Ending> {};

TEST_P(DeleteManyEndings, SayHowTheChannelEnded) {
    const Ending& e = GetParam();
    FakeChannel channel(e.channel);
    // The 500 ms silence limit makes the silent row end quickly. The other rows print and exit at
    // once and do not reach it.
    Outcome r = run({"a", "b"}, std::nullopt, std::chrono::milliseconds(60000), std::chrono::milliseconds(500));
    EXPECT_EQ(r.result.end, e.end);
    EXPECT_EQ(r.result.trouble, e.trouble);
    EXPECT_EQ(r.result.error, e.error);
    EXPECT_EQ(channel.udid_seen(), "00008110-000A1B2C3D4E5F60") << "every channel is told the run's phone";
    EXPECT_TRUE(process_gone(channel.pid()));
}

// An ERROR line outranks the exit status: that row exits with 1, yet the trouble names the line.
// NoDoneLine exits with 0 and still counts as failed, since DONE never came.
const std::vector<Ending> ENDINGS = {
    {"Done", "echo 'GONE a'; echo 'GONE b'; echo DONE", photo_removal::ChannelEnd::finished, "", ""},
    {"ErrorLine", "echo 'TARGETS 2'; echo 'ERROR no-device'; exit 1", photo_removal::ChannelEnd::failed,
     "reported ERROR no-device", "no-device"},
    {"ExitStatus", "echo 'GONE a'; exit 3", photo_removal::ChannelEnd::failed, "ended with exit status 3", ""},
    {"Crash", "echo 'GONE a'; kill -SEGV $$", photo_removal::ChannelEnd::failed, "crashed (signal 11)", ""},
    {"NoDoneLine", "echo 'GONE a'", photo_removal::ChannelEnd::failed, "ended before it said it was done", ""},
    // Silent past the limit: killed with what it started.
    {"Silent", "echo 'TARGETS 2'; sleep 600 & wait", photo_removal::ChannelEnd::silent, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Channel, DeleteManyEndings, ::testing::ValuesIn(ENDINGS),
                         [](const auto& info) { return info.param.name; });

// After its first line the channel prints nothing more, so the stop has to be noticed while
// waiting and not only when a line arrives.
TEST(DeleteMany, StopEndsASilentChannelAndWhatItStarted) {
    // $! is the id of the background sleep and $0 the script's path, so the id lands in the fake
    // channel's own folder.
    FakeChannel channel("echo 'TARGETS 1'; sleep 600 & echo $! > \"$(dirname \"$0\")/child\"; wait");
    // Atomic because one thread sets it while delete_many reads it through the callback.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // The delay gives the script time to record both process ids before it is killed.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        stop = true;
    });
    photo_removal::DeleteOptions options;
    photo_removal::DeleteResult result = photo_removal::delete_many({"a"}, {}, [&] { return stop.load(); }, options);
    stopper.join();
    EXPECT_EQ(result.end, photo_removal::ChannelEnd::stopped);
    EXPECT_TRUE(process_gone(channel.pid()));
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(read_file(channel.dir() / "child")))))
        << "the channel's whole process group ends";
}

// Names travel one per line, so a stem may hold no control character or line separator, no blank
// at either end, Unicode ones included, and must be valid UTF-8. A blank inside, as in "two
// words", is fine.
TEST(DeleteMany, OnlyStemsALineCarriesExactlyAreSendable) {
    struct Row {
        std::string stem;
        bool fits;
    };
    for (const Row& row : std::vector<Row>{{"img_0001", true},
                                           {"\xC3\xA9t\xC3\xA9", true},
                                           {"two words", true},
                                           {"", false},
                                           {" img_0002", false},
                                           {"img_0002 ", false},
                                           {"img\t0002", false},
                                           {"img\r0002", false},
                                           {"img\n0002", false},
                                           {"img\x7f", false},
                                           {"img\xC2\x85", false},      // NEL, a C1 control
                                           {"img\xE2\x80\xA8", false},  // LINE SEPARATOR
                                           {"\xC2\xA0img", false},      // a leading no-break space
                                           {"img\xE3\x80\x80", false},  // a trailing ideographic space
                                           {"img\xFF", false}})         // not UTF-8
        EXPECT_EQ(photo_removal::stem_fits_names_file(row.stem), row.fits) << "'" << row.stem << "'";
}

TEST(DeleteMany, FoldersOfBatchesWhoseProcessIsGoneAreRemoved) {
    // TMPDIR is redirected so that the clean-up looks only at folders made here.
    TempDir tmp("velmora-ptp-stale");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // A process that has ended: its id is free.
    pid_t dead = 0;
    {
        FakeChannel channel("echo DONE");
        // delete_many returns once its channel has ended, which makes the recorded id that of a
        // finished process. It is read inside the block because the record goes away with the
        // channel.
        photo_removal::delete_many({"a"});
        dead = channel.pid();
    }
    // The process id sits between the prefix and a suffix and decides each folder's fate: ended
    // process, this process, or no number at all.
    fs::path stale = tmp / ("velmora_ptp_" + std::to_string(dead) + "_abcdef");
    fs::path mine = tmp / ("velmora_ptp_" + std::to_string(::getpid()) + "_abcdef");
    fs::path other = tmp / "velmora_ptp_notapid";
    for (const auto& dir : {stale, mine, other}) {
        fs::create_directories(dir);
        // A file inside means that removal has to work on folders that are not empty.
        write_file(dir / "names.txt", "img_0001");
    }
    photo_removal::remove_stale_batch_folders();
    ::unsetenv("TMPDIR");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(mine)) << "a batch of this process may be under way";
    EXPECT_TRUE(fs::exists(other));
}

// Covers an empty list and a list that becomes empty once blank stems are dropped. The script
// would report NOTFOUND if it were started.
TEST(DeleteMany, NoStemsLeftStartsNothing) {
    for (const Lines& stems : {Lines{}, Lines{"", ""}}) {
        FakeChannel channel("echo 'NOTFOUND x'");
        Outcome r = run(stems);
        EXPECT_FALSE(channel.started());
        EXPECT_TRUE(r.result.gone.empty() && r.result.still.empty() && r.result.notfound.empty() &&
                    r.result.failed.empty());
        EXPECT_TRUE(r.reports.empty());
    }
}

TEST(DeleteMany, StopKillsTheChannelAtItsNextLine) {
    FakeChannel channel("echo 'TARGETS 2'; echo 'SENT A.JPG'; echo 'GONE a'; echo 'GONE b'; exec sleep 600");
    // The first two answers let TARGETS and SENT through; the third, at "GONE a", stops the run,
    // so gone stays empty although the script printed it.
    Outcome r = run({"a", "b"}, /*stop_after_lines=*/2);
    EXPECT_TRUE(r.result.gone.empty()) << "lines after the stop are not handled";
    EXPECT_EQ(r.reports, (std::vector<Report>{{"Deleting from iPhone: A.JPG", "trash"}}));
    EXPECT_TRUE(process_gone(channel.pid()));
    EXPECT_FALSE(fs::exists(channel.names_path().parent_path()));
}

TEST(DeleteMany, AChannelHangingAfterItsOutputIsKilledAfterTheExitWait) {
    // Closing both outputs ends the stream while the process lives on, so only the exit wait can
    // end this run.
    FakeChannel channel("echo 'TARGETS 1'; echo 'NOTFOUND a'; echo DONE; exec >&- 2>&-; exec sleep 600");
    Outcome r = run({"a"}, std::nullopt, std::chrono::milliseconds(300));
    EXPECT_EQ(r.result.notfound, Lines{"a"}) << "what arrived before the time-out is kept";
    // An ASSERT, since reports[0] is read next.
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].kind, "warn");
    EXPECT_EQ(r.reports[0].message,
              "Freeing up the iPhone stopped early (the deletion channel did not exit within 300 ms) - the items it did "
              "not delete stay on the iPhone; the next backup tries again.");
    EXPECT_TRUE(process_gone(channel.pid()));
    EXPECT_FALSE(fs::exists(channel.names_path().parent_path()));
}

// With TMPDIR set to a fresh folder, a batch folder left behind by the failed start would show up
// in the last check.
TEST(DeleteMany, AChannelThatCannotStartFailsTheCallAndLeavesNoFolder) {
    TempDir tmp("velmora-ptp-tmpdir");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv(photo_removal::CHANNEL_ENV, (tmp / "no-such-channel").c_str(), 1);
    EXPECT_THROW(photo_removal::delete_many({"a"}), std::exception);
    ::unsetenv(photo_removal::CHANNEL_ENV);
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DeleteMany, FoldLowerCasesBeyondAscii) {
    EXPECT_EQ(photo_removal::fold("IMG_0001"), "img_0001");
    EXPECT_EQ(photo_removal::fold("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
    // file_stem folds case as well and drops only the last extension, so "archive.tar.GZ" keeps
    // its ".tar".
    EXPECT_EQ(photo_removal::file_stem("\xC3\x89T\xC3\x89.JPG"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(photo_removal::file_stem("archive.tar.GZ"), "archive.tar");
    // A byte that is not UTF-8 comes back as it was, not as U+FFFD as in the channel's output.
    EXPECT_EQ(photo_removal::fold("bad\xFF"), "bad\xFF");
}

}  // namespace
}  // namespace velmora::testing
