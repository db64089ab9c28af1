// Messages runs started through Api against the simulated iPhone's backup service,
// with the real client library: the device backup (full, then incremental), the
// export it feeds, encrypted phones, stops, unplugs, refusals, a full disk, and the
// bridge methods check_encryption and cache_info.
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/phone_files.h"
#include "tests/webapp/app_fixture.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
// Names the phone's folder below the device backup directory and addresses the phone in the
// simulator's plug and unplug commands, so the two uses have to agree.
const std::string UDID = "00008110-000A1B2C3D4E5F60";
// Also the last part of the export path: a run has to create a folder with exactly this text,
// apostrophe and space included.
const std::string PHONE = "Anna's iPhone";
// Distinctive, so a search of everything the app wrote can find any copy of it.
const std::string PASSWORD = "Velvet-Quokka-4417";

// Reads the bytes unchanged. A file that is missing or cannot be opened gives an empty string, not
// an error, so a check that some text is absent also passes when the file is not there.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every regular file below `root` with its content (empty map for a missing root).
std::map<std::string, std::string> tree(const fs::path& root) {
    // Keys are paths relative to the root with forward slashes, so two snapshots of the same
    // folder can be compared with ==, and a difference means a file was added, lost or changed.
    // Empty folders leave no trace in the map.
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!fs::exists(root, ec)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[e.path().lexically_relative(root).generic_string()] = slurp(e.path());
    return files;
}

// Drives whole Messages runs. A test describes the phone with start_phone, starts a run, and then
// checks three places: the app state, the log lines and toasts that poll gathers in seen, and the
// files on disk. Since seen keeps growing from run to run, a test with several runs empties it in
// between.
class MessagesRun : public AppTest {
protected:
    // A phone holding `messages`, plus any scenario keys; the checks run and passed.
    void start_phone(const std::vector<PhoneMessage>& messages, nlohmann::json keys = {}) {
        // The phone's files have to exist before the simulator is told where they are and before
        // the checks look at the phone.
        write_phone_files(files(), messages);
        fs::create_directories(root / "dcim");
        auto device = PhoneSim::device(UDID, root / "dcim", PHONE);
        // The simulator is given the folder, not a copy of the messages. That lets a test call
        // write_phone_files again later and have the next backup find a changed phone without a
        // restart.
        device["backup_files"] = files().string();
        // Applied after the defaults, so a scenario key can replace one of them. The default
        // argument is a null JSON value, over which this loop makes no turn.
        for (auto& [key, value] : keys.items()) device[key] = value;
        sim.emplace(nlohmann::json{{"devices", {device}}});
        run_checks();
        // An ASSERT in a helper leaves the helper alone, not the test that called it; the failure
        // is recorded and the test goes on.
        ASSERT_TRUE(state("ready").get<bool>()) << state("checks").dump();
    }

    fs::path files() const { return root / "phone-files"; }
    fs::path udid_folder() const { return common::device_backup_dir() / UDID; }
    fs::path export_folder() const { return root / "dest" / "Messages" / PHONE; }

