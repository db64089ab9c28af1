// Deletion after copy end to end: the simulated iPhone over the real
// libimobiledevice, real copies on the PC, and a fake photo library as the deletion
// channel (a script over the simulator's served folder, started through
// VELMORA_DELETE_CHANNEL as the real channel would be).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "velmora/device/device_services.h"
#include "tests/backend/backend_fixture.h"
#include "tests/support/phone_sim.h"
#include "tests/support/process_probe.h"
#include "velmora/photo_removal/photo_removal.h"
#include "velmora/content_hash.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using testing::process_gone;
using testing::read_file;
using testing::write_file;

const std::string UDID = "00008110-00AABBCCDDEEFF01";

struct PhoneFile {
    std::string rel;  // below DCIM
    std::string bytes;
};

class DeletionSim : public testing::BackendFixture {
protected:
    DeletionSim() : dcim(root / "phone" / "DCIM"), capture(root / "channel") {
        fs::create_directories(dcim);
        fs::create_directories(capture);
        real_deletion = true;
    }
    ~DeletionSim() override { ::unsetenv(photo_removal::CHANNEL_ENV); }

public:
    // For the cases' hooks.
    const fs::path& phone_dcim() const { return dcim; }
    void remember() { remember_phone(); }
    nlohmann::json manifest_items() const { return manifest_file_items(); }
    // The next run reads the manifest from its file, as a new process would.
    void reread_manifest() { manifests.clear(); }

protected:

    void start(const nlohmann::json& faults) {
        auto device = testing::PhoneSim::device(UDID, dcim, device_name);
        for (auto& [k, v] : faults.items()) device[k] = v;
        sim = std::make_unique<testing::PhoneSim>(nlohmann::json{{"devices", {device}}});
        services = device::open_device_services();
    }

