// Backup runs started through Api against the simulated iPhone: the whole road from
// start_backup to the files, the settings file and every ending's toast and log line.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "platform/files.h"
#include "tests/webapp/app_fixture.h"
#include "velmora/webapp/backup_run.h"
#include "velmora/webapp/check_runner.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
// The simulated phone and the manifest lookups share this id, so a manifest written by hand under
// it is the one a run opens for that phone.
const std::string UDID = "00008110-000A1";

// Carries a run from a simulated phone to its results: start_phone puts files on the phone and
// passes the checks, a test starts a run through api(), wait_for_end blocks until it is over, and
// the assertions then read STATE, the polled messages and the disk. Runs work on threads of their
// own, so results are read after that wait. TearDown in the base class still waits for the threads
// themselves before the simulator and the folders go.
class BackupRun : public AppTest {
protected:
    // A phone with `files` (name -> size) in 100APPLE, checks run and passed.
    void start_phone(const std::vector<std::pair<std::string, std::size_t>>& files, nlohmann::json faults = {}) {
        // The files must be on disk before the simulator and the checks start. Each is filled with
        // one repeated letter, since the tests look at names and sizes and not at content.
        for (const auto& [name, size] : files) write_file(root / "dcim" / "100APPLE" / name, std::string(size, 'x'));
        auto device = PhoneSim::device(UDID, root / "dcim", "Anna's iPhone");
        // Each entry replaces or adds a key of the device description, for example throughput_mbps
        // or fail_read. The default is a null value, which has no items, so the loop then does
        // nothing.
        for (auto& [key, value] : faults.items()) device[key] = value;
        sim.emplace(nlohmann::json{{"devices", {device}}});
        // The checks run on this thread, so "ready" is final when the next line reads it. A failed
        // assertion here only leaves this helper; the test itself carries on and then fails at its
        // own start_backup assertion.
        run_checks();
        ASSERT_TRUE(state("ready").get<bool>()) << state("checks").dump();
    }

    // Waits for the "running" flag to drop, not for the thread to end. This only works because a
    // successful start has raised the flag before it returns; otherwise the wait could be over
    // before the run began.
    void wait_for_end() { ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(120))); }

    // The last part is the device name given in start_phone, so the two must be changed together.
    fs::path device_folder(const fs::path& dest) { return dest / "Photos" / "Anna's iPhone"; }

    // Mounts a small tmpfs in this test process's own mount namespace (each test
    // runs in a process of its own). False when this machine does not allow it.
    bool mount_small_disk(const fs::path& where, const std::string& size) {
        fs::create_directories(where);
        // One namespace serves every mount of a test. The flag is set only after both calls have
        // worked, so a half-finished setup is not taken for a ready one.
        if (!namespace_ready_) {
            // On Linux this moves only the calling thread, and threads created later inherit its
            // namespace. The disk therefore has to be mounted before the run is started, or the
            // run's thread would not see it.
            if (unshare(CLONE_NEWNS) != 0) return false;
            // A new namespace may still share mount events with the one it was copied from. Making
            // the whole tree private keeps the tmpfs from appearing on the rest of the machine.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
            namespace_ready_ = true;
        }
        return mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }

    // Answers the page-side folder dialog that browse_dest opens.
    void answer_folder_dialog(const fs::path& folder) {
        // Runs on a helper thread, because the call that opens the dialog holds the test's thread
        // until an answer comes. The wait lets the helper be started before the dialog exists.
        ASSERT_TRUE(wait_until([] { return !state("folder_dialog").is_null(); }, std::chrono::seconds(10)));
        ASSERT_TRUE(api().folder_dialog_answer(folder.string()));
    }

    // Empty until start_phone fills it. As a member of the derived class it is destroyed before
    // the base's Api and temporary folder, so the folder it serves outlives it.
    std::optional<PhoneSim> sim;
    bool namespace_ready_ = false;
};

