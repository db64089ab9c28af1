// The UDID folder of a backup under way, on real files: which phone paths are
// refused, and that a failed backup's changes are undone - in this process and by
// the next one after a process was cut off.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "velmora/device/backup_folder.h"
#include "platform/failure.h"
#include "tests/support/temp_dir.h"

namespace velmora::device {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each test starts from a small earlier backup in a temporary folder, with a link in it that leads
// outside. A BackupFolder then changes that backup: phone paths become host paths through resolve,
// or resolve_target for a place to be changed, and received content is written to incoming_path
// first and installed from there. The backup ends by commit, by roll_back or, as if cut off, by
// neither, and the next BackupFolder for the same UDID has to undo the last kind. Snapshots of the
// tree as text, taken before and after, show what was kept, restored or touched outside.
const std::string UDID = "00008110-000A1B2C3D4E5F60";

// Every file below `root` (links as "->target") with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    // A root that does not exist gives an empty map; the iterator would throw.
    if (!fs::exists(root)) return files;
    // The iterator does not enter linked directories by default, so what lies behind a link is
    // listed only if its real place is below `root`.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        // Asked first, because is_regular_file and is_directory follow a link and would report its
        // target.
        if (it->is_symlink()) files[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) files[rel] = read_file(it->path());
        else if (it->is_directory()) files[rel + "/"] = "";
    }
    return files;
}

class BackupFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An earlier backup, and a folder outside it that a link points to.
        write_file(udid_dir() / "Manifest.db", "old manifest");
        write_file(udid_dir() / "ab" / "ab01", "old file");
        write_file(udid_dir() / "cd" / "cd01", "gone later");
        write_file(dir / "outside" / "secret", "keep out");
        // Inside the UDID folder by name, outside by content: only a look at the file system, not
        // at the path's text, can tell that UDID/link/secret leaves it.
        fs::create_directory_symlink(dir / "outside", udid_dir() / "link");
    }
    fs::path udid_dir() const { return dir / "backup" / UDID; }
    fs::path backup_dir() const { return dir / "backup"; }

    TempDir dir{"velmora-backup-folder"};
};

TEST_F(BackupFolderTest, PathsThatWouldLeaveTheUdidFolderAreRefused) {
    BackupFolder folder(backup_dir(), UDID);
    struct Case {
        std::string path;
        bool allowed;
    };
    // Doubled slashes and "." are harmless and allowed, while ".." is refused in all these cases.
    // Backslashes and colons are refused on every system, as Windows reads them as separators and
    // drives. The length 9 keeps the NUL inside its string; without it the text would end at
    // "/nul" and be an ordinary name. 256 letters are one more than the 255 many file systems take
    // for a name.
    const Case cases[] = {
        {UDID + "/Manifest.db", true},
        {UDID + "/ab/ab01", true},
        {UDID + "//ab/./ab01", true},
        {UDID + "/new/folder/file", true},
        {UDID, true},
        {"", false},
        {"/" + UDID + "/Manifest.db", false},
        {"/etc/passwd", false},
        {UDID + "/../other/Manifest.db", false},
        {UDID + "/ab/../../x", false},
        {"..", false},
        {"OTHER-UDID/Manifest.db", false},
        {"Manifest.db", false},
        {UDID + "/link/secret", false},
        {UDID + "/link", false},
        {UDID + "/a\\..\\..\\x", false},
        {UDID + "/c:evil", false},
        {UDID + std::string("/nul\0byte", 9), false},
        {UDID + "/" + std::string(256, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.allowed) {
            fs::path host = folder.resolve(c.path);
            // A relative path that leaves the folder starts with "..", so only the beginning is
            // searched. The UDID folder itself gives "." and passes.
            EXPECT_EQ(host.lexically_relative(udid_dir()).string().rfind("..", 0), std::string::npos) << host;
        } else {
            try {
                folder.resolve(c.path);
                ADD_FAILURE() << "accepted";
            } catch (const Failure& e) {
                EXPECT_EQ(e.kind(), "BackupError");
            }
        }
    }
    folder.commit();
}

TEST_F(BackupFolderTest, ARolledBackBackupLeavesTheEarlierOneAsItWas) {
    // Taken of the whole temporary folder and before BackupFolder exists, so its own working files
    // and anything outside the backup count as differences too.
    auto before = tree(dir.path());
    {
        BackupFolder folder(backup_dir(), UDID);
        // The way a file from the phone arrives: complete under the incoming path first, then put
        // in its place.
        auto receive = [&](const std::string& phone_path, const std::string& content) {
            write_file(folder.incoming_path(), content);
            folder.install(folder.incoming_path(), folder.resolve(phone_path));
        };
        receive(UDID + "/ab/ab01", "new version");
        receive(UDID + "/ef/ef01", "brand new");
        // This replaces a file the backup itself brought. Undoing must end with no ef folder at
        // all, not with the first "brand new".
        receive(UDID + "/ef/ef01", "brand new, twice");
        folder.make_dirs(folder.resolve(UDID + "/Snapshot/deep"));
        folder.remove(folder.resolve(UDID + "/cd/cd01"));
        // The old manifest moves into a folder made by this backup, and a new one is installed at
        // its former place below. The new one has to go before the old one can return, so the
        // order of undoing matters.
        folder.move(folder.resolve(UDID + "/Manifest.db"), folder.resolve(UDID + "/Snapshot/Manifest.db"));
        folder.copy(folder.resolve(UDID + "/ab"), folder.resolve(UDID + "/ab-copy"));
        receive(UDID + "/Manifest.db", "half-done manifest");
        folder.remove(folder.resolve(UDID + "/ab-copy"));
        // Guards the last comparison, which would also hold if none of the steps had done
        // anything.
        EXPECT_NE(tree(dir.path()), before);
        folder.roll_back();
    }
    EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(BackupFolderTest, ACommittedBackupKeepsEveryChangeAndNoUndoFiles) {
    {
        BackupFolder folder(backup_dir(), UDID);
        write_file(folder.incoming_path(), "new version");
        folder.install(folder.incoming_path(), folder.resolve(UDID + "/ab/ab01"));
        folder.remove(folder.resolve(UDID + "/cd"));
        folder.copy(folder.resolve(UDID + "/Manifest.db"), folder.resolve(UDID + "/Manifest.old"));
        folder.commit();
    }
    // Taken from the backup folder, not from the UDID folder, so that undo files lying beside the
    // latter are seen. Paths are relative to it, so the temporary folder's own name, which
    // contains "velmora", does not disturb the search below.
    auto after = tree(backup_dir());
    EXPECT_EQ(after[UDID + "/ab/ab01"], "new version");
    EXPECT_EQ(after[UDID + "/Manifest.old"], "old manifest");
    // count rather than [], which would add the missing entry to the map.
    EXPECT_EQ(after.count(UDID + "/cd/"), 0u);
    for (const auto& [path, content] : after) EXPECT_EQ(path.find("velmora"), std::string::npos) << path;
}

TEST_F(BackupFolderTest, ABackupCutOffMidWayIsUndoneByTheNextOne) {
    auto before = tree(dir.path());
    {
        auto* folder = new BackupFolder(backup_dir(), UDID);
        write_file(folder->incoming_path(), "new version");
        folder->install(folder->incoming_path(), folder->resolve(UDID + "/ab/ab01"));
        folder->remove(folder->resolve(UDID + "/Manifest.db"));
        write_file(folder->incoming_path(), "partial");  // the process ends mid-file
        // Leaked on purpose: no destructor runs, as when the process is killed.
        (void)folder;
    }
    // Opening the folder again is what undoes the interrupted backup. The comparison comes before
    // commit, so it also shows that the constructor leaves no files of its own behind.
    BackupFolder next(backup_dir(), UDID);
    EXPECT_EQ(tree(dir.path()), before);
    next.commit();
}

}  // namespace
}  // namespace velmora::device

