// The device-backup reader over folders written by the test builder.
#include <gtest/gtest.h>

#include <regex>

#include "velmora/device_backup/device_backup.h"
#include "platform/utf8_path.h"
#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"

namespace velmora::device_backup {
namespace {

namespace fs = std::filesystem;
using testing::BackupBuilder;
using testing::TempDir;

// Takes two digits at a time, so "0a1f" gives the bytes 10 and 31. The input needs an even number
// of digits, and std::stoi throws on a pair that does not start with one.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned so that the shift gives an index from 0 to 15: 0xec gives 14
    // and 12, written as "ec".
    for (unsigned char c : bytes) out += {d[c >> 4], d[c & 15]};
    return out;
}

// The device-backup failure a call ends with: "NOT_A_BACKUP", ... or "no failure".
template <typename F>
std::string failure_kind_of(F&& f) {
    // Only a Failure is turned into text; another exception passes through and fails the test that
    // made the call.
    try {
        f();
    } catch (const Failure& e) {
        for (auto [name, reason] : {std::pair{"NOT_A_BACKUP", NOT_A_BACKUP}, std::pair{"BAD_PASSWORD", BAD_PASSWORD},
                                    std::pair{"NOT_STORED", NOT_STORED}, std::pair{"READ_ERROR", READ_ERROR}})
            if (failed_with(e, reason)) return name;
        // A failure outside the four reasons is named by its source and kind, so a failed
        // comparison shows what was really thrown.
        return std::string(failure_source_name(e.source())) + "/" + failure_kind_name(e.kind());
    }
    return "no failure";
}

TEST(DeviceBackupCrypto, KeyDerivationMatchesThePublicCheckValue) {
    std::string zeros(20, '\0');
    // The phone's own round counts (about a second of work).
    std::string k = crypto::derive_key("0000", zeros, 10000000, zeros, 10000);
    // 64 hex digits stand for a derived key of 32 bytes.
    EXPECT_EQ(hex(k), "ec8edc160b5745ccae000bfb4787630f322821191fba7eea38feab2c6307cd9b");
}

TEST(DeviceBackupCrypto, KeyWrapFollowsRfc3394) {
    // RFC 3394 section 4.6: 256-bit key data with a 256-bit KEK.
    std::string kek = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::string key = unhex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
    std::string wrapped = crypto::aes_wrap(kek, key);
    // Wrapping adds one block of 8 bytes for the integrity check: 32 bytes of key become 40, or 80
    // hex digits.
    EXPECT_EQ(hex(wrapped), "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
    std::string back;
    ASSERT_TRUE(crypto::aes_unwrap(kek, wrapped, back));
    EXPECT_EQ(back, key);
    // One flipped bit is enough: unwrapping then no longer yields the fixed check value, so the
    // call must report failure instead of handing out a wrong key.
    wrapped[5] ^= 1;
    EXPECT_FALSE(crypto::aes_unwrap(kek, wrapped, back));
}

// The parameter is the password; the empty string stands for a backup without encryption.
class DeviceBackupReader : public ::testing::TestWithParam<std::string> {};

TEST_P(DeviceBackupReader, FetchesAndReadsStoredFiles) {
    TempDir dir;
    const std::string password = GetParam();
    std::string big(100000, 'x');
    // As 7 is odd, the bytes run through 256 different values before they repeat, so neighbouring
    // cipher blocks differ and a swapped or lost one shows up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    {
        BackupBuilder b(dir / "bk", password);
        b.add_file("HomeDomain", "Library/SMS/sms.db", "sms bytes");
        b.add_file("MediaDomain", "Library/SMS/Attachments/big.bin", big);
        b.add_file("MediaDomain", "empty", "");
        b.add_file("MediaDomain", "sixteen", std::string(16, 'q'));  // a whole padding block
        b.add_directory("HomeDomain", "Library");
        b.finish();
    }
    // probe() gets no password, so it must tell from the folder alone whether the backup is
    // encrypted.
    EXPECT_EQ(probe(dir / "bk").encrypted, !password.empty());
    auto backup = Backup::open(dir / "bk", password);
    EXPECT_EQ(backup->encrypted(), !password.empty());
    EXPECT_EQ(backup->read(backup->fetch("HomeDomain", "Library/SMS/sms.db")), "sms bytes");
    EXPECT_EQ(backup->read(backup->fetch("MediaDomain", "Library/SMS/Attachments/big.bin")), big);
    EXPECT_EQ(backup->read(backup->fetch("MediaDomain", "empty")), "");
    EXPECT_EQ(backup->read(backup->fetch("MediaDomain", "sixteen")), std::string(16, 'q'));
    // Extracting to a file is checked apart from read(), again with content that spans many
    // blocks.
    backup->extract_to(backup->fetch("MediaDomain", "Library/SMS/Attachments/big.bin"), dir / "out.bin");
    EXPECT_EQ(testing::read_file(dir / "out.bin"), big);

    // Domain and path together name a file; a directory row is no file.
    EXPECT_EQ(failure_kind_of([&] { backup->fetch("MediaDomain", "Library/SMS/sms.db"); }), "NOT_STORED");
    EXPECT_EQ(failure_kind_of([&] { backup->fetch("HomeDomain", "Library"); }), "NOT_STORED");
    // The quotes belong to the path that is looked up. It has to be compared as a plain value, so
    // it matches no row.
    EXPECT_EQ(failure_kind_of([&] { backup->fetch("HomeDomain", "x' OR '1'='1"); }), "NOT_STORED");
}

// Both runs share one test body, so plain and encrypted backups are held to the same results.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, DeviceBackupReader, ::testing::Values("", "s3cret pass"));

TEST(DeviceBackupOpen, EncryptedBackupRefusesAWrongOrMissingPassword) {
    TempDir dir;
    {
        BackupBuilder b(dir / "bk", "right");
        b.add_file("HomeDomain", "a", "b");
        b.finish();
    }
    EXPECT_EQ(failure_kind_of([&] { Backup::open(dir / "bk", "wrong"); }), "BAD_PASSWORD");
    // A missing password is reported just like a wrong one. The call after it opens the same
    // folder with the right password, which shows that the refusals come from the password and not
    // from the backup.
    EXPECT_EQ(failure_kind_of([&] { Backup::open(dir / "bk", ""); }), "BAD_PASSWORD");
    EXPECT_EQ(failure_kind_of([&] { Backup::open(dir / "bk", "right"); }), "no failure");
}

TEST(DeviceBackupOpen, DecryptedIndexDoesNotOutliveTheBackup) {
    TempDir dir;
    {
        BackupBuilder b(dir / "bk", "pw");
        b.add_file("HomeDomain", "a", "b");
        b.finish();
    }
    // Counts the entries of the system's temporary folder whose names have the form used for the
    // decrypted index.
    auto count_temp = [] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
            n += std::regex_match(e.path().filename().string(), std::regex("velmora-private-[A-Za-z0-9]+"));
        return n;
    };
    // The folder is shared with other programs and earlier runs, so the test compares with this
    // starting count instead of expecting zero.
    int before = count_temp();
    {
        // The inner block ends the backup's life before the last count; the index must be there
        // while it is open and gone afterwards.
        auto backup = Backup::open(dir / "bk", "pw");
        EXPECT_EQ(count_temp(), before + 1);
    }
    EXPECT_EQ(count_temp(), before);
}