TEST_F(BackupRun, APhotoRunCopiesEverythingAndRecordsTheLastBackup) {
    // The HEIC and the MOV share the name IMG_0002, so this also shows that two files differing
    // only in extension are both kept.
    start_phone({{"IMG_0001.JPG", 3000}, {"IMG_0002.HEIC", 5000}, {"IMG_0002.MOV", 7000}});
    ASSERT_TRUE(api().start_backup("photos", ""));
    wait_for_end();

    // This is a reference to the fixture's own collector, so a later poll() in the same test adds
    // to it instead of starting afresh.
    auto& seen = poll();
    EXPECT_TRUE(seen.has_log("phase", "Photo backup"));
    EXPECT_TRUE(seen.has_log("done", "Backup complete!"));
    EXPECT_TRUE(seen.has_toast("success", "Backup complete!"));
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0002.MOV"})
        EXPECT_TRUE(fs::is_regular_file(device_folder(root / "dest") / name)) << name;

    EXPECT_EQ(state("pct").get<double>(), 100.0);
    EXPECT_TRUE(state("mode").is_null());
    Json last = state("last_backup");
    // regex_match must cover the whole text, so "May 18, 2024 - 10:42 AM" passes, while a day or
    // hour without its leading zero, or anything after AM, does not.
    EXPECT_TRUE(std::regex_match(last["when"].get<std::string>(),
                                 std::regex(R"([A-Z][a-z]{2} \d{2}, \d{4} - \d{2}:\d{2} (AM|PM))")))
        << last.dump();
    // The three files come to 15,000 bytes, far too little to show as a gigabyte figure.
    EXPECT_EQ(last["used_gb"].get<double>(), 0.0);
    // The record must be in the settings file as well as in STATE, or it would be lost at the next
    // start.
    EXPECT_EQ(common::load_settings()["last_backup"], last);

    Json archive = state("archive");
    EXPECT_EQ(archive["items"], 3);
    EXPECT_EQ(archive["volumes"], Json::array({platform::volume_of(root / "dest")}));
}

TEST_F(BackupRun, StartsAreRefusedWhenNotReadyOrAlreadyRunning) {
    EXPECT_FALSE(api().start_backup("photos", ""));  // no check has passed yet
    EXPECT_FALSE(api().usb_test_run(10));
    EXPECT_FALSE(state("running").get<bool>());

    // The slow transfer keeps the first run busy while the two further starts are tried; with a
    // fast copy it might already be over and they would be accepted.
    start_phone({{"IMG_0001.JPG", 4 << 20}}, {{"throughput_mbps", 2}});
    ASSERT_TRUE(api().start_backup("photos", ""));
    EXPECT_FALSE(api().start_backup("both", ""));
    EXPECT_FALSE(api().usb_test_run(3));
    // Stopping saves waiting for the whole slow copy.
    api().stop_backup();
    wait_for_end();
}

TEST_F(BackupRun, ATrialRunCopiesOnlyTheNewestItems) {
    start_phone({{"IMG_0001.JPG", 1000}, {"IMG_0002.JPG", 1000}, {"IMG_0003.JPG", 1000}});
    // The files are written within moments of each other, so their own times would not give a
    // dependable order. One minute apart, IMG_0003 is clearly the newest and the only one a trial
    // of 1 should take.
    auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int i = 1; i <= 3; ++i)
        fs::last_write_time(root / "dcim" / "100APPLE" / ("IMG_000" + std::to_string(i) + ".JPG"),
                            base + std::chrono::minutes(i));
    ASSERT_TRUE(api().usb_test_run(1));
    wait_for_end();
    EXPECT_TRUE(fs::exists(device_folder(root / "dest") / "IMG_0003.JPG"));
    EXPECT_FALSE(fs::exists(device_folder(root / "dest") / "IMG_0001.JPG"));
    EXPECT_TRUE(poll().has_toast("success", "Backup complete!"));
}