    // The fake photo library over the simulator's served folder, in Perl (always on
    // Debian) for its Unicode lower-casing. It records the names file and the UDID it
    // was given, then behaves as `mode` says:
    //   library   reads names loosely (trimmed, lower-cased, as a careless library
    //             would) and deletes every file of a wanted name, newest album first;
    //   notfound  shows none of them;
    //   liar      answers GONE for each name (twice, and for a name never sent) and
    //             deletes nothing;
    //   one-album deletes in the newest album that holds the name only, then answers
    //             STILL when a file of it is left anywhere;
    //   hang      answers nothing and waits for ever with a child of its own;
    //   crash     deletes the first name, answers GONE, then dies of SIGSEGV;
    //   exit3     exits with status 3 at once;
    //   nodevice  answers ERROR no-device.
    void install_channel(const std::string& mode) {
        fs::path script = capture / "channel.pl";
        write_file(script, R"PL(#!/usr/bin/perl
use strict; use warnings;
binmode STDOUT, ':utf8'; $| = 1;
my ($mode, $dcim, $capture) = @ARGV[0 .. 2];
my $names = $ARGV[-1];
open(my $u, '>', "$capture/udid") or die; print $u ($ENV{VELMORA_DELETE_UDID} // '<unset>'); close $u;
open(my $in, '<:raw', $names) or die; my $text = do { local $/; <$in> }; close $in;
open(my $copy, '>:raw', "$capture/names.txt") or die; print $copy $text; close $copy;
utf8::decode($text);
my @wanted;
for my $line (split /\r?\n/, $text) { $line =~ s/^\s+|\s+$//g; push @wanted, lc $line if length $line; }
print "TARGETS ", scalar(@wanted), "\n";
exit 3 if $mode eq 'exit3';
if ($mode eq 'nodevice') { print "ERROR no-device\n"; exit 1; }
if ($mode eq 'hang') {
    my $pid = fork(); if ($pid == 0) { exec 'sleep', '600'; }
    open(my $p, '>', "$capture/pids.tmp"); print $p "$$ $pid"; close $p; rename "$capture/pids.tmp", "$capture/pids";
    waitpid($pid, 0); exit 0;
}
sub albums { opendir(my $d, $dcim) or return (); my @a = sort { $b cmp $a } grep { !/^\./ } readdir $d; closedir $d; @a }
sub files_of { my ($album) = @_; opendir(my $d, "$dcim/$album") or return (); my @f = grep { -f "$dcim/$album/$_" } readdir $d; closedir $d; @f }
sub stem_of { my ($name) = @_; utf8::decode($name); $name =~ s/\.[^.]*$//; lc $name }
sub left_of { my ($stem) = @_; for my $a (albums()) { for my $f (files_of($a)) { return 1 if stem_of($f) eq $stem; } } 0 }
if ($mode eq 'liar') {
    for my $s (@wanted) { print "GONE $s\nGONE $s\n"; }
    print "GONE img_9999\nDONE\n"; exit 0;
}
for my $s (@wanted) {
    my $hit = 0;
    if ($mode ne 'notfound') {
        for my $a (albums()) {
            for my $f (files_of($a)) { if (stem_of($f) eq $s) { unlink "$dcim/$a/$f"; $hit = 1; my $n = $f; utf8::decode($n); print "SENT $n\n"; } }
            last if $hit && $mode eq 'one-album';
        }
    }
    if (!$hit) { print "NOTFOUND $s\n"; next; }
    print((left_of($s) ? "STILL" : "GONE"), " $s\n");
    kill 'SEGV', $$ if $mode eq 'crash';
}
print "DONE\n";
)PL");
        fs::permissions(script, fs::perms::owner_all);
        fs::path launcher = capture / "channel.sh";
        write_file(launcher, "#!/bin/sh\nexec perl '" + script.string() + "' '" + mode + "' '" + dcim.string() +
                                 "' '" + capture.string() + "' \"$@\"\n");
        fs::permissions(launcher, fs::perms::owner_all);
        ::setenv(photo_removal::CHANNEL_ENV, launcher.c_str(), 1);
    }

    // What the phone holds now, path below DCIM to bytes.
    std::map<std::string, std::string> phone_now() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dcim))
            if (e.is_regular_file()) out[fs::relative(e.path(), dcim).generic_string()] = read_file(e.path());
        return out;
    }
    void remember_phone() { before_deletion = phone_now(); }

    // Every phone file that left the phone has a byte-identical copy on the PC;
    // the number of items (stems) that left entirely. Problems go to `problems`.
    std::int64_t items_gone(std::string& problems) const {
        std::set<std::string> pc;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) pc.insert(read_file(it->path()));
        auto now = phone_now();
        std::map<std::string, bool> stem_left;  // stem -> some file of it is still there
        for (const auto& [rel, bytes] : before_deletion) {
            std::string stem = photo_removal::file_stem(fs::path(rel).filename().string());
            bool there = now.count(rel) > 0;
            stem_left[stem] = stem_left[stem] || there;
            if (!there && !pc.count(bytes)) problems += rel + " left the phone without a copy on the PC\n";
        }
        std::int64_t gone = 0;
        for (const auto& [stem, left] : stem_left) gone += left ? 0 : 1;
        return gone;
    }

    std::set<std::string> left_on_phone() const {
        std::set<std::string> out;
        for (const auto& [rel, bytes] : phone_now()) out.insert(rel);
        return out;
    }

    std::optional<std::string> names_handed_over() const {
        if (!fs::exists(capture / "names.txt")) return std::nullopt;
        return read_file(capture / "names.txt");
    }

    PhotoBackupResult run(bool delete_after) {
        Options o;
        o.delete_after = delete_after;
        return run_with(*services, UDID, o);
    }

    fs::path dcim, capture;
    std::map<std::string, std::string> before_deletion;
    std::unique_ptr<testing::PhoneSim> sim;
    std::shared_ptr<device::DeviceServices> services;
};