TEST(DeviceBackupOpen, FoldersThatAreNoBackupAreNamedSo) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    testing::write_file(dir / "garbage" / "Manifest.db", "this is not a database at all, not even close........");
    testing::write_file(dir / "other" / "Manifest.db", "");
    testing::write_file(dir / "file", "x");
    // Four different shapes give one answer: no such path, a folder without an index, an index
    // that is no database, and a file in place of a folder.
    for (const char* name : {"missing", "empty", "garbage", "file"})
        EXPECT_EQ(failure_kind_of([&] { Backup::open(dir / name, ""); }), "NOT_A_BACKUP") << name;
    // probe() answers with a flag here, where Backup::open() throws.
    EXPECT_FALSE(probe(dir / "empty").is_backup);
}

TEST(DeviceBackupRead, StoredFileMissingOrHostileIdFailsToRead) {
    TempDir dir;
    {
        BackupBuilder b(dir / "bk");
        b.add_file("HomeDomain", "kept", "k");
        // This row has a well-formed id of 40 hex digits but no stored file behind it.
        b.add_index_row("HomeDomain", "lost", "0123456789abcdef0123456789abcdef01234567");
        b.add_index_row("HomeDomain", "hostile", "../../../etc/passwd");
        b.finish();
    }
    testing::write_file(dir / "passwd", "secret");
    auto backup = Backup::open(dir / "bk");
    EXPECT_EQ(failure_kind_of([&] { backup->read(backup->fetch("HomeDomain", "lost")); }), "READ_ERROR");
    // An id of the wrong form is refused by fetch() itself, before there is an entry to read.
    EXPECT_EQ(failure_kind_of([&] { backup->fetch("HomeDomain", "hostile"); }), "READ_ERROR");
    // The two bad rows must not spoil the good one in the same index.
    EXPECT_EQ(backup->read(backup->fetch("HomeDomain", "kept")), "k");
}