TEST_F(BackupRun, AStopEndsTheRunWithItsOwnToastAndLine) {
    start_phone({{"IMG_0001.MOV", 16 << 20}}, {{"throughput_mbps", 4}});
    ASSERT_TRUE(api().start_backup("photos", ""));
    // Waiting for the first bytes puts the stop in the middle of the copy. An earlier stop could
    // end the run before any partial file existed, and the check for leftovers below would prove
    // nothing.
    ASSERT_TRUE(wait_until([] { return state("stats")["bytes"].get<std::int64_t>() > 0; }));
    EXPECT_TRUE(api().stop_backup());
    EXPECT_EQ(state("status"), "Stopping after the current file...");
    wait_for_end();

    auto& seen = poll();
    EXPECT_TRUE(seen.has_toast("warning", "Backup stopped."));
    EXPECT_TRUE(seen.has_log("warn", "Backup stopped by user."));
    EXPECT_FALSE(seen.has_toast("success", "Backup complete!"));
    // The status ends with the stop, and the result says what the stopped run kept.
    EXPECT_EQ(state("status"), "Backup stopped.");
    // The only file was cut short, and a partial copy does not count as saved.
    EXPECT_EQ(state("outcome")["done"], "No new photos or videos");
    // Only a complete run may move the last backup date, both in STATE and in the settings file,
    // so a stopped run leaves no date at all here.
    EXPECT_TRUE(state("last_backup").is_null());
    EXPECT_FALSE(common::load_settings().contains("last_backup"));
    for (const auto& entry : fs::recursive_directory_iterator(root / "dest"))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST_F(BackupRun, ADiskFullRunContinuesOnAnotherDrive) {
    // Five files of 1 MiB cannot fit in 3 MiB, so the run has to hit the end of the disk partway
    // through.
    if (!mount_small_disk(root / "small", "3m")) GTEST_SKIP() << "cannot mount a small tmpfs here";
    start_phone({{"IMG_0001.JPG", 1 << 20}, {"IMG_0002.JPG", 1 << 20}, {"IMG_0003.JPG", 1 << 20},
                 {"IMG_0004.JPG", 1 << 20}, {"IMG_0005.JPG", 1 << 20}});
    // This has to follow start_phone, whose checks would otherwise look at the small disk.
    set_dest(root / "small");  // the checks passed on the large destination
    ASSERT_TRUE(api().start_backup("photos", ""));
    wait_for_end();

    Json full = state("disk_full");
    ASSERT_TRUE(full.is_object()) << poll().log.back().second;
    EXPECT_EQ(full["dest"], device_folder(root / "small").string());
    // How many files fit depends on what else the run writes there, so the test takes the number
    // from the record and only demands at least one and fewer than five.
    std::int64_t copied = full["copied"].get<std::int64_t>();
    EXPECT_GE(copied, 1);
    EXPECT_LT(copied, 5);
    auto& seen = poll();
    EXPECT_TRUE(seen.has_toast("warning", "Backup disk is full - " + std::to_string(copied) +
                                              " files saved. Pick another drive to continue."));
    EXPECT_TRUE(std::any_of(seen.log.begin(), seen.log.end(), [](const auto& line) {
        return line.first == "warn" && line.second.rfind("DISK FULL on ", 0) == 0;
    }));

    // The same drive is refused and the record stays.
    std::thread same([&] { answer_folder_dialog(root / "small" / "elsewhere"); });
    EXPECT_FALSE(api().continue_on_new_disk("photos"));
    same.join();
    EXPECT_TRUE(poll().has_toast("warning", "That's the same drive that filled up - pick another one."));
    EXPECT_TRUE(state("disk_full").is_object());

    // Another drive: the record clears and a run finishes what is left.
    std::thread other([&] { answer_folder_dialog(root / "big"); });
    EXPECT_TRUE(api().continue_on_new_disk("photos"));
    other.join();
    EXPECT_TRUE(state("disk_full").is_null());
    wait_for_end();
    // A check run can outlast the backup, so it is given time to finish before the messages and
    // STATE are read.
    wait_until([] { return !state("checks_running").get<bool>(); });
    EXPECT_TRUE(poll().has_toast("success", "Backup complete!"));

    int on_small = 0, on_big = 0;
    for (int i = 1; i <= 5; ++i) {
        std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        on_small += fs::exists(device_folder(root / "small") / name);
        on_big += fs::exists(device_folder(root / "big") / name);
    }
    // The manifest remembers what the first drive took. If 2 files fitted there, the second run
    // must copy exactly the other 3; a total above 5 would mean a file was copied twice.
    EXPECT_EQ(on_small, copied);
    EXPECT_EQ(on_small + on_big, 5);  // nothing copied twice
    EXPECT_EQ(state("archive")["items"], 5);
    EXPECT_EQ(common::load_settings()["dest"], (root / "big").string());
    // History is newest first: entry 0 is the run on the second drive and entry 1 the one that
    // filled the first. The refused pick started no run, so there are exactly two.
    Json runs = api().backup_history();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1]["outcome"], "disk_full");
    EXPECT_EQ(runs[1]["items"], copied);
    EXPECT_EQ(runs[0]["items"], 5 - copied);
}

