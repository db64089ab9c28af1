// The device-backup reader's use of POSIX permissions.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"
#include "velmora/device_backup/device_backup.h"

namespace velmora::device_backup {
namespace {

namespace fs = std::filesystem;

// The decrypted index lies in a folder that only its owner can enter.
TEST(DeviceBackupOpen, DecryptedIndexIsReadableByItsOwnerOnly) {
    testing::TempDir dir;
    {
        testing::BackupBuilder b(dir / "bk", "pw");
        b.add_file("HomeDomain", "a", "b");
        b.finish();
    }
    auto backup = Backup::open(dir / "bk", "pw");
    int seen = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (std::regex_match(e.path().filename().string(), std::regex("velmora-private-[A-Za-z0-9]+"))) {
            EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_all) << e.path();
            ++seen;
        }
    EXPECT_GE(seen, 1);
}

}  // namespace
}  // namespace velmora::device_backup