// A stored file that is a link, or lies in a folder that is one, is never read
// through: whatever it points at stays outside the backup, by every way of reading.
TEST(DeviceBackupRead, LinksOutOfTheBackupAreNeverFollowed) {
    TempDir dir;
    testing::write_file(dir / "outside" / "hostname", "secret");
    std::error_code no_links;
    // The error_code overload does not throw, so a system that cannot make links skips the test
    // instead of failing it.
    fs::create_symlink(dir / "outside" / "hostname", dir / "probe", no_links);
    if (no_links) GTEST_SKIP() << "this system makes no links: " << no_links.message();
    std::string id = BackupBuilder::file_id("MediaDomain", "in-linked-folder");
    {
        BackupBuilder b(dir / "bk");
        b.add_file("HomeDomain", "kept", "k");
        b.add_link("HomeDomain", "link", dir / "outside" / "hostname");
        // The folder of this stored file is a link to a folder outside (a folder
        // name no other stored file uses).
        for (char c : std::string("0123456789abcdef")) {
            // Tries "00", "11" and so on up to "ff" until one is not yet a folder of the backup.
            // If "00" is free, an id starting "ab12" becomes "0012", so its stored file is looked
            // for below the linked folder. The search has to come after the other files are added,
            // or their folders could not be seen.
            std::string prefix(2, c);
            if (std::filesystem::exists(dir / "bk" / velmora::platform::utf8_path(prefix))) continue;
            id.replace(0, 2, prefix);
            std::filesystem::create_directory_symlink(dir / "outside" / "folder", dir / "bk" / velmora::platform::utf8_path(prefix));
            break;
        }
        // The file really exists at the far end of the link, so the READ_ERROR below comes from
        // refusing the link and not from a missing file.
        testing::write_file(dir / "outside" / "folder" / velmora::platform::utf8_path(id), "secret");
        b.add_index_row("MediaDomain", "in-linked-folder", id);
        b.finish();
    }
    auto backup = Backup::open(dir / "bk");
    for (auto [domain, path] : {std::pair{"HomeDomain", "link"}, {"MediaDomain", "in-linked-folder"}}) {
        // fetch() is outside the checks on purpose: the index rows are valid, and it is the access
        // to the stored bytes that must fail.
        Entry e = backup->fetch(domain, path);
        EXPECT_EQ(failure_kind_of([&] { backup->read(e); }), "READ_ERROR") << path;
        EXPECT_EQ(failure_kind_of([&] { backup->path_in_place(e); }), "READ_ERROR") << path;
        EXPECT_EQ(failure_kind_of([&] { backup->open_stored(e); }), "READ_ERROR") << path;
        EXPECT_EQ(failure_kind_of([&] { backup->extract_to(e, dir / "copy"); }), "READ_ERROR") << path;
        // A refused extraction must not leave even an empty target file behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "copy")) << path;
    }
    EXPECT_EQ(backup->read(backup->fetch("HomeDomain", "kept")), "k");
}

}  // namespace
}  // namespace velmora::device_backup