// The full drive is unmounted before the user picks the next place: its old path
// now leads to the system disk, which holds the home folder and is another drive.
TEST_F(BackupRun, AfterTheFullDriveIsUnmountedAFolderOnTheSystemDiskIsAccepted) {
    // Three files of 1 MiB are more than this disk holds, which brings about the full-disk record
    // the rest of the test needs.
    if (!mount_small_disk(root / "small", "2m")) GTEST_SKIP() << "cannot mount a small tmpfs here";
    start_phone({{"IMG_0001.JPG", 1 << 20}, {"IMG_0002.JPG", 1 << 20}, {"IMG_0003.JPG", 1 << 20}});
    set_dest(root / "small");
    ASSERT_TRUE(api().start_backup("photos", ""));
    wait_for_end();
    ASSERT_TRUE(state("disk_full").is_object()) << poll().log.back().second;

    // A lazy unmount takes the path away at once, even if something still holds the disk open.
    ASSERT_EQ(umount2((root / "small").c_str(), MNT_DETACH), 0);
    fs::create_directories(root / "home");
    // Makes sure the trap is set: looked up now, the old destination and the new folder are on one
    // volume. Comparing their present volumes would wrongly refuse the pick.
    ASSERT_EQ(platform::volume_of(root / "home"), platform::volume_of(root / "small"));  // one disk now
    std::thread pick([&] { answer_folder_dialog(root / "home"); });
    EXPECT_TRUE(api().continue_on_new_disk("photos"));
    pick.join();
    EXPECT_FALSE(poll().has_toast("warning", "That's the same drive that filled up - pick another one."));
    wait_for_end();
    EXPECT_TRUE(poll().has_toast("success", "Backup complete!"));
}