struct Case {
    std::string name;
    std::vector<PhoneFile> files;
    nlohmann::json faults;
    // Before the run with deletion; a first run without deletion comes before it when set.
    std::function<void(DeletionSim&, const fs::path& device_dir)> between_runs;
    std::string channel;  // a mode of the fake library (install_channel)
    std::set<std::string> left;
    std::optional<std::string> names;  // what the channel was handed; nullopt: never started
    std::vector<std::string> lines;    // among the reports
    std::string summary;
    // Called with each report of the run with deletion (the phone may change meanwhile).
    std::function<void(DeletionSim&, const std::string& message)> during;
    // Stop once the channel waits (the "hang" library): the run ends as stopped.
    bool stop_at_removal = false;
    std::optional<int> next_copies;    // a later run without deletion copies this many
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DeletionSimCases : public DeletionSim, public ::testing::WithParamInterface<Case> {};


TEST_P(DeletionSimCases, OnlyProvenItemsLeaveThePhone) {
    const Case& c = GetParam();
    for (const auto& f : c.files) write_file(dcim / f.rel, f.bytes);
    start(c.faults.is_null() ? nlohmann::json::object() : c.faults);
    install_channel(c.channel);
    if (c.between_runs) {
        run(false);
        c.between_runs(*this, device_dir());
        clear();
    }
    remember_phone();
    bool stop = false;
    on_message = [&](const std::string& m) {
        if (c.during) c.during(*this, m);
        if (c.stop_at_removal && m.rfind("Copy verified.", 0) == 0) stop = true;
    };
    Options o;
    o.delete_after = true;
    o.should_stop = [&] { return stop && fs::exists(capture / "pids"); };
    bool stopped = false;
    try {
        run_with(*services, UDID, o);
    } catch (const BackupCancelled&) {
        stopped = true;
    }
    on_message = nullptr;
    EXPECT_EQ(stopped, c.stop_at_removal);
    EXPECT_EQ(left_on_phone(), c.left) << all_lines();
    EXPECT_EQ(names_handed_over(), c.names);
    if (c.names) {
        EXPECT_EQ(read_file(capture / "udid"), UDID) << "the channel must be told which phone";
    }
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(line)) << line << "\n---\n" << all_lines();
    EXPECT_TRUE(has_line_containing(c.summary)) << all_lines();
    if (!c.stop_at_removal) {
        EXPECT_EQ(final_pct, 100.0);
    }

    // What the figures say happened is what happened, and nothing left the phone
    // that the PC does not hold as the phone held it.
    std::string problems;
    std::int64_t gone = items_gone(problems);
    EXPECT_EQ(problems, "");
    EXPECT_TRUE(has_line_containing(" Deleted " + std::to_string(gone) + " from the iPhone")) << all_lines();

    if (c.stop_at_removal) {
        std::ifstream pids(capture / "pids");
        pid_t channel = 0, child = 0;
        ASSERT_TRUE(pids >> channel >> child);
        EXPECT_TRUE(process_gone(channel));
        EXPECT_TRUE(process_gone(child)) << "the channel's whole process group ends";
    }
    if (c.next_copies) {
        clear();
        run(false);
        EXPECT_TRUE(has_line_containing("Photos done: " + std::to_string(*c.next_copies) + " copied")) << all_lines();
    }
}

// The phone file `rel` now holds `bytes`, written a second later than before.
void rewrite_on_phone(DeletionSim& t, const std::string& rel, const std::string& bytes) {
    fs::path p = t.phone_dcim() / rel;
    auto before = fs::exists(p) ? fs::last_write_time(p) : fs::file_time_type::clock::now();
    write_file(p, bytes);
    fs::last_write_time(p, before + std::chrono::seconds(1));
}

