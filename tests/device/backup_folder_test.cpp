// The UDID folder of a backup under way, on real files: which phone paths are
// refused, and that a failed backup's changes are undone - in this process and by
// the next one after a process was cut off.
#include <gtest/gtest.h>

#include <map>

#include "platform/device/backup_folder.h"
#include "platform/failure.h"
#include "tests/support/temp_dir.h"

namespace velmora::device {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string UDID = "00008110-000A1B2C3D4E5F60";

// Every file below `root` (links as "->target") with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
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
    auto before = tree(dir.path());
    {
        BackupFolder folder(backup_dir(), UDID);
        auto receive = [&](const std::string& phone_path, const std::string& content) {
            write_file(folder.incoming_path(), content);
            folder.install(folder.incoming_path(), folder.resolve(phone_path));
        };
        receive(UDID + "/ab/ab01", "new version");
        receive(UDID + "/ef/ef01", "brand new");
        receive(UDID + "/ef/ef01", "brand new, twice");
        folder.make_dirs(folder.resolve(UDID + "/Snapshot/deep"));
        folder.remove(folder.resolve(UDID + "/cd/cd01"));
        folder.move(folder.resolve(UDID + "/Manifest.db"), folder.resolve(UDID + "/Snapshot/Manifest.db"));
        folder.copy(folder.resolve(UDID + "/ab"), folder.resolve(UDID + "/ab-copy"));
        receive(UDID + "/Manifest.db", "half-done manifest");
        folder.remove(folder.resolve(UDID + "/ab-copy"));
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
    auto after = tree(backup_dir());
    EXPECT_EQ(after[UDID + "/ab/ab01"], "new version");
    EXPECT_EQ(after[UDID + "/Manifest.old"], "old manifest");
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
    BackupFolder next(backup_dir(), UDID);
    EXPECT_EQ(tree(dir.path()), before);
    next.commit();
}

}  // namespace
}  // namespace velmora::device