// A destination whose drive is unplugged (its mount folder gone with it) is never
// made again on the system disk: the run fails naming it and makes nothing. With the
// folder above it there, only the destination's own folder is made.
TEST_F(BackupRun, ARunMakesOnlyTheDestinationsOwnFolder) {
    // The checks pass once, on the fixture's destination, and readiness stays when the destination
    // changes. Both starts are therefore accepted, and the unplugged case fails inside the run.
    // That case saves nothing, so the photo is still new for the second one.
    start_phone({{"IMG_0001.JPG", 1000}});
    struct Case {
        fs::path dest;
        bool saved;
    } cases[] = {
        {root / "unplugged" / "Velmora Backups", false},
        {root / "Velmora Backups", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        set_dest(c.dest);
        ASSERT_TRUE(api().start_backup("photos", ""));
        wait_for_end();
        Json outcome = state("outcome");
        if (c.saved) {
            EXPECT_EQ(outcome["kind"], "success");
            EXPECT_TRUE(fs::is_regular_file(device_folder(c.dest) / "IMG_0001.JPG"));
            continue;
        }
        EXPECT_EQ(outcome["kind"], "failed");
        EXPECT_EQ(outcome["why"], "The destination drive is not connected: " + c.dest.string() +
                                      ". Plug it in, or choose another destination folder.");
        // Looks at the folder above the destination, since creating the full path would have
        // brought that back too.
        EXPECT_FALSE(fs::exists(c.dest.parent_path()));
    }
    EXPECT_FALSE(fs::exists(root / "unplugged"));
}

// Items recorded on another drive (not plugged in now) count as backed up: the result
// says how many, and "Copy them here too" copies them into this destination too,
// while the manifest keeps the copies on both drives.
TEST_F(BackupRun, CopyThemHereTooMakesASecondCopyAndKeepsBoth) {
    start_phone({{"IMG_0001.JPG", 1000}, {"IMG_0002.JPG", 2000}});
    // Used both as the volume name and as the start of each recorded path, hence the slash at the
    // end.
    const std::string other = "/media/velmora-unplugged-drive/";
    {
        // As an earlier run on that drive left it.
        Json items = Json::object();
        // Entries are keyed by the path on the phone, and the sizes equal those of the files just
        // made, so the run can match them to what it finds there.
        for (const auto& [name, size] : {std::pair<std::string, int>{"IMG_0001.JPG", 1000}, {"IMG_0002.JPG", 2000}})
            items["/DCIM/100APPLE/" + name] = {{"size", size},
                                              {"dest", other + "Velmora Backups/Photos/Anna's iPhone/" + name},
                                              {"volume", other},
                                              {"when", "2024-05-18T10:42:00"}};
        write_file(manifest::manifest_path(UDID),
                   Json{{"udid", UDID}, {"updated", "2024-05-18T10:42:00"}, {"items", items}}.dump(1));
        // The checks have already run for this phone, so a manifest read earlier may be in memory.
        // Dropping the stores makes the run read the file written here.
        webapp::set_manifest_stores(nullptr);
    }
    EXPECT_FALSE(api().copy_here_too());  // no result offers it yet

    ASSERT_TRUE(api().start_backup("photos", ""));
    wait_for_end();
    EXPECT_EQ(state("outcome")["kind"], "success");
    // Both photos count as backed up although their drive is absent, so this first run copies
    // neither.
    EXPECT_EQ(state("outcome")["elsewhere"], 2);
    EXPECT_TRUE(poll().has_log("info", "2 items already backed up are on other drives, not in " +
                                           device_folder(root / "dest").string() + "."));
    EXPECT_FALSE(fs::exists(device_folder(root / "dest") / "IMG_0001.JPG"));

    ASSERT_TRUE(api().copy_here_too());
    wait_for_end();
    Json outcome = state("outcome");
    EXPECT_EQ(outcome["kind"], "success");
    EXPECT_EQ(outcome["elsewhere"], 0);
    // 1000 + 2000 = 3000 bytes, and 3000 / 1024 = 2.93, shown as 2.9 KB.
    EXPECT_EQ(outcome["done"], "2 new photos and videos, 2.9 KB");
    EXPECT_TRUE(poll().has_log("info", "Copying here too what is backed up only on other drives."));
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
        SCOPED_TRACE(name);
        const fs::path here = device_folder(root / "dest") / name;
        EXPECT_TRUE(fs::is_regular_file(here));
        // Both copies, in memory and in the file written whole at the run's end.
        const auto entry = webapp::manifest_stores()->open(UDID)->find(std::string("/DCIM/100APPLE/") + name);
        ASSERT_TRUE(entry);
        // The new copy becomes the main entry and the earlier one moves to the list of copies;
        // replacing it outright would lose track of the other drive.
        EXPECT_EQ(entry->dest, here.string());
        ASSERT_EQ(entry->copies.size(), 1u);
        EXPECT_EQ(entry->copies[0].dest, other + "Velmora Backups/Photos/Anna's iPhone/" + name);
        EXPECT_EQ(entry->copies[0].volume, other);
        Json on_disk = Json::parse(read_file(manifest::manifest_path(UDID)))["items"][std::string("/DCIM/100APPLE/") + name];
        EXPECT_EQ(on_disk["dest"], here.string());
        EXPECT_EQ(on_disk["copies"][0]["dest"], entry->copies[0].dest);
    }
    Json volumes = state("archive")["volumes"];
    EXPECT_EQ(volumes.size(), 2u) << volumes.dump();
    EXPECT_FALSE(api().copy_here_too());  // nothing is only elsewhere now
}

