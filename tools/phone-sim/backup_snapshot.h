#pragma once
// What the simulated phone's backup service sends: the items it backs up (the
// scenario's backup_files folder, DOMAIN/relative/path), the file records of
// Manifest.db (MBFile keyed archives), Manifest.db itself, and for encrypted
// backups the keybag, class keys, per-file keys and AES-256-CBC streams.
// Plain functions, safe from any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::phonesim::backup {

// One file or folder under backup_files/DOMAIN/. Symbolic links and other
// special files are skipped, so nothing outside the folder is ever sent.
struct Item {
    std::string domain;
    std::string relative_path;  // "" for the domain's own folder
    std::filesystem::path host;
    bool directory = false;
    std::uint64_t size = 0, mode = 0, inode = 0;
    std::int64_t mtime = 0, ctime = 0, birth = 0;  // seconds since 1970
};
// Every item, folders before their contents, in a stable order. An empty `root`
// gives none. Throws std::filesystem::filesystem_error when the folder cannot be read.
std::vector<Item> scan_items(const std::filesystem::path& root);

// SHA-1 hex of "domain-relativePath": the row's key and the stored file's name.
std::string file_id(const std::string& domain, const std::string& relative_path);

// The MBFile of a Files row.
struct FileRecord {
    std::string relative_path;
    std::uint64_t size = 0, mode = 0, inode = 0;
    std::int64_t mtime = 0, ctime = 0, birth = 0;
    std::uint32_t protection_class = 0;
    std::string encryption_key;  // u32 little-endian class + wrapped key; empty when unencrypted
};
FileRecord record_of(const Item& item);
std::string archive_record(const FileRecord& record);
std::optional<FileRecord> parse_record(const std::string& blob);
// True when the item still is what the record describes, so need not be sent
// again. Times have whole seconds only, so a record whose change time is not
// older than the scan that made it (`scanned_at`, seconds since 1970) is not
// trusted: the file may have changed again within that second.
bool unchanged(const Item& item, const FileRecord& record, std::int64_t scanned_at);

struct Row {
    std::string file_id, domain, relative_path;
    int flags = 1;  // 1 file, 2 folder
    std::string blob;
};
void write_manifest_db(const std::filesystem::path& path, const std::vector<Row>& rows);
// Absent when the file is no readable manifest.
std::optional<std::vector<Row>> read_manifest_db(const std::filesystem::path& path);

// Keybag: class keys wrapped with the key derived from the backup password.
using ClassKeys = std::map<std::uint32_t, std::string>;
struct Keybag {
    std::string bytes;
    ClassKeys class_keys;
};
constexpr std::uint32_t kFileClass = 4;      // NSFileProtectionNone-like: what most files use
constexpr std::uint32_t kManifestClass = 3;  // the class that wraps the manifest key
// `rounds`: PBKDF2-HMAC-SHA256 rounds; the second, SHA-1 stage takes rounds / 1000 (at least 1).
Keybag new_keybag(const std::string& password, std::uint32_t rounds);
// Absent when the bag is damaged or the password does not unwrap its keys.
std::optional<ClassKeys> unlock_keybag(const std::string& bytes, const std::string& password);
// u32 little-endian class + the RFC 3394-wrapped key, as EncryptionKey and ManifestKey hold it.
std::string wrap_with_class(const ClassKeys& keys, std::uint32_t clas, const std::string& key);
std::optional<std::string> unwrap_with_class(const ClassKeys& keys, const std::string& stored);

std::string random_bytes(std::size_t n);

// AES-256-CBC with a zero IV and PKCS#7 padding, a piece at a time.
class CbcStream {
public:
    CbcStream(const std::string& key, bool encrypt);
    ~CbcStream();
    CbcStream(const CbcStream&) = delete;
    CbcStream& operator=(const CbcStream&) = delete;
    std::string update(const char* data, std::size_t size);
    // Throws std::runtime_error when decrypting bytes with bad padding (wrong key).
    std::string finish();

private:
    void* ctx_;
};
// Whole files through CbcStream; throws std::runtime_error on a read, write or key fault.
void crypt_file(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& key,
                bool encrypt);

}  // namespace velmora::phonesim::backup