    // Starts a run and waits for its end; returns what the polls saw.
    Seen& run(const std::string& mode, const std::string& password = "") {
        // Both checks are EXPECT so that the poll below still happens. A run that was refused or
        // took too long can then be diagnosed from its log and toasts.
        EXPECT_TRUE(api().start_backup(mode, password));
        EXPECT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(180)));
        return poll();
    }

    bool logged_starting_with(const std::string& prefix) {
        // Searching backwards from position 0 can match at the very start and nowhere else, which
        // makes this a prefix test. The second half of a log pair is its text; the first is the
        // icon.
        return std::any_of(seen.log.begin(), seen.log.end(),
                           [&](const auto& line) { return line.second.rfind(prefix, 0) == 0; });
    }

    std::string failure_toast() {
        // Gives the first error toast, or an empty string if there was none. The tests stream it
        // into their expectations, so a failed check prints why the run failed.
        for (const auto& [type, msg] : seen.toasts)
            if (type == "error") return msg;
        return "";
    }

    // Forgets what earlier polls gathered, not what the app state holds. It has to come between
    // two runs of one test whenever the later checks say that a line must not have been logged.
    void clear_seen() {
        seen.toasts.clear();
        seen.log.clear();
    }

    // Mounts a tmpfs of the given size in a mount namespace of this process's own. It gives false
    // when the system does not permit that, so the caller can skip. Linux applies unshare to the
    // calling thread, and threads and processes started later inherit the namespace, so this has
    // to run before the simulator and the run are started.
    bool mount_small_disk(const fs::path& where, const std::string& size) {
        fs::create_directories(where);
        if (unshare(CLONE_NEWNS) != 0) return false;
        // A new namespace can still share mount events with the one it came from. Making the whole
        // tree private first keeps the small disk from showing up on the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        return mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }

    // Empty until the scenario is known. start_phone fills it, and filling it again ends the
    // former simulator before the new one is built.
    std::optional<PhoneSim> sim;
};

TEST_F(MessagesRun, AFullThenAnIncrementalBackupFeedTheExport) {
    start_phone({{"hello there", ""}, {"look at this", "IMG_0001.JPG"}, {"bye", ""}});
    auto& first = run("messages");
    EXPECT_TRUE(first.has_toast("success", "Backup complete!")) << failure_toast();
    EXPECT_TRUE(first.has_log("phase", "Message backup"));
    EXPECT_TRUE(logged_starting_with("Full device backup starting - keep the iPhone plugged in and unlocked."));
    // regex_match has to cover the entire line, folder included. The folder is therefore escaped
    // first: a backslash goes before each special character, turning "/a.b" into "/a\.b", as a
    // bare dot would accept any character there.
    EXPECT_TRUE(std::any_of(first.log.begin(), first.log.end(), [&](const auto& line) {
        return std::regex_match(line.second, std::regex(R"(Device backup holds \d+ files \(0\.0 GB\) in )" +
                                                        std::regex_replace(common::device_backup_dir().string(),
                                                                           std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                           R"(\$&)")));
    }));
    // The line passes either as the exact text under the done icon or as a prefix with more text
    // after it.
    EXPECT_TRUE(first.has_log("done", "Messages done: 3 messages in 1 conversations exported.") ||
                logged_starting_with("Messages done: 3 messages in 1 conversations exported."));
    EXPECT_EQ(state("messages_index"), (export_folder() / "index.html").string());
    EXPECT_TRUE(fs::is_regular_file(export_folder() / "index.html"));
    EXPECT_TRUE(fs::is_regular_file(udid_folder() / "Manifest.db"));
    EXPECT_TRUE(fs::is_regular_file(udid_folder() / "Info.plist"));
    EXPECT_EQ(state("pct").get<double>(), 100.0);
    EXPECT_EQ(state("stats")["phase"], "messages");
    EXPECT_EQ(state("outcome")["done"], "3 messages in 1 conversation, 1 attachment");
    EXPECT_EQ(state("outcome")["folder"], export_folder().string());

    // A new message on the phone: the next backup is incremental and the export shows it.
    write_phone_files(files(), {{"hello there", ""}, {"look at this", "IMG_0001.JPG"}, {"bye", ""},
                                {"one more thing", ""}});
    // Without this the first run's "Full device backup starting" line would still be in seen, and
    // the check below that no such line came would fail.
    clear_seen();
    auto& second = run("messages");
    EXPECT_TRUE(second.has_toast("success", "Backup complete!")) << failure_toast();
    EXPECT_TRUE(logged_starting_with("Incremental device backup starting"));
    EXPECT_FALSE(logged_starting_with("Full device backup starting"));
    EXPECT_TRUE(logged_starting_with("Messages done: 4 messages in 1 conversations exported."));
    EXPECT_NE(slurp(export_folder() / "messages.csv").find("one more thing"), std::string::npos);
    // The host keeps no temporary or undo files once a backup is done.
    for (const auto& [path, content] : tree(common::device_backup_dir()))
        EXPECT_EQ(path.find("velmora"), std::string::npos) << path;
}

