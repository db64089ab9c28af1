// A broken or hostile phone against the device backup: the simulated iPhone plays
// a backup script in place of its own backup, after a first good backup. Whatever
// the phone sends, the run fails (or stops) with the earlier backup exactly as it
// was, still exporting every message, nothing outside the backup folder touched and
// no undo folder left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "velmora/device/device_services.h"
#include "tests/support/backup_script.h"
#include "tests/support/deep_plist.h"
#include "tests/support/phone_files.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"
#include "velmora/backend/backend.h"
#include "velmora/errors.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace script;
// The scripts' file paths start with this id, because they are read relative to the folder that
// holds the phone's backup folder: UDID + "/Manifest.db" is backups/UDID/Manifest.db on the PC.
const std::string UDID = "00008110-000A1B2C3D4E5F60";

// Takes a picture of a folder that two calls can compare with ==. A file maps to its content, a
// link to "->" and its target, a folder to an empty text under a key ending in "/", so an added or
// lost empty folder shows as well. Times are not part of it, and a missing root gives an empty
// map.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        // The link test has to come first: is_regular_file follows links, so a link to a file
        // would otherwise be recorded by its target's content.
        if (it->is_symlink()) files[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) files[rel] = read_file(it->path());
        else files[rel + "/"] = "";
    }
    return files;
}

// A file the phone uploads to `path`.
File stored(const std::string& path, const std::string& data) {
    File f;
    f.path = path;
    f.data = data;
    return f;
}

// One script with the ending it must lead to. The steps are a function so that big payloads are
// built when their test runs, not when the table is set up. With stop_soon the failure text is not
// looked at.
struct Case {
    std::string name;
    std::function<std::vector<Step>()> steps;
    std::string failure;         // part of the failure's message
    bool stop_soon = false;      // Stop a second into the backup: it ends as stopped
};

// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostilePhone : public ::testing::TestWithParam<Case> {};

