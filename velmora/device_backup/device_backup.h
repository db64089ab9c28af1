#pragma once
// Reader of device-backup folders as the phone's backup service writes them:
// Manifest.db indexes the stored files by domain and relative path, each file lives
// at fileID[0:2]/fileID, and an encrypted backup is unlocked with the backup password
// (keybag in Manifest.plist, class keys, per-file keys, AES-256-CBC).
//
// Threading: a Backup is used by one thread at a time (it owns one SQLite
// connection and one prepared statement). Separate Backup objects are independent.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/files.h"

namespace velmora::device_backup {

// Failure kinds (velmora::Failure::kind()) raised here.
inline constexpr const char* NOT_A_BACKUP = "NotADeviceBackup";   // missing folder, no Manifest.db, damaged index
inline constexpr const char* BAD_PASSWORD = "BackupPasswordError"; // encrypted and the password is missing or wrong
inline constexpr const char* NOT_STORED = "FileNotInBackup";       // no file under that domain and path
inline constexpr const char* READ_ERROR = "BackupReadError";       // stored file missing on disk or damaged

// What a folder looks like before opening it: lets a caller ask for a password
// only when one is needed.
struct Probe {
    bool is_backup = false;
    bool encrypted = false;
};
Probe probe(const std::filesystem::path& root);

// One stored file of an open backup.
struct Entry {
    std::string file_id;
    std::string domain;
    std::string relative_path;
    std::string file_blob;  // the MBFile archive (holds size and key of an encrypted file)
};

class Backup {
public:
    // Opens `root` with `password` (empty for an unencrypted backup). Throws Failure
    // NOT_A_BACKUP or BAD_PASSWORD.
    static std::unique_ptr<Backup> open(const std::filesystem::path& root, const std::string& password = {});
    ~Backup();
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    bool encrypted() const;

    // Every stored file the index lists is present as a plain file. Throws Failure
    // READ_ERROR naming the first one missing.
    void check_whole();

    // The regular file stored under domain + relative path. Throws Failure NOT_STORED.
    Entry fetch(std::string_view domain, std::string_view relative_path);

    // The complete contents, decrypted when the backup is encrypted. Throws Failure READ_ERROR.
    std::string read(const Entry& entry);

    // The stored file as it lies in the folder (the cipher text of an encrypted
    // backup). A stored file that is a link, or lies in a linked folder, is refused:
    // nothing outside the backup folder is ever read through it. Safe from any
    // thread (no database access). Throws Failure READ_ERROR.
    platform::InFile open_stored(const Entry& entry) const;

    // The stored file's path when it can be read in place (an unencrypted backup),
    // else empty. Throws Failure READ_ERROR when the stored file is missing or a link.
    std::filesystem::path path_in_place(const Entry& entry);

    // Writes the contents (decrypted when the backup is encrypted) into `out`
    // without holding the whole file twice; an unencrypted file is copied by the OS.
    // Throws Failure READ_ERROR for a source fault, std::filesystem::filesystem_error
    // for a target fault.
    void extract_to(const Entry& entry, platform::StagedFile& out);
    // The same into a new file that then replaces `target` (never written through).
    void extract_to(const Entry& entry, const std::filesystem::path& target);

    struct Impl;

private:
    explicit Backup(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// An SQLite URI that opens `path` read-only as an immutable file: no locks and no
// -wal/-shm files beside it (the phone's databases are in write-ahead-log mode).
// Open with SQLITE_OPEN_READONLY | SQLITE_OPEN_URI.
std::string immutable_sqlite_uri(const std::filesystem::path& path);

// A uniquely named empty file in a folder of its own under the system's temporary
// folder. The folder is readable by this user only, so decrypted contents written
// to the file are never exposed; both go with the object.
class PrivateTempFile {
public:
    explicit PrivateTempFile(const std::string& suffix);
    ~PrivateTempFile();
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_, path_;
};

// Building blocks, exposed for tests and for writers of test backups.
namespace crypto {
// The key that unwraps the keybag's class keys: PBKDF2-HMAC-SHA256 over the
// password with dpsl/dpic (skipped when dpsl is empty), then PBKDF2-HMAC-SHA1 with
// salt/iter. 32 bytes.
std::string derive_key(const std::string& password, const std::string& dpsl, std::uint32_t dpic,
                       const std::string& salt, std::uint32_t iter);
// RFC 3394 with the default check value. unwrap returns false on an integrity failure.
std::string aes_wrap(const std::string& kek, const std::string& key);
bool aes_unwrap(const std::string& kek, const std::string& wrapped, std::string& key);
// AES-256-CBC, zero IV. encrypt pads with PKCS#7; decrypt leaves padding in place.
std::string aes_cbc_encrypt(const std::string& key, const std::string& plain);
std::string aes_cbc_decrypt(const std::string& key, const std::string& cipher);
}  // namespace crypto

}  // namespace velmora::device_backup