TEST_F(MessagesRun, AWrongPasswordIsAskedAgainAndNoPasswordIsKeptAnywhere) {
    start_phone({{"secret hello", ""}, {"secret photo", "IMG_0002.JPG"}},
                {{"will_encrypt", true}, {"backup_password", PASSWORD}, {"backup_password_rounds", 1000}});
    EXPECT_TRUE(api().check_encryption());
    EXPECT_FALSE(api().backup_password(PASSWORD)) << "no run waits for one";
    // The same sentence is expected twice: as the status line while the run waits, and as a
    // warning in the log afterwards.
    const std::string asked = "The backup password is not right - enter it again to go on, or press Stop.";
    auto waits_for_password = [] {
        return wait_until([] { return state("need_password") == true; }, std::chrono::seconds(120));
    };

    // Wrong, wrong again, right: the run waits each time and then goes on with the
    // backup the phone made, so nothing has to be backed up twice.
    ASSERT_TRUE(api().start_backup("messages", "wrong password"));
    // The run was started with a wrong password, so it is already waiting on the first turn.
    // "still wrong" makes it ask a second time, and PASSWORD lets it go on. Hence two waits for
    // three passwords.
    for (const char* again : {"still wrong", PASSWORD.c_str()}) {
        SCOPED_TRACE(again);
        ASSERT_TRUE(waits_for_password());
        EXPECT_EQ(state("status"), asked);
        EXPECT_TRUE(state("running").get<bool>());
        // The refused empty answer must leave the run waiting, or the real answer on the next line
        // would not be accepted.
        EXPECT_FALSE(api().backup_password("")) << "an empty answer is no answer";
        EXPECT_TRUE(api().backup_password(again));
    }
    ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(180)));
    EXPECT_EQ(state("need_password"), false);
    poll();
    EXPECT_TRUE(seen.has_toast("success", "Backup complete!")) << failure_toast();
    EXPECT_TRUE(seen.has_log("warn", asked));
    EXPECT_EQ(state("messages_index"), (export_folder() / "index.html").string());
    // Readable message text in the export shows that the last password really opened the backup,
    // beyond the run merely reporting success.
    EXPECT_NE(slurp(export_folder() / "messages.csv").find("secret hello"), std::string::npos);
    // Kept encrypted as the phone made it.
    EXPECT_EQ(slurp(udid_folder() / "Manifest.db").rfind("SQLite format 3", 0), std::string::npos);
    // Taken after the good run, as the reference for the stopped run below: names and contents
    // must come out identical.
    auto kept = tree(udid_folder());
    kept.erase("Info.plist");  // rewritten by every backup before the phone starts

    // Stop ends the wait: the run ends as stopped and the earlier backup stays as it was.
    clear_seen();
    ASSERT_TRUE(api().start_backup("messages", "wrong password"));
    ASSERT_TRUE(waits_for_password());
    api().stop_backup();
    ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(60)));
    poll();
    EXPECT_TRUE(seen.has_toast("warning", "Backup stopped.")) << failure_toast();
    EXPECT_EQ(state("need_password"), false);
    auto after = tree(udid_folder());
    after.erase("Info.plist");
    EXPECT_EQ(after, kept);
    // Even the right password is refused here, because the stopped run no longer waits for one.
    EXPECT_FALSE(api().backup_password(PASSWORD));

    // Not in the poll snapshot, the log, the settings or any file of the data folder.
    EXPECT_EQ(api().poll(0).dump().find(PASSWORD), std::string::npos);
    // Looks through whole file contents, so a plain copy inside a log, a settings file or a
    // database is found, and the path in the message names the file holding it.
    for (const auto& [path, content] : tree(common::appdata_dir()))
        EXPECT_EQ(content.find(PASSWORD), std::string::npos) << path;
    for (const auto& [path, content] : tree(root / "dest"))
        EXPECT_EQ(content.find(PASSWORD), std::string::npos) << path;
}