TEST_P(HostilePhone, NeverTakesTheEarlierBackup) {
    const Case& c = GetParam();
    TempDir dir("velmora-hostile-backup");
    write_phone_files(dir / "phone", {{"hello", ""}, {"a photo", "IMG_0001.JPG", 3000}, {"bye", ""}});
    fs::create_directories(dir / "dcim");
    write_file(dir / "outside" / "keep", "keep out");
    const fs::path backups = dir / "backups";
    auto device = PhoneSim::device(UDID, dir / "dcim");
    device["backup_files"] = (dir / "phone").string();

    // The earlier, good backup.
    {
        // The inner block ends the first simulator and its services before a second simulator
        // starts with the same phone and a script.
        PhoneSim sim(nlohmann::json{{"devices", {device}}});
        auto services = device::open_device_services();
        backend::backup_messages(*services, UDID, dir / "dest", backups);
    }
    const auto before = tree(backups);
    const auto outside = tree(dir / "outside");
    const auto exported = messages_export::export_messages(backups / UDID, dir / "export-before").messages;
    // Without this, a first backup that held no messages would let the last comparison pass as 0
    // == 0.
    ASSERT_GT(exported, 0);

    // Added only after the good backup, so the first run is served from backup_files and the
    // second one from the script.
    device["backup_script"] = c.steps();
    PhoneSim sim(nlohmann::json{{"devices", {device}}});
    auto services = device::open_device_services();
    // Atomic because the stopper thread writes it while the backup polls it through the stop
    // predicate.
    std::atomic<bool> stop{false};
    std::thread stopper;
    if (c.stop_soon)
        stopper = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            stop = true;
        });
    std::string failure;
    bool cancelled = false;
    try {
        backend::backup_messages(*services, UDID, dir / "dest2", backups, {}, "", [&] { return stop.load(); });
        // A run that returns normally leaves a text that contains none of the expected failure
        // parts, so the check below fails and prints it.
        failure = "(it succeeded)";
    } catch (const BackupCancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Both kinds of exception end up here, so the thread is joined before it goes out of scope;
    // destroying a joinable thread would terminate the whole test program.
    if (stopper.joinable()) stopper.join();

    if (c.stop_soon) {
        EXPECT_TRUE(cancelled) << failure;
    } else {
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
    // Compares the whole backups folder, not just the phone's own, so an undo folder left as a
    // sibling appears as an extra key.
    EXPECT_EQ(tree(backups), before) << "the earlier backup is exactly as it was, with no undo folder beside it";
    EXPECT_EQ(tree(dir / "outside"), outside);
    EXPECT_EQ(messages_export::export_messages(backups / UDID, dir / "export-after").messages, exported);
}

const std::vector<Case> CASES = {
    // The backup folder itself is never a target.
    {"RemovesTheFolderItself",
     [] { return std::vector<Step>{stage("prepare"), send_plist(remove_items({UDID})), recv_status(), finish(0)}; },
     "outside its backup folder"},
    {"RemovesTheFolderAsDot",
     [] { return std::vector<Step>{stage("prepare"), send_plist(remove_items({UDID + "/."})), recv_status(), finish(0)}; },
     "outside its backup folder"},
    {"UploadsOntoTheFolder",
     [] { return std::vector<Step>{stage("prepare"), upload_stream({stored(UDID, "x")}), recv_status(), finish(0)}; },
     "outside its backup folder"},
    {"MovesOntoTheFolder",
     [] {
         // The source is a real file of the earlier backup, so the target alone is what must be
         // refused.
         return std::vector<Step>{stage("prepare"), send_plist(move_items({{UDID + "/Manifest.db", UDID}})),
                                  recv_status(), finish(0)};
     },
     "outside its backup folder"},
    // Old data moved into a folder this backup made, which then goes.
    {"OldDataMovedIntoANewFolderThatIsRemoved",
     [] {
         // Manifest.db comes from the earlier backup, so removing new/ takes old data with it.
         // Deleting what this run created is therefore not enough to undo it; the old file must
         // come back to its first place with its old bytes.
         return std::vector<Step>{stage("prepare"),
                                  send_plist(create_directory(UDID + "/new")),
                                  recv_status(),
                                  send_plist(move_items({{UDID + "/Manifest.db", UDID + "/new/Manifest.db"}})),
                                  recv_status(),
                                  send_plist(remove_items({UDID + "/new"})),
                                  recv_status(),
                                  finish(0)};
     },
     "without finishing"},
    {"CopiesTheFolderIntoItself",
     [] { return std::vector<Step>{stage("prepare"), send_plist(copy_item(UDID, UDID + "/sub")), recv_status(), finish(0)}; },
     "into itself"},
    // Success said, but not proven.
    {"SaysSuccessWithoutUploadingAnything",
     [] { return std::vector<Step>{stage("prepare"), finish(0)}; },
     "without finishing"},
    {"CommitsAGarbageIndex",
     [] {
         // Unlike the scripts expected to end "without finishing", this one reaches upload_status
         // before it claims success, so it is the content of the index that must fail the run.
         return std::vector<Step>{stage("prepare"), upload_stream({stored(UDID + "/Manifest.db", "garbage")}),
                                  recv_status(), stage("upload_status"), finish(0)};
     },
     "not whole"},
    {"CommitsAManifestPlistNestedTooDeep",
     [] {
         return std::vector<Step>{stage("prepare"), upload_stream({stored(UDID + "/Manifest.plist", nested_bplist(100000))}),
                                  recv_status(), stage("upload_status"), finish(0)};
     },
     "Manifest.plist"},
    // Messages and frames no host should follow.
    {"SendsAMessageNestedTooDeep",
     [] {
         // Framed by hand: the simulator would parse a send_plist's bytes itself.
         std::string frame;
         std::string deep = nested_bplist(100000);
         // A frame is a four-byte big-endian length followed by that many bytes, so the length
         // here is honest and only the depth is at fault.
         put_big_endian(frame, deep.size(), 4);
         return std::vector<Step>{stage("prepare"), send_raw(frame + deep), sleep_ms(30000)};
     },
     "nested too deep"},
    {"SendsAHugeFrameLength",
     [] { return std::vector<Step>{stage("prepare"), send_raw(std::string("\xFF\xFF\xFF\xF0", 4)), sleep_ms(30000)}; },
     "bytes"},
    {"SendsAHugeDataBlock",
     [] {
         // The block follows a proper pair of names, so the host is already receiving a file when
         // it reads the length FF FF FF F0, which is 4294967280 bytes.
         return std::vector<Step>{stage("prepare"), send_plist(upload_files(0)),
                                  send_raw(file_names("x", UDID + "/ab/x") + std::string("\xFF\xFF\xFF\xF0\x0C", 5)),
                                  sleep_ms(30000)};
     },
     "data block"},
    // Stop works while the phone is silent or drips.
    {"IsSilentUntilStopped", [] { return std::vector<Step>{stage("prepare"), sleep_ms(60000), finish(0)}; }, "", true},
    {"DripsUntilStopped",
     [] { return std::vector<Step>{stage("prepare"), send_plist(upload_files(0)), drip("x", 500, 120)}; }, "", true},
};

// The name becomes the last part of the test's name, so each case needs a unique one of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Script, HostilePhone, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::testing