TEST_F(BackupRun, AStoredFalseTextNeverTurnsOnADestructiveOption) {
    // The values are texts, not booleans. Code that took a non-empty text for true would turn on
    // deletion from the phone.
    common::save_settings({{"options", {{"delete_after", "false"}, {"icloud_engine", "no"}}}});
    // Building STATE again makes it read the settings just saved, but also discards the
    // destination from SetUp, so that is set once more.
    webapp::init_state();
    set_dest(root / "dest");
    start_phone({{"IMG_0001.JPG", 3000}});
    EXPECT_EQ(state("options")["delete_after"], false);
    ASSERT_TRUE(api().start_backup("photos", ""));
    wait_for_end();
    EXPECT_TRUE(poll().has_toast("success", "Backup complete!"));
    // The simulator serves this folder as the phone's storage, so a deletion on the phone would
    // show here.
    EXPECT_TRUE(fs::exists(root / "dcim" / "100APPLE" / "IMG_0001.JPG"));  // still on the phone
}

TEST_F(BackupRun, ARunWithFailedItemsIsNotACompleteBackup) {
    // One of the three files can be read, which separates an incomplete run from one that saved
    // nothing.
    start_phone({{"IMG_0001.JPG", 3000}, {"IMG_0002.JPG", 3000}, {"IMG_0003.JPG", 3000}},
                {{"fail_read", {"/DCIM/100APPLE/IMG_0002.JPG", "/DCIM/100APPLE/IMG_0003.JPG"}}});
    ASSERT_TRUE(api().start_backup("photos", ""));
    wait_for_end();
    const std::string text = "Backup finished, but 2 items were not saved - see the activity log.";
    auto& seen = poll();
    EXPECT_TRUE(seen.has_toast("warning", text));
    EXPECT_TRUE(seen.has_log("warn", text));
    EXPECT_TRUE(seen.has_log("done", "Photos done: 1 copied, 0 already backed up, 2 failed."));
    EXPECT_FALSE(seen.has_toast("success", "Backup complete!"));
    EXPECT_TRUE(state("last_backup").is_null());
    EXPECT_FALSE(common::load_settings().contains("last_backup"));
    Json outcome = state("outcome");
    EXPECT_EQ(outcome["kind"], "incomplete");
    EXPECT_EQ(outcome["text"], text);
    EXPECT_EQ(outcome["done"], "1 new photo or video, 2.9 KB");
    EXPECT_EQ(outcome["folder"], device_folder(root / "dest").string());
    EXPECT_EQ(outcome["failed"], 2);
    // The size is asserted first because the lines below index into the list.
    ASSERT_EQ(outcome["problems"].size(), 2u) << outcome.dump();
    // With position 0, rfind can match only at the very start, so this checks that the problem
    // text begins with the file's name.
    EXPECT_EQ(outcome["problems"][0].get<std::string>().rfind("IMG_0002.JPG: ", 0), 0u) << outcome.dump();
    EXPECT_EQ(outcome["problems"][1].get<std::string>().rfind("IMG_0003.JPG: ", 0), 0u) << outcome.dump();
    EXPECT_TRUE(outcome["trial"].is_null());
    EXPECT_EQ(state("archive")["items"], 1);
    EXPECT_EQ(state("archive")["bytes"], 3000);
    Json newest = api().backup_history().at(0);
    EXPECT_EQ(newest["outcome"], "incomplete");
    EXPECT_EQ(newest["items"], 1);
    EXPECT_EQ(newest["bytes"], 3000);
}