TEST_F(MessagesRun, AStopDuringTheBackupEndsTheRunWithoutAnExport) {
    // 12 MiB at 4 MB/s keeps the phone sending for about 3 seconds, which leaves time for the stop
    // to arrive in the middle of the backup.
    start_phone({{"big one", "VIDEO.MOV", 12 << 20}}, {{"throughput_mbps", 4}});
    ASSERT_TRUE(api().start_backup("messages", ""));
    // Matches from the lower-case "device" on, so the wording for a full and for an incremental
    // backup both count.
    ASSERT_TRUE(wait_until([] { return state("status").get<std::string>().find("device backup starting") !=
                                       std::string::npos; }));
    EXPECT_TRUE(api().stop_backup());
    ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(180)));
    auto& seen = poll();
    EXPECT_TRUE(seen.has_toast("warning", "Backup stopped."));
    EXPECT_TRUE(seen.has_log("warn", "Backup stopped by user."));
    EXPECT_TRUE(logged_starting_with("Device backup holds "));
    // This line would mean the run had gone on from the device backup to the export, which a stop
    // has to prevent.
    EXPECT_FALSE(logged_starting_with("Backup finished. Reading the messages database..."));
    EXPECT_TRUE(state("messages_index").is_null());
    EXPECT_FALSE(fs::exists(export_folder()));
    // The device backup was ended where it stood and put back as it was before (here:
    // nothing), without an undo folder left behind.
    EXPECT_FALSE(fs::exists(udid_folder() / "Manifest.db"));
    // The suffix is added to the path's text, not joined with a slash, since the undo folder would
    // lie beside the phone's folder and not inside it.
    EXPECT_FALSE(fs::exists(udid_folder().string() + ".velmora-undo"));
}

TEST_F(MessagesRun, BothModeRunsNoMessagesPhaseAfterAStoppedPhotoPhase) {
    // 16 MiB at 4 MB/s gives a copy of about 4 seconds, so the stop below falls into the photo
    // phase.
    write_file(root / "dcim" / "100APPLE" / "IMG_0001.MOV", std::string(16 << 20, 'v'));
    start_phone({{"hi", ""}}, {{"throughput_mbps", 4}});
    ASSERT_TRUE(api().start_backup("both", ""));
    // The first counted byte proves that photo copying is under way. Stopping earlier could end
    // the run before the phase this test is about.
    ASSERT_TRUE(wait_until([] { return state("stats")["bytes"].get<std::int64_t>() > 0; }));
    EXPECT_TRUE(api().stop_backup());
    ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(180)));
    auto& seen = poll();
    EXPECT_TRUE(seen.has_toast("warning", "Backup stopped."));
    EXPECT_TRUE(seen.has_log("phase", "Photo backup"));
    EXPECT_FALSE(seen.has_log("phase", "Message backup"));
    EXPECT_FALSE(fs::exists(udid_folder()));
}