const std::vector<Case> CASES = {
    {"ACopyDamagedAfterItWasRecordedStays",
     {{"100APPLE/IMG_0001.JPG", "AAAA"}, {"100APPLE/IMG_0002.JPG", "BBBB"}},
     {},
     [](DeletionSim&, const fs::path& device_dir) { write_file(device_dir / "IMG_0001.JPG", "AAAX"); },
     "library",
     {"100APPLE/IMG_0001.JPG"},
     "img_0002",
     {},
     "Photos done: 0 copied, 2 already backed up, 0 failed. Deleted 1 from the iPhone.",
     nullptr, false, std::nullopt},
    {"SameNameSameSizeNeverRemovesTheOtherFile",
     {{"100APPLE/IMG_0001.JPG", "AAAA"}, {"110APPLE/IMG_0001.JPG", "BBBB"}, {"100APPLE/IMG_0002.JPG", "CC"}},
     {},
     [](DeletionSim& t, const fs::path& device_dir) {
         // An older manifest, without hashes, that took both phone files for one PC file.
         fs::path one = device_dir / "IMG_0001.JPG";
         write_file(one, "AAAA");
         fs::remove(device_dir / "IMG_0001 (110APPLE).JPG");
         fs::remove(device_dir / "IMG_0002.JPG");
         nlohmann::json entry{{"size", 4}, {"dest", one.string()}, {"volume", "/"}, {"when", "2024-05-01T10:00:00"}};
         nlohmann::json items{{"/DCIM/100APPLE/IMG_0001.JPG", entry}, {"/DCIM/110APPLE/IMG_0001.JPG", entry}};
         write_file(manifest::manifest_path(UDID), nlohmann::json{{"udid", UDID}, {"updated", ""}, {"items", items}}.dump());
         t.reread_manifest();
     },
     "library",
     {"100APPLE/IMG_0001.JPG", "110APPLE/IMG_0001.JPG"},
     "img_0002",
     {"    Keeping 1 item on the iPhone - not every file of them is backed up yet."},
     "Deleted 1 from the iPhone (1 kept).",
     nullptr, false, std::nullopt},
    {"ALivePhotoWithOnlyItsStillCopiedStays",
     {{"100APPLE/IMG_0005.HEIC", "still"}, {"100APPLE/IMG_0005.MOV", "video"}, {"100APPLE/IMG_0006.JPG", "other"}},
     {{"fail_read", {"/DCIM/100APPLE/IMG_0005.MOV"}}},
     nullptr,
     "library",
     {"100APPLE/IMG_0005.HEIC", "100APPLE/IMG_0005.MOV"},
     "img_0006",
     {"    Keeping 1 item on the iPhone - not every file of them is backed up yet.",
      "Copy verified. Removing 1 item from the iPhone's photo library..."},
     "Photos done: 2 copied, 0 already backed up, 1 failed. Deleted 1 from the iPhone (1 kept).",
     nullptr, false, std::nullopt},
    {"AFileTheScanMissedKeepsItsItem",
     {{"100APPLE/IMG_0007.JPG", "jpeg"}, {"100APPLE/IMG_0007.MOV", "not scanned"}, {"100APPLE/IMG_0008.JPG", "x"}},
     {{"fail_stat", {"/DCIM/100APPLE/IMG_0007.MOV"}}},
     nullptr,
     "library",
     {"100APPLE/IMG_0007.JPG", "100APPLE/IMG_0007.MOV"},
     "img_0008",
     {"    Keeping 1 item on the iPhone - not every file of them is backed up yet."},
     "Deleted 1 from the iPhone (1 kept).",
     nullptr, false, std::nullopt},
    {"ItemsNotInTheLibraryGoThroughTheFileService",
     {{"100APPLE/IMG_0001.HEIC", "h"}, {"100APPLE/IMG_0001.MOV", "m"}, {"101APPLE/IMG_0002.JPG", "j"}},
     {},
     nullptr,
     "notfound",
     {},
     "img_0001\r\nimg_0002",
     {"    2 items not in the photo library - removing their files directly."},
     "Photos done: 3 copied, 0 already backed up, 0 failed. Deleted 2 from the iPhone.",
     nullptr, false, std::nullopt},
    {"NothingFullyVerifiedStartsNoChannel",
     {{"100APPLE/IMG_0009.JPG", "unreadable"}},
     {{"fail_read", {"/DCIM/100APPLE/IMG_0009.JPG"}}},
     nullptr,
     "library",
     {"100APPLE/IMG_0009.JPG"},
     std::nullopt,
     {"Nothing is fully verified yet - keeping every photo on the iPhone."},
     "Photos done: 0 copied, 0 already backed up, 1 failed. Deleted 0 from the iPhone.",
     nullptr, false, std::nullopt},

    // A phone file's name and size match the record, but it is another version.
    {"AnEditedPhotoOfTheSameSizeIsCopiedBeforeItLeaves",
     {{"100APPLE/IMG_0001.JPG", "AAAA"}},
     {},
     [](DeletionSim& t, const fs::path&) { rewrite_on_phone(t, "100APPLE/IMG_0001.JPG", "BBBB"); },
     "library",
     {},
     "img_0001",
     {},
     "Photos done: 1 copied, 0 already backed up, 0 failed. Deleted 1 from the iPhone.",
     nullptr, false, std::nullopt},
    {"ARecordWithoutTimesIsProvenAgainstThePhoneFile",
     {{"100APPLE/IMG_0001.JPG", "AAAA"}},
     {},
     [](DeletionSim& t, const fs::path&) {
         // An older manifest's record: neither the hash nor the phone file's times.
         auto items = t.manifest_items();
         for (auto& [path, entry] : items.items()) {
             entry.erase("xxh128");
             entry.erase("phone_mtime_ns");
             entry.erase("phone_birthtime_ns");
         }
         write_file(manifest::manifest_path(UDID),
                    nlohmann::json{{"udid", UDID}, {"updated", ""}, {"items", items}}.dump());
         t.reread_manifest();
         rewrite_on_phone(t, "100APPLE/IMG_0001.JPG", "BBBB");
     },
     "library",
     {"100APPLE/IMG_0001.JPG"},
     std::nullopt,
     {},
     "Photos done: 0 copied, 1 already backed up, 0 failed. Deleted 0 from the iPhone.",
     nullptr, false, 1},
    {"AFileStillBeingWrittenIsNotRecordedOrDeleted",
     {{"100APPLE/IMG_0001.JPG", std::string(3000, 'a')}, {"100APPLE/IMG_0002.JPG", "BB"}},
     {},
     nullptr,
     "library",
     {"100APPLE/IMG_0001.JPG"},
     "img_0002",
     {"    FAILED IMG_0001.JPG: it changed on the iPhone while it was copied (3000 bytes, now 8000) - it will be "
      "copied next time"},
     "Photos done: 1 copied, 0 already backed up, 1 failed. Deleted 1 from the iPhone.",
     [](DeletionSim& t, const std::string& m) {
         if (m != "[1/2] Copying IMG_0001.JPG (2.9 KB)") return;
         rewrite_on_phone(t, "100APPLE/IMG_0001.JPG", std::string(8000, 'a'));
         t.remember();
     },
     false, 1},
    {"AFileRewrittenAfterItsCopyStays",
     {{"100APPLE/IMG_0001.JPG", "AAAA"}, {"100APPLE/IMG_0002.JPG", "BB"}},
     {},
     nullptr,
     "library",
     {"100APPLE/IMG_0001.JPG"},
     "img_0002",
     {"    Keeping img_0001 on the iPhone - /DCIM/100APPLE/IMG_0001.JPG changed on the iPhone since it was copied."},
     "Deleted 1 from the iPhone (1 kept).",
     [](DeletionSim& t, const std::string& m) {
         if (m != "[2/2] Copying IMG_0002.JPG (2 bytes)") return;
         rewrite_on_phone(t, "100APPLE/IMG_0001.JPG", "ZZZZ");
         t.remember();
     },
     false, std::nullopt},
    {"AFileTheUserDeletedMidRunIsNotKept",
     {{"100APPLE/IMG_0001.JPG", "AAAA"}, {"100APPLE/IMG_0002.JPG", "BB"}},
     {},
     nullptr,
     "library",
     {},
     "img_0002",
     {"    img_0001 was deleted on the iPhone meanwhile."},
     "Photos done: 2 copied, 0 already backed up, 0 failed. Deleted 1 from the iPhone.",
     [](DeletionSim& t, const std::string& m) {
         if (m != "[2/2] Copying IMG_0002.JPG (2 bytes)") return;
         fs::remove(t.phone_dcim() / "100APPLE/IMG_0001.JPG");
         t.remember();
     },
     false, std::nullopt},

    // Names the channel's lines cannot carry exactly stay; the careless library
    // would have taken " IMG_0002" for IMG_0002, never copied.
    {"NamesTheNamesFileCannotCarryStay",
     {{"100APPLE/ IMG_0002.JPG", "lead"},
      {"100APPLE/IMG_0002 .JPG", "trail"},
      {"100APPLE/IMG\t0002.JPG", "tab"},
      {"100APPLE/IMG\r0002.JPG", "cr"},
      {"100APPLE/IMG_0002.JPG", "never copied"},
      {"100APPLE/IMG_0003.JPG", "fine"}},
     {{"fail_read", {"/DCIM/100APPLE/IMG_0002.JPG"}}},
     nullptr,
     "library",
     {"100APPLE/ IMG_0002.JPG", "100APPLE/IMG_0002 .JPG", "100APPLE/IMG\t0002.JPG", "100APPLE/IMG\r0002.JPG",
      "100APPLE/IMG_0002.JPG"},
     "img_0003",
     {"    Keeping /DCIM/100APPLE/ IMG_0002.JPG on the iPhone - its name has blanks at an end or control "
      "characters, which the photo library cannot be told exactly."},
     "Photos done: 5 copied, 0 already backed up, 1 failed. Deleted 1 from the iPhone (4 kept).",
     nullptr, false, std::nullopt},

    // What the channel says is checked on the phone.
    {"GoneAnswersWithoutADeletionAreNotBelieved",
     {{"100APPLE/IMG_0001.JPG", "A"}, {"100APPLE/IMG_0002.JPG", "B"}},
     {},
     nullptr,
     "liar",
     {"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0002.JPG"},
     "img_0001\r\nimg_0002",
     {"    iPhone kept img_0001 although the photo library said it was deleted."},
     "Deleted 0 from the iPhone (2 kept).",
     nullptr, false, std::nullopt},
    {"AnItemDeletedFromOneAlbumOnlyIsReportedAsSuch",
     {{"100APPLE/IMG_0001.JPG", "old"}, {"110APPLE/IMG_0001.JPG", "new"}, {"110APPLE/IMG_0002.JPG", "BB"}},
     {},
     nullptr,
     "one-album",
     {"100APPLE/IMG_0001.JPG"},
     "img_0001\r\nimg_0002",
     {"    iPhone deleted only part of img_0001 - 1 file still there (100APPLE/IMG_0001.JPG)."},
     "Deleted 1 from the iPhone (1 kept).",
     nullptr, false, std::nullopt},
    {"NamesThatDifferOnlyInNonAsciiCaseAreOneItem",
     {{"100APPLE/\xC3\x89T\xC3\x89.JPG", "still"}, {"100APPLE/\xC3\xA9t\xC3\xA9.MOV", "video"}},
     {},
     nullptr,
     "library",
     {},
     "\xC3\xA9t\xC3\xA9",
     {},
     "Photos done: 2 copied, 0 already backed up, 0 failed. Deleted 1 from the iPhone.",
     nullptr, false, std::nullopt},

    // A channel that hangs, fails or crashes: its unanswered items stay, and say why.
    {"StopEndsAHangingChannelAndRemovesNothingMore",
     {{"100APPLE/IMG_0001.JPG", "A"}, {"100APPLE/IMG_0002.JPG", "B"}},
     {},
     nullptr,
     "hang",
     {"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0002.JPG"},
     "img_0001\r\nimg_0002",
     {"    Stopped - keeping 2 items on the iPhone."},
     "Deleted 0 from the iPhone (2 kept).",
     nullptr, true, std::nullopt},
    {"AChannelThatCrashesKeepsWhatItDidNotAnswer",
     {{"100APPLE/IMG_0001.JPG", "A"}, {"100APPLE/IMG_0002.JPG", "B"}, {"100APPLE/IMG_0003.JPG", "C"}},
     {},
     nullptr,
     "crash",
     {"100APPLE/IMG_0002.JPG", "100APPLE/IMG_0003.JPG"},
     "img_0001\r\nimg_0002\r\nimg_0003",
     {"    The deletion helper crashed (signal 11) - keeping 2 items on the iPhone."},
     "Deleted 1 from the iPhone (2 kept).",
     nullptr, false, std::nullopt},
    {"AChannelThatFailsKeepsEverything",
     {{"100APPLE/IMG_0001.JPG", "A"}},
     {},
     nullptr,
     "exit3",
     {"100APPLE/IMG_0001.JPG"},
     "img_0001",
     {"    The deletion helper ended with exit status 3 - keeping 1 item on the iPhone."},
     "Deleted 0 from the iPhone (1 kept).",
     nullptr, false, std::nullopt},
    {"NoPhotoLibraryKeepsEverythingAndSaysWhy",
     {{"100APPLE/IMG_0001.JPG", "A"}},
     {},
     nullptr,
     "nodevice",
     {"100APPLE/IMG_0001.JPG"},
     "img_0001",
     {"PTP delete unavailable (no-device)",
      "    The iPhone's photo library could not be reached (no-device) - keeping 1 item on the iPhone."},
     "Deleted 0 from the iPhone (1 kept).",
     nullptr, false, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Phone, DeletionSimCases, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

TEST_F(DeletionSim, ACopyDamagedAfterItsRecordIsNamedKeptAndCopiedAgain) {
    write_file(dcim / "100APPLE/IMG_0001.JPG", "AAAA");
    start(nlohmann::json::object());
    install_channel("library");
    run(false);
    ContentHash expected;
    expected.update("AAAA", 4);
    auto item = manifest_file_items()["/DCIM/100APPLE/IMG_0001.JPG"];
    EXPECT_EQ(item["xxh128"], expected.hex());
    EXPECT_TRUE(item.contains("phone_mtime_ns")) << item.dump();
    fs::path copy = device_dir() / "IMG_0001.JPG";
    write_file(copy, "AAAX");
    clear();
    run(true);
    const std::string warning = "    Keeping /DCIM/100APPLE/IMG_0001.JPG on the iPhone - its copy " + copy.string() +
                                " does not match what was copied from the iPhone - it will be copied again next time.";
    EXPECT_EQ(kind_of(warning), "warn") << all_lines();
    EXPECT_EQ(left_on_phone(), std::set<std::string>{"100APPLE/IMG_0001.JPG"});
    // The record of the damaged copy is gone: the next run copies the photo again,
    // beside the damaged file, which it never replaces.
    clear();
    run(false);
    EXPECT_TRUE(has_line_containing("Photos done: 1 copied, 0 already backed up")) << all_lines();
    EXPECT_EQ(read_file(copy), "AAAX");
    EXPECT_EQ(read_file(device_dir() / "IMG_0001 (100APPLE).JPG"), "AAAA");
}

}  // namespace
}  // namespace velmora::backend