TEST_F(BackupRun, TheOutcomeStaysUntilTheNextRunStarts) {
    start_phone({{"IMG_0001.MOV", 16 << 20}}, {{"throughput_mbps", 4}});
    ASSERT_TRUE(api().start_backup("photos", ""));
    ASSERT_TRUE(wait_until([] { return state("stats")["bytes"].get<std::int64_t>() > 0; }));
    api().stop_backup();
    wait_for_end();
    EXPECT_EQ(state("outcome")["kind"], "stopped");
    EXPECT_EQ(state("outcome")["text"], "Backup stopped.");
    EXPECT_EQ(state("outcome")["done"], "No new photos or videos");  // stopped inside its only file
    EXPECT_EQ(api().backup_history().at(0)["outcome"], "stopped");
    EXPECT_EQ(api().backup_history().at(0)["items"], 0);
    // Checks write to STATE as well, and the page polls all the time; neither may wipe the result
    // the user is still reading.
    run_checks();  // checks and polls change nothing of it
    poll();
    EXPECT_EQ(state("outcome")["kind"], "stopped");

    ASSERT_TRUE(api().start_backup("photos", ""));
    // The old result has to be gone by the time the start returns, and the slow copy gives this
    // line time to look before the new result arrives.
    EXPECT_TRUE(state("outcome").is_null());  // the new run starts clean
    wait_for_end();
    EXPECT_EQ(state("outcome")["kind"], "success");
    EXPECT_EQ(state("outcome")["text"], "Backup complete!");
    // The stopped run kept nothing, so the whole file is copied again: 16 << 20 bytes is exactly
    // 16.0 MB at 1024 per step.
    EXPECT_EQ(state("outcome")["done"], "1 new photo or video, 16.0 MB");
}

// Every ending adds exactly one run to the history, a run without a phone too, and a
// restarted application reads them back newest first.
TEST_F(BackupRun, EveryRunEndIsInTheHistoryAfterARestart) {
    start_phone({{"IMG_0001.JPG", 1000}, {"IMG_0002.JPG", 2000}, {"IMG_0003.JPG", 3000}});
    auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int i = 1; i <= 3; ++i)
        fs::last_write_time(root / "dcim" / "100APPLE" / ("IMG_000" + std::to_string(i) + ".JPG"),
                            base + std::chrono::minutes(i));

    // The trial takes only IMG_0003, 3000 bytes. The full run then copies the other two, 1000 +
    // 2000 bytes, and the one after that finds nothing new.
    ASSERT_TRUE(api().usb_test_run(1));
    EXPECT_EQ(state("trial"), 1);
    wait_for_end();
    EXPECT_TRUE(state("trial").is_null());
    EXPECT_EQ(state("outcome")["trial"], 1);
    EXPECT_TRUE(poll().has_log("info", "Trial run: only the 1 newest photo or video - a full backup copies the rest."));
    ASSERT_TRUE(api().start_backup("photos", ""));
    wait_for_end();
    ASSERT_TRUE(api().start_backup("photos", ""));
    wait_for_end();
    {
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["device"] = nullptr;  // the phone went away
    }
    // With the device gone, the normal start could be refused before any run existed. Skipping the
    // readiness check lets the run begin and fail, which is the ending that must reach the
    // history.
    ASSERT_TRUE(webapp::start_run("messages", "", 0, /*need_ready=*/false));
    wait_for_end();

    // Stands in for a restart: paths are resolved, STATE is built and Api is made again, so the
    // runs below have to come from what was saved.
    common::resolve_paths();
    webapp::init_state();
    app.emplace();
    Json runs = api().backup_history();
    // Stops the test on a wrong count, because the loop uses the same index for the four expected
    // rows.
    ASSERT_EQ(runs.size(), 4u) << runs.dump(1);
    struct Expected {
        const char* mode;
        std::int64_t trial;
        Json items, bytes;
        const char *outcome, *text, *done, *phone;
    };
    // Newest first, the reverse of the order above. The run without a phone has null for items and
    // bytes, which is not the same as the 0 of a run that found nothing new.
    const Expected expected[] = {
        {"messages", 0, nullptr, nullptr, "failed",
         "Backup failed: Message backup needs the iPhone connected over USB.", "", ""},
        {"photos", 0, 0, 0, "success", "Backup complete!", "No new photos or videos", "Anna's iPhone"},
        {"photos", 0, 2, 3000, "success", "Backup complete!", "2 new photos and videos, 2.9 KB", "Anna's iPhone"},
        {"photos", 1, 1, 3000, "success", "Backup complete!", "1 new photo or video, 2.9 KB", "Anna's iPhone"},
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        const auto& want = expected[i];
        SCOPED_TRACE(run.dump());
        EXPECT_EQ(run["mode"], want.mode);
        EXPECT_EQ(run["trial"], want.trial);
        EXPECT_EQ(run["items"], want.items);
        EXPECT_EQ(run["bytes"], want.bytes);
        EXPECT_EQ(run["outcome"], want.outcome);
        EXPECT_EQ(run["text"], want.text);
        EXPECT_EQ(run["done"], want.done);
        EXPECT_EQ(run["phone"], want.phone);
        EXPECT_EQ(run["engine"], "usb");
        EXPECT_GE(run["duration"].get<std::int64_t>(), 0);
        EXPECT_TRUE(std::regex_match(run["when"].get<std::string>(),
                                     std::regex(R"([A-Z][a-z]{2} \d{2}, \d{4} - \d{2}:\d{2} (AM|PM))")));
    }
}