TEST_F(MessagesRun, AFailedBackupLeavesTheEarlierOneUsable) {
    start_phone({{"first", ""}, {"second", "IMG_0003.JPG", 4 << 20}}, {{"throughput_mbps", 4}});
    auto& first = run("messages");
    ASSERT_TRUE(first.has_toast("success", "Backup complete!")) << failure_toast();
    // Snapshot of the good backup. After the unplugged run the folder has to match it again, with
    // no new, missing or half-written file.
    auto before = tree(udid_folder());
    before.erase("Info.plist");  // rewritten by every backup before the phone starts

    // The phone changes and is unplugged in the middle of the next backup.
    write_phone_files(files(), {{"first", ""}, {"second", "IMG_0003.JPG", 4 << 20}, {"third", "IMG_0004.JPG", 8 << 20}});
    clear_seen();
    ASSERT_TRUE(api().start_backup("messages", ""));
    // Either sign will do: bytes being counted, or the status line naming the incremental backup.
    // Waiting for just one of them could miss a state that passes quickly between two looks.
    ASSERT_TRUE(wait_until([] { return state("stats")["bytes"].get<std::int64_t>() > 0 ||
                                       state("status").get<std::string>().find("Incremental") != std::string::npos; }));
    // The new 8 MiB attachment alone takes about 2 seconds at that rate, so the transfer is still
    // going when the pause ends.
    std::this_thread::sleep_for(std::chrono::seconds(1));  // into the file transfer at 4 MB/s
    sim->command("unplug " + UDID);
    ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(180)));
    poll();
    EXPECT_TRUE(logged_starting_with("Incremental device backup starting"));
    EXPECT_TRUE(logged_starting_with("Device backup holds "));
    EXPECT_NE(failure_toast().find("Backup failed: "), std::string::npos) << failure_toast();
    // The first run succeeded, yet there is no index to open now: a failed run must not go on
    // offering the earlier run's export as its result.
    EXPECT_TRUE(state("messages_index").is_null());
    auto after = tree(udid_folder());
    after.erase("Info.plist");
    EXPECT_EQ(after, before);

    // Plugged in again, the next backup is incremental over the kept one.
    sim->command("plug " + UDID);
    clear_seen();
    auto& again = run("messages");
    EXPECT_TRUE(again.has_toast("success", "Backup complete!")) << failure_toast();
    EXPECT_TRUE(logged_starting_with("Incremental device backup starting"));
    EXPECT_NE(slurp(export_folder() / "messages.csv").find("third"), std::string::npos);
}

TEST_F(MessagesRun, APhoneThatRefusesTheBackupFailsTheRunWithItsReason) {
    start_phone({{"hi", ""}}, {{"backup_refusal", {{"code", 207}, {"text", "Backups are not allowed on this iPhone"}}}});
    auto& seen = run("messages");
    // Compared as a whole sentence, so both the number and the text of the phone's refusal have to
    // reach the user.
    EXPECT_TRUE(seen.has_toast("error", "Backup failed: The device backup did not finish (The iPhone refused the "
                                        "backup (error 207: Backups are not allowed on this iPhone)). The earlier "
                                        "device backup was kept. Keep the iPhone unlocked and plugged in, then try "
                                        "again."))
        << failure_toast();
    EXPECT_TRUE(logged_starting_with("Device backup holds 0 files (0.0 GB) in "));
    EXPECT_TRUE(state("messages_index").is_null());
    EXPECT_FALSE(fs::exists(udid_folder() / "Manifest.db"));
    // A run that failed must not be recorded as the last backup.
    EXPECT_TRUE(state("last_backup").is_null());
}

TEST_F(MessagesRun, AFullDiskEndsWithAClearFailureAndKeepsTheEarlierBackup) {
    // Comes before start_phone so that what is started afterwards sees the small disk too.
    if (!mount_small_disk(root / "small", "6m")) GTEST_SKIP() << "cannot mount a small tmpfs here";
    start_phone({{"small", "IMG_0005.JPG", 1 << 20}});
    // Moves the device backup into _DeviceBackup below the destination. Together with the next
    // line this puts both the backup and the export on the small disk.
    api().set_option("device_backup_in_dest", true);
    set_dest(root / "small");
    auto& first = run("messages");
    ASSERT_TRUE(first.has_toast("success", "Backup complete!")) << failure_toast();
    fs::path folder = root / "small" / "_DeviceBackup" / UDID;
    auto before = tree(folder);
    before.erase("Info.plist");

    // The 8 MiB video alone is larger than the 6 MiB disk, so this backup cannot fit, whatever the
    // first run left free.
    write_phone_files(files(), {{"small", "IMG_0005.JPG", 1 << 20}, {"huge", "VIDEO.MOV", 8 << 20}});
    clear_seen();
    run("messages");
    EXPECT_NE(failure_toast().find("is full. The earlier device backup was kept"), std::string::npos) << failure_toast();
    auto after = tree(folder);
    after.erase("Info.plist");
    EXPECT_EQ(after, before);
    // tree lists regular files with their relative paths, so this asks whether a journal is still
    // lying in the undo folder. One left over would mean the way back was not finished.
    EXPECT_EQ(tree(root / "small" / "_DeviceBackup").count(UDID + ".velmora-undo/journal"), 0u);

    // With room again, the next backup is incremental over the kept one.
    write_phone_files(files(), {{"small", "IMG_0005.JPG", 1 << 20}, {"fits", "", 0}});
    clear_seen();
    auto& again = run("messages");
    EXPECT_TRUE(again.has_toast("success", "Backup complete!")) << failure_toast();
    EXPECT_TRUE(logged_starting_with("Incremental device backup starting"));
}