namespace velmora::device {
namespace {

// What a phone may name and what it may change: the UDID folder can be read and
// made, never removed, replaced, moved or copied onto.
TEST_F(BackupFolderTest, TheUdidFolderItselfIsNeverATarget) {
    BackupFolder folder(backup_dir(), UDID);
    // resolve accepts the UDID folder, as it may be read; resolve_target, for places about to be
    // changed, refuses it in each spelling below, "ab/.." included.
    EXPECT_EQ(folder.resolve(UDID), udid_dir());
    for (const std::string& path : std::vector<std::string>{UDID, UDID + "/.", UDID + "//", UDID + "/ab/.."})
        EXPECT_THROW(folder.resolve_target(path), Failure) << path;
    EXPECT_NO_THROW(folder.make_dirs(folder.resolve(UDID)));
    // A folder never goes into itself.
    EXPECT_THROW(folder.copy(folder.resolve(UDID + "/ab"), folder.resolve_target(UDID + "/ab/sub")), Failure);
    EXPECT_THROW(folder.move(folder.resolve(UDID + "/ab"), folder.resolve_target(UDID + "/ab/sub/deeper")), Failure);
    // The refusals must come before any work: a "sub" folder made on the way would appear here.
    EXPECT_EQ(tree(udid_dir() / "ab"), (std::map<std::string, std::string>{{"ab01", "old file"}}));
    folder.roll_back();
}

// Earlier data moved into something this backup made keeps its undo, whatever
// happens to that place afterwards.
TEST_F(BackupFolderTest, OldDataMovedIntoNewFoldersComesBackAfterAnything) {
    struct Case {
        // `after_move` runs once the old ab01 lies in the new folder, and does something there
        // that would lose it if only the new folder's own undo were kept.
        std::string name;
        std::function<void(BackupFolder&)> after_move;
    };
    // In the fourth case ab01 goes from ab to new, on to newer, and is then removed, yet it must
    // return to ab. In the last, a copy of cd takes the place of the folder that holds it.
    const std::vector<Case> cases = {
        {"folder removed", [](BackupFolder& f) { f.remove(f.resolve_target(UDID + "/new")); }},
        {"file removed", [](BackupFolder& f) { f.remove(f.resolve_target(UDID + "/new/ab01")); }},
        {"file overwritten",
         [](BackupFolder& f) {
             write_file(f.incoming_path(), "overwritten");
             f.install(f.incoming_path(), f.resolve_target(UDID + "/new/ab01"));
         }},
        {"folder moved on and removed",
         [](BackupFolder& f) {
             f.move(f.resolve_target(UDID + "/new"), f.resolve_target(UDID + "/newer"));
             f.remove(f.resolve_target(UDID + "/newer"));
         }},
        {"folder replaced by a copy",
         [](BackupFolder& f) { f.copy(f.resolve(UDID + "/cd"), f.resolve_target(UDID + "/new")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every rollback has to restore the tree completely, as the next case starts from what
        // this one leaves.
        auto before = tree(dir.path());
        {
            BackupFolder folder(backup_dir(), UDID);
            // `new` did not exist before, so undoing removes it; ab01 has to be taken out first.
            folder.make_dirs(folder.resolve(UDID + "/new"));
            folder.move(folder.resolve_target(UDID + "/ab/ab01"), folder.resolve_target(UDID + "/new/ab01"));
            c.after_move(folder);
            EXPECT_TRUE(folder.roll_back());
        }
        EXPECT_EQ(tree(dir.path()), before);
    }
}

// The undo folder may lie on a drive someone else prepared: its journal is read
// as untrusted, and a replay that could not put everything back keeps it.
TEST_F(BackupFolderTest, AHostileOrIncompleteUndoFolderIsNeitherFollowedNorDropped) {
    // Where a BackupFolder looks for an earlier backup's undo: beside the UDID folder, not in it.
    fs::path undo = backup_dir() / (UDID + ".velmora-undo");
    auto journal = [](std::initializer_list<std::string> steps) {
        std::string text;
        for (const auto& s : steps) text += s;
        return text;
    };
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string journal;
        std::vector<std::string> stray_slots;  // saved pieces the journal does not name
    };
    // A step is a letter followed by two texts, each ended by a NUL; the s suffix keeps those
    // NULs, where a plain literal would be cut at the first. The first four cases name a path
    // outside the UDID folder, in one or the other text. The last has an empty journal beside a
    // saved piece, which nothing says where to put.
    const std::vector<Case> cases = {
        {"parent path", journal({"C../outside\0\0"s}), {}},
        {"absolute path", journal({"C"s + (dir / "outside").string() + "\0\0"s}), {}},
        {"move from outside", journal({"Mab/x\0../outside/secret\0"s}), {}},
        {"slot outside", journal({"Sab/ab01\0../outside\0"s}), {}},
        {"a saved piece no step names", journal({}), {"7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Laid out before the BackupFolder is opened, so that its constructor finds it like the
        // rest of an interrupted backup.
        fs::create_directories(undo);
        write_file(undo / "journal", c.journal);
        for (const auto& slot : c.stray_slots) write_file(undo / slot, "saved");
        auto outside = tree(dir / "outside");
        try {
            BackupFolder folder(backup_dir(), UDID);
            // The constructor itself has to throw: a new backup must not start over one that was
            // not fully undone.
            ADD_FAILURE() << "an incomplete replay was taken as complete";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind(), "BackupError");
            // The message names the undo folder, so the user can find what was kept.
            EXPECT_NE(std::string(e.what()).find(undo.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(tree(dir / "outside"), outside);
        EXPECT_TRUE(fs::exists(undo / "journal")) << "kept for the user";
        // Cleared by hand, since it was kept; otherwise its saved pieces would be there for the
        // next case as well.
        fs::remove_all(undo);
    }
}

TEST_F(BackupFolderTest, NothingIsWrittenThroughALink) {
    // A link planted at the copy's temporary name.
    fs::create_symlink(dir / "outside" / "secret", udid_dir() / ".velmora-copy.part");
    {
        BackupFolder folder(backup_dir(), UDID);
        folder.copy(folder.resolve(UDID + "/Manifest.db"), folder.resolve_target(UDID + "/Manifest.copy"));
        folder.commit();
    }
    // Had the copy opened the planted name and followed it, the old manifest would now stand in
    // this file.
    EXPECT_EQ(read_file(dir / "outside" / "secret"), "keep out");
    // The planted link must not stop the copy either.
    EXPECT_EQ(read_file(udid_dir() / "Manifest.copy"), "old manifest");
    // A UDID folder that is a link is refused before anything is made in it.
    fs::path other = dir / "other-backup";
    fs::create_directories(other);
    fs::create_directory_symlink(dir / "outside", other / UDID);
    // Everything below this folder would really lie in `outside`, so the constructor refuses it;
    // the comparison after it shows that nothing was made there first.
    EXPECT_THROW(BackupFolder(other, UDID), Failure);
    EXPECT_EQ(tree(dir / "outside"), (std::map<std::string, std::string>{{"secret", "keep out"}}));
}

}  // namespace
}  // namespace velmora::device