TEST_F(BackupRun, TrialCountsBelowOneAreRefusedAndHugeOnesCapped) {
    start_phone({{"IMG_0001.JPG", 1000}, {"IMG_0002.JPG", 1000}, {"IMG_0003.JPG", 1000}});
    // The large values are chosen to go wrong if narrowed: cut to 32 bits, -4294967295 becomes 1
    // and would start a trial, and 18446744073709551615 read as a signed 64-bit number is -1 and
    // would be refused. 1e300 fits no integer type, and the text "2" must count as the number 2.
    struct Case { Json count; bool started; int copied; } cases[] = {
        {0, false, 0},
        {-1, false, 0},
        {-4294967295LL, false, 0},
        {-1e300, false, 0},
        {4294967297LL, true, 3},  // 2^32 + 1 is not 1
        {1e300, true, 3},
        {18446744073709551615ULL, true, 3},
        {"2", true, 2},
    };
    for (const auto& c : cases) {
        // Each case starts from nothing: the copies, the manifests in memory and those on disk all
        // go. If a manifest stayed, the next run would count the photos as backed up and copy
        // none.
        fs::remove_all(root / "dest" / "Photos");
        webapp::set_manifest_stores(nullptr);
        fs::remove_all(manifest::manifest_dir());
        // Goes through the general call with JSON arguments, so the conversion of the count is
        // tested too; a direct C++ call would convert the number before the method saw it.
        EXPECT_EQ(api().call("usb_test_run", Json::array({c.count})), Json(c.started)) << c.count.dump();
        if (!c.started) {
            EXPECT_FALSE(state("running").get<bool>()) << c.count.dump();
            continue;
        }
        wait_for_end();
        int copied = 0;
        for (int i = 1; i <= 3; ++i)
            copied += fs::exists(device_folder(root / "dest") / ("IMG_000" + std::to_string(i) + ".JPG"));
        EXPECT_EQ(copied, c.copied) << c.count.dump();
    }
}

TEST_F(BackupRun, AThreadThatCannotStartLeavesNothingRunning) {
    start_phone({{"IMG_0001.JPG", 1000}});
    // In a child, with no process to spare for a new thread (a process limit does not
    // bind root, so the child gives up root first).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after giving up the root user the process may no
        // longer change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        rlimit none{0, 0};
        // Linux counts threads against this limit, so with 0 every attempt to create one fails.
        if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
        bool started = api().start_backup("photos", "");
        bool running = state("running").get<bool>();
        // The comma runs start_checks first and then reads the flag, which must not stay raised
        // when no thread is there to lower it.
        bool checks = (webapp::start_checks(), state("checks_running").get<bool>());
        // _exit skips destructors and the test framework's own ending, so the child does not
        // remove the temporary folder the parent still uses.
        _exit(started || running || checks ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed, for instance from an exception nobody caught, has no exit status to
    // read and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot limit the child's processes here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::testing