TEST_F(MessagesRun, MessagesNeedAPhoneKnownAtTheStart) {
    {
        // The state is set by hand in place of run_checks: ready, but with no device. The inner
        // block releases the lock before run starts, since the run and the polls need the state
        // themselves.
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["ready"] = true;
        webapp::app_state()["checks_running"] = false;
        webapp::app_state()["device"] = nullptr;
    }
    run("messages");
    EXPECT_TRUE(seen.has_toast("error", "Backup failed: Message backup needs the iPhone connected over USB."));
    EXPECT_FALSE(api().check_encryption());
}

TEST_F(MessagesRun, CheckEncryptionAsksTheConnectedPhone) {
    struct Case {
        nlohmann::json keys;
        bool encrypted;
    };
    const Case cases[] = {
        {nlohmann::json::object(), false},
        {{{"will_encrypt", true}, {"backup_password", PASSWORD}, {"backup_password_rounds", 1000}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        // Takes the old phone away before start_phone rewrites its files; both cases use the same
        // UDID and the same folders.
        sim.reset();
        start_phone({{"hi", ""}}, c.keys);
        EXPECT_EQ(api().check_encryption(), c.encrypted);
        // The phone gone since the last check: false, never a failure.
        sim->command("unplug " + UDID);
        EXPECT_FALSE(api().check_encryption());
    }
}

TEST_F(MessagesRun, CacheInfoMeasuresTheFolderOfEitherOption) {
    struct Case {
        bool in_dest;
        fs::path folder;
    };
    {
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["checks_running"] = false;
    }
    // One case for each value of the option, with the folder that cache_info has to report and
    // measure for it.
    const Case cases[] = {{false, common::device_backup_dir()}, {true, root / "dest" / "_DeviceBackup"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        api().set_option("device_backup_in_dest", c.in_dest);
        Json empty = api().cache_info();
        // Text is compared because JSON equality treats 0 and 0.0 as the same number, while dump
        // keeps them apart: the counts must be integers and gb a floating-point number.
        EXPECT_EQ(empty.dump(), Json({{"path", c.folder.string()}, {"files", 0}, {"gb", 0.0}, {"bytes", 0}}).dump());
        write_file(c.folder / UDID / "Manifest.db", std::string(1000, 'm'));
        write_file(c.folder / UDID / "ab" / "ab01", "");
        fs::resize_file(c.folder / UDID / "ab" / "ab01", 200 << 20);  // sparse: the size is what counts
        fs::create_symlink("/etc", c.folder / UDID / "link");  // never followed
        Json info = api().cache_info();
        // Three entries count as files: Manifest.db, ab01 and the link, which adds no bytes. The
        // sum is 1000 + 209715200 = 209716200 bytes, about 0.195 GB and so 0.2 after rounding.
        EXPECT_EQ(info.dump(), Json({{"path", c.folder.string()}, {"files", 3}, {"gb", 0.2}, {"bytes", 1000 + (200 << 20)}}).dump());
    }
}

}  // namespace
}  // namespace velmora::testing
