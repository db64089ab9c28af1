/*
 * Opens a phone backup folder, finds files in its SQLite index, and reads or extracts them,
 * decrypting where needed. For an encrypted backup, Backup::open derives a key from the password,
 * unwraps the keybag's class keys with it, and uses one of those to decrypt the index into a
 * private temporary file. fetch() turns a domain and path into an Entry, which read(),
 * open_stored(), path_in_place() and extract_to() take to reach the stored file. Each file has its
 * own key, kept wrapped in its index row, so the class keys stay in memory with the open backup.
 * Problems are raised as Failure with a Reason that separates a wrong password, a folder that is
 * no backup, a file not stored and a read error.
 */
#include "velmora/device_backup/device_backup.h"
#include "velmora/device_backup/plist_guard.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/utf8_path.h"

#include <openssl/evp.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

namespace velmora::device_backup {

namespace fs = std::filesystem;

namespace {

// Being noreturn lets callers use it as the last statement of a branch without a return after it.
[[noreturn]] void fail(Reason reason, const std::string& message) {
    throw Failure(reason.source, reason.kind, message);
}

// Big-endian, as the numbers in the keybag are stored.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
// Little-endian, as the class number in front of a wrapped key is stored.
std::uint32_t le32(const unsigned char* p) {
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// Reads a whole file and returns false unless every byte arrived. On false, out may already have
// been resized or partly filled, so it must not be used.
bool slurp(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    if (size < 0) return false;
    in.seekg(0);
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), size);
    return static_cast<std::streamsize>(in.gcount()) == size;
}

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// A plist nested deeper than any backup writes reads as none rather than overflow
// the parser's stack.
PlistPtr parse_plist(const std::string& bytes) {
    plist_t root = nullptr;
    // The size test protects the cast to 32 bits. If any test fails, or the parser does, root
    // stays null and the result is an empty owner.
    if (!bytes.empty() && bytes.size() <= UINT32_MAX && plist_depth_ok(bytes))
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    return PlistPtr(root);
}

// A missing node, a node of another type and empty data all give an empty string, so callers need
// to test only for that.
std::string plist_data(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_DATA) return {};
    char* buf = nullptr;
    std::uint64_t len = 0;
    plist_get_data_val(node, &buf, &len);
    std::string out(buf ? buf : "", buf ? len : 0);
    free(buf);
    return out;
}

// A missing or non-boolean node reads as false, so a manifest without IsEncrypted is treated as
// unencrypted.
bool plist_bool(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
    std::uint8_t v = 0;
    plist_get_bool_val(node, &v);
    return v != 0;
}

// A file id names a stored file on disk; it must never carry a path.
bool valid_file_id(const std::string& id) {
    // The first two characters name the subfolder and the whole id names the file, so "ab12" is
    // looked for at ab/ab12. Allowing hex digits only keeps out dots and separators.
    if (id.size() < 3) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

void write_all(const fs::path& path, const std::string& contents) {
    platform::Stream f = platform::open_stream(path, platform::StreamMode::write);
    bool ok = f && std::fwrite(contents.data(), 1, contents.size(), f.get()) == contents.size();
    // Saved before fclose, which may overwrite it.
    int err = platform::stream_error();
    // Closing flushes buffered data, so a full disk may show up only here. A close error is
    // recorded only if the write itself had succeeded, so the first error is the one reported.
    if (f && std::fclose(f.release()) != 0 && ok) {
        ok = false;
        err = platform::stream_error();
    }
    if (!ok) throw fs::filesystem_error("cannot write", path, os_error_code(err));
}

// The header attributes of the bag, followed by one entry per class key.
struct Keybag {
    std::map<std::string, std::string> attrs;
    struct ClassKey {
        std::uint32_t clas = 0;
        std::uint32_t wrap = 0;
        std::string wpky;
    };
    std::vector<ClassKey> classes;
};

// Returns 0 when the tag is absent or its value is not four bytes long; open() treats an iteration
// count of 0 as damage.
std::uint32_t attr_u32(const std::map<std::string, std::string>& attrs, const char* tag) {
    auto it = attrs.find(tag);
    if (it == attrs.end() || it->second.size() != 4) return 0;
    return be32(reinterpret_cast<const unsigned char*>(it->second.data()));
}

// Reads a flat run of records: a 4-byte tag, a 4-byte big-endian length, then the value. "ITER"
// with length 4 and the value 00 00 27 10 takes 12 bytes and means 10000. The first UUID belongs
// to the bag itself, and each later one starts a new class key. Fewer than 8 bytes at the end are
// ignored.
Keybag parse_keybag(const std::string& blob) {
    Keybag bag;
    std::size_t pos = 0;
    int uuids = 0;
    Keybag::ClassKey* current = nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    while (pos + 8 <= blob.size()) {
        std::string tag(blob, pos, 4);
        std::uint32_t len = be32(p + pos + 4);
        pos += 8;
        // Compared with what is left rather than by adding to pos, so a huge length cannot wrap.
        // pos is at most the blob's size here, so the subtraction cannot wrap either.
        if (len > blob.size() - pos) fail(NOT_A_BACKUP, "The backup's keybag is damaged");
        std::string value(blob, pos, len);
        pos += len;
        if (tag == "UUID") {
            ++uuids;
            if (uuids >= 2) {
                bag.classes.emplace_back();
                // Growing the vector may move its elements, so the pointer is taken again after
                // each addition and the old one is not used any more.
                current = &bag.classes.back();
                continue;
            }
        }
        // Before the second UUID all tags, the first UUID included, describe the bag. Later ones
        // go to the current class, where unknown tags are skipped.
        if (!current) {
            bag.attrs[tag] = value;
        } else if (tag == "CLAS" && len == 4) {
            current->clas = be32(reinterpret_cast<const unsigned char*>(value.data()));
        } else if (tag == "WRAP" && len == 4) {
            current->wrap = be32(reinterpret_cast<const unsigned char*>(value.data()));
        } else if (tag == "WPKY") {
            current->wpky = value;
        }
    }
    return bag;
}

// Splits "u32 LE class + wrapped key" as the manifest and per-file keys store it.
bool split_class_key(const std::string& stored, std::uint32_t& clas, std::string& wrapped) {
    // 4 bytes of class number plus at least 24 of wrapped key, the size of a wrapped 16-byte key.
    // A 32-byte key wraps to 40 bytes, which makes 44 in all.
    if (stored.size() < 4 + 24) return false;
    clas = le32(reinterpret_cast<const unsigned char*>(stored.data()));
    wrapped = stored.substr(4);
    return true;
}

// PKCS#7 padding, or 0 when the tail is not valid padding.
std::size_t pkcs7_pad_length(const std::string& data) {
    // A last byte of 5 counts only if the last five bytes are all 5, and a whole block of sixteen
    // 16s gives 16. Returning 0 means that nothing is cut off, so callers can subtract the result
    // without a test.
    if (data.empty() || data.size() % 16 != 0) return 0;
    unsigned char n = static_cast<unsigned char>(data.back());
    if (n == 0 || n > 16) return 0;
    for (std::size_t i = data.size() - n; i < data.size(); ++i)
        if (static_cast<unsigned char>(data[i]) != n) return 0;
    return n;
}

struct FileInfo {
    std::uint64_t size = 0;
    // Tells a recorded size of zero from no recorded size, so that the check after decryption runs
    // only when there is something to compare.
    bool has_size = false;
    std::string encryption_key;
};

// Size and key from the MBFile keyed archive of a Files row.
FileInfo parse_file_blob(const std::string& blob) {
    // Whatever cannot be found keeps its default. The caller notices a missing key, since an empty
    // string is too short for split_class_key.
    FileInfo info;
    PlistPtr root = parse_plist(blob);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return info;
    plist_t objects = plist_dict_get_item(root.get(), "$objects");
    plist_t top = plist_dict_get_item(root.get(), "$top");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top) return info;
    // A keyed archive refers to its objects by index into $objects. This follows one such
    // reference, passes other nodes through unchanged, and gives null for an index outside the
    // array. The nodes belong to root and must not be used after it is freed.
    auto deref = [&](plist_t node) -> plist_t {
        if (!node || plist_get_node_type(node) != PLIST_UID) return node;
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        if (uid >= plist_array_get_size(objects)) return nullptr;
        return plist_array_get_item(objects, static_cast<std::uint32_t>(uid));
    };
    plist_t file = deref(plist_dict_get_item(top, "root"));
    if (!file || plist_get_node_type(file) != PLIST_DICT) return info;
    plist_t size = plist_dict_get_item(file, "Size");
    if (size && plist_get_node_type(size) == PLIST_UINT) {
        plist_get_uint_val(size, &info.size);
        info.has_size = true;
    }
    // The key may be an object holding its bytes under NS.data or a plain data node; both forms
    // are accepted.
    plist_t key = deref(plist_dict_get_item(file, "EncryptionKey"));
    if (key && plist_get_node_type(key) == PLIST_DICT) key = plist_dict_get_item(key, "NS.data");
    info.encryption_key = plist_data(key);
    return info;
}

}  // namespace

namespace crypto {

// Runs PBKDF2 up to twice: first with SHA-256 over dpsl and dpic, then with SHA-1 over salt and
// iter, taking the 32 bytes of the first round as its password. With an empty dpsl the first round
// is skipped and the password goes straight into the second. The result is the 32-byte key that
// unwraps the class keys.
std::string derive_key(const std::string& password, const std::string& dpsl, std::uint32_t dpic,
                       const std::string& salt, std::uint32_t iter) {
    std::string first = password;
    if (!dpsl.empty()) {
        std::string k1(32, '\0');
        if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(dpsl.data()), static_cast<int>(dpsl.size()),
                              static_cast<int>(dpic), EVP_sha256(), 32,
                              reinterpret_cast<unsigned char*>(k1.data())) != 1)
            fail(BAD_PASSWORD, "Key derivation failed");
        first = k1;
    }
    std::string k(32, '\0');
    if (PKCS5_PBKDF2_HMAC(first.data(), static_cast<int>(first.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iter), EVP_sha1(), 32, reinterpret_cast<unsigned char*>(k.data())) != 1)
        fail(BAD_PASSWORD, "Key derivation failed");
    return k;
}

namespace {
struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Any size but 16 selects the 256-bit cipher, so callers must supply a key of 16 or 32 bytes;
// aes_unwrap tests this itself.
const EVP_CIPHER* wrap_cipher(std::size_t kek_size) {
    return kek_size == 16 ? EVP_aes_128_wrap() : EVP_aes_256_wrap();
}
}  // namespace

std::string aes_wrap(const std::string& kek, const std::string& key) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Key wrap adds 8 bytes, so a 32-byte key becomes 40. The buffer has room to spare and is cut
    // to the length reported.
    std::string out(key.size() + 16, '\0');
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), wrap_cipher(kek.size()), nullptr,
                                   reinterpret_cast<const unsigned char*>(kek.data()), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
        throw Failure(FailureSource::crypto, FailureKind::protocol, "AES key wrap failed");
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

// AES key wrap carries an integrity check, so unwrapping with the wrong key fails instead of
// giving garbage. open() relies on this to recognise a wrong password. On false, key is left
// untouched. The shortest input, 24 bytes, holds a 16-byte key.
bool aes_unwrap(const std::string& kek, const std::string& wrapped, std::string& key) {
    if ((kek.size() != 32 && kek.size() != 16) || wrapped.size() < 24 || wrapped.size() % 8 != 0) return false;
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // OpenSSL wants this flag set before it accepts a key-wrap cipher through the EVP interface.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    std::string out(wrapped.size(), '\0');
    int len = 0, fin = 0;
    if (EVP_DecryptInit_ex(ctx.get(), wrap_cipher(kek.size()), nullptr,
                           reinterpret_cast<const unsigned char*>(kek.data()), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(wrapped.data()),
                          static_cast<int>(wrapped.size())) <= 0 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
        return false;
    out.resize(static_cast<std::size_t>(len + fin));
    key = std::move(out);
    return true;
}

namespace {
// Both directions share this code and the same fixed IV. Encryption keeps OpenSSL's default
// padding, so 20 bytes become 32, while decryption returns the padding with the data and leaves
// its removal to the caller.
std::string aes_cbc(const std::string& key, const std::string& in, bool encrypt) {
    if (key.size() != 32) throw Failure(FailureSource::crypto, FailureKind::protocol, "AES-256 needs a 32-byte key");
    Ctx ctx(EVP_CIPHER_CTX_new());
    static const unsigned char zero_iv[16] = {};
    std::string out(in.size() + 16, '\0');
    int len = 0, fin = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                          zero_iv, encrypt ? 1 : 0) != 1)
        throw Failure(FailureSource::crypto, FailureKind::protocol, "AES setup failed");
    // With padding on, the final step would fail on data that has none. The callers cut it off
    // with pkcs7_pad_length, which accepts both cases.
    if (!encrypt) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // OpenSSL counts in int, so the input size is cast. When decrypting, a partial last block
    // makes the final step fail.
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
        throw Failure(FailureSource::crypto, FailureKind::protocol, "AES-CBC failed (data not a whole number of blocks)");
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}
}  // namespace

std::string aes_cbc_encrypt(const std::string& key, const std::string& plain) { return aes_cbc(key, plain, true); }
std::string aes_cbc_decrypt(const std::string& key, const std::string& cipher) {
    return aes_cbc(key, cipher, false);
}

}  // namespace crypto

struct Backup::Impl {
    fs::path root;
    std::optional<platform::Folder> folder;  // root, open for the reads of stored files
    bool encrypted = false;
    // Unwrapped keys by class number; stays empty for an unencrypted backup.
    std::map<std::uint32_t, std::string> class_keys;
    std::optional<PrivateTempFile> plain_manifest;  // decrypted Manifest.db of an encrypted backup
    sqlite3* db = nullptr;
    sqlite3_stmt* by_id = nullptr;   // the index's primary key: SHA-1 of "domain-relativePath"
    sqlite3_stmt* lookup = nullptr;  // by domain and path, for indexes that name files otherwise

    // Statements must be finalized first, because sqlite3_close refuses to close a connection that
    // still has some. The null tests matter when open() throws halfway. The members are destroyed
    // after this body, so the decrypted index is deleted only once SQLite has closed it, as
    // Windows requires.
    ~Impl() {
        if (by_id) sqlite3_finalize(by_id);
        if (lookup) sqlite3_finalize(lookup);
        if (db) sqlite3_close(db);
    }

    // Follows the chain from the index row to the plain text: the row's blob gives the class and
    // wrapped key, the class key unwraps the file key, and that decrypts the contents. The cipher
    // text is taken by value, so callers can move it in.
    std::string decrypt_file(const Entry& entry, std::string cipher) const {
        FileInfo info = parse_file_blob(entry.file_blob);
        std::uint32_t clas = 0;
        std::string wrapped, key;
        if (!split_class_key(info.encryption_key, clas, wrapped))
            fail(READ_ERROR, "No key stored for " + entry.relative_path);
        auto ck = class_keys.find(clas);
        if (ck == class_keys.end() || !crypto::aes_unwrap(ck->second, wrapped, key) || key.size() != 32)
            fail(READ_ERROR, "Cannot unwrap the key of " + entry.relative_path);
        if (cipher.size() % 16 != 0) fail(READ_ERROR, "Damaged encrypted file: " + entry.relative_path);
        std::string plain = crypto::aes_cbc_decrypt(key, cipher);
        // A 20-byte file is stored as 32 bytes with 12 of padding, and cutting those leaves 20 to
        // compare with the recorded size.
        plain.resize(plain.size() - pkcs7_pad_length(plain));
        // CBC has no integrity check of its own, so a differing length is the sign of damage
        // available here.
        if (info.has_size && plain.size() != info.size)
            fail(READ_ERROR, "Decrypted size does not match for " + entry.relative_path);
        return plain;
    }
};

// The folder is made first and the empty file inside it. If the body throws, the destructor will
// not run, so the folder is removed by hand before the exception goes on.
PrivateTempFile::PrivateTempFile(const std::string& suffix) : dir_(platform::make_temp_dir("velmora-private-")) {
    try {
        path_ = dir_ / platform::utf8_path("data" + suffix);
        write_all(path_, {});
    } catch (...) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

PrivateTempFile::~PrivateTempFile() {
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string immutable_sqlite_uri(const fs::path& path) {
    std::string p = fs::absolute(path).generic_string();
    // A Windows path such as C:/x becomes /C:/x, so that the drive is not read as part of the
    // URI's authority.
    if (p.empty() || p[0] != '/') p.insert(0, "/");
    std::string uri = "file:";
    static const char* hex = "0123456789ABCDEF";
    // Other bytes are percent-encoded: "a b?" becomes "a%20b%3F". A bare question mark would
    // otherwise start the query part. The unsigned type keeps bytes above 127 valid for isalnum
    // and for the hex table.
    for (unsigned char c : p) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    // Tells SQLite that the file cannot change, so it takes no locks and looks for no journal
    // beside it.
    return uri + "?immutable=1";
}

// A quick look that needs no password and throws nothing for an ordinary folder. Manifest.db alone
// decides whether it is a backup; without a readable Manifest.plist, the encrypted flag keeps its
// initial value.
Probe probe(const fs::path& root) {
    Probe p;
    std::error_code ec;
    if (!fs::is_directory(root, ec) || !fs::is_regular_file(root / "Manifest.db", ec)) return p;
    p.is_backup = true;
    std::string bytes;
    if (slurp(root / "Manifest.plist", bytes)) {
        PlistPtr manifest = parse_plist(bytes);
        if (manifest && plist_get_node_type(manifest.get()) == PLIST_DICT)
            p.encrypted = plist_bool(plist_dict_get_item(manifest.get(), "IsEncrypted"));
    }
    return p;
}

Backup::Backup(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because the unique_ptr has to be able to delete it.
Backup::~Backup() = default;
bool Backup::encrypted() const { return impl_->encrypted; }

// Checks the folder, reads the manifest, unlocks the index if it is encrypted, and then prepares
// the two lookup statements. A throw at any point lets Impl's destructor clean up what exists so
// far.
std::unique_ptr<Backup> Backup::open(const fs::path& root, const std::string& password) {
    auto impl = std::make_unique<Impl>();
    impl->root = root;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) fail(NOT_A_BACKUP, "Backup folder not found: " + root.string());
    try {
        impl->folder.emplace(root);
    } catch (const fs::filesystem_error& e) {
        fail(NOT_A_BACKUP, "Cannot open the backup folder " + root.string() + ": " + e.code().message());
    }
    fs::path manifest_db = root / "Manifest.db";
    if (!fs::is_regular_file(manifest_db, ec))
        fail(NOT_A_BACKUP, "Not a device backup (no Manifest.db): " + root.string());

    std::string plist_bytes;
    // Stays null when there is no Manifest.plist. The backup then counts as unencrypted, and the
    // branch that reads further manifest entries is not entered.
    PlistPtr manifest;
    if (slurp(root / "Manifest.plist", plist_bytes)) {
        manifest = parse_plist(plist_bytes);
        if (!manifest || plist_get_node_type(manifest.get()) != PLIST_DICT)
            fail(NOT_A_BACKUP, "Not a device backup (unreadable Manifest.plist): " + root.string());
        impl->encrypted = plist_bool(plist_dict_get_item(manifest.get(), "IsEncrypted"));
    }

    fs::path index_path = manifest_db;
    if (impl->encrypted) {
        if (password.empty()) fail(BAD_PASSWORD, "This backup is encrypted: its password is needed");
        Keybag bag = parse_keybag(plist_data(plist_dict_get_item(manifest.get(), "BackupKeyBag")));
        auto attr = [&](const char* tag) {
            auto it = bag.attrs.find(tag);
            return it == bag.attrs.end() ? std::string() : it->second;
        };
        std::string salt = attr("SALT");
        std::uint32_t iter = attr_u32(bag.attrs, "ITER");
        // Checked before the derivation, so a damaged keybag is not reported as a wrong password.
        if (salt.empty() || iter == 0 || bag.classes.empty())
            fail(NOT_A_BACKUP, "The backup's keybag is missing or damaged");
        std::string kek = crypto::derive_key(password, attr("DPSL"), attr_u32(bag.attrs, "DPIC"), salt, iter);
        for (const auto& c : bag.classes) {
            // Only entries with the bit of value 2 set in WRAP are unwrapped with the password's
            // key: 2 and 3 qualify, 1 does not.
            if (!(c.wrap & 2) || c.wpky.empty()) continue;
            std::string key;
            // A single failed integrity check is enough to reject the password, so a partly
            // unlocked backup is never returned.
            if (!crypto::aes_unwrap(kek, c.wpky, key)) fail(BAD_PASSWORD, "Wrong backup password");
            impl->class_keys[c.clas] = key;
        }
        if (impl->class_keys.empty()) fail(NOT_A_BACKUP, "The backup's keybag holds no usable keys");

        std::uint32_t clas = 0;
        std::string wrapped, mkey;
        if (!split_class_key(plist_data(plist_dict_get_item(manifest.get(), "ManifestKey")), clas, wrapped))
            fail(NOT_A_BACKUP, "The backup's manifest key is missing");
        // The index key is wrapped with one of the class keys just recovered, and its first four
        // bytes say which.
        auto ck = impl->class_keys.find(clas);
        if (ck == impl->class_keys.end() || !crypto::aes_unwrap(ck->second, wrapped, mkey) || mkey.size() != 32)
            fail(BAD_PASSWORD, "Wrong backup password");
        std::string cipher;
        if (!slurp(manifest_db, cipher) || cipher.empty() || cipher.size() % 16 != 0)
            fail(NOT_A_BACKUP, "The backup's Manifest.db is damaged");
        // A 4096-byte database with a block of padding decrypts to 4112 bytes. The remainder of 16
        // shows that there is padding to cut, while an exact multiple of 512 is kept whole even if
        // its last bytes look like padding.
        std::string plain = crypto::aes_cbc_decrypt(mkey, cipher);
        // Releases the encrypted copy, since the plain one of about the same size is still in
        // memory.
        cipher.clear();
        cipher.shrink_to_fit();
        // SQLite files are whole pages (512 bytes and up); a block beyond that is padding.
        if (plain.size() % 512 != 0) plain.resize(plain.size() - pkcs7_pad_length(plain));
        // The explicit length of 16 includes the NUL that ends SQLite's file header. Decrypted
        // text shorter than that simply compares unequal.
        if (plain.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0)
            fail(BAD_PASSWORD, "Wrong backup password (Manifest.db does not decrypt)");
        // Owned by impl, so the decrypted index exists for as long as the database connection that
        // reads it.
        impl->plain_manifest.emplace(".db");
        write_all(impl->plain_manifest->path(), plain);
        index_path = impl->plain_manifest->path();
    }

    // The chain stops at the first step that fails. by_id gets all three values bound, while
    // lookup uses only the domain and path but keeps the same parameter numbers, so that
    // run_lookup can serve both.
    if (sqlite3_open_v2(immutable_sqlite_uri(index_path).c_str(), &impl->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                        nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(impl->db,
                           "SELECT fileID, file FROM Files WHERE fileID = ?1 AND domain = ?2 AND relativePath = ?3 "
                           "AND flags = 1",
                           -1, &impl->by_id, nullptr) != SQLITE_OK ||
        // Unary plus keeps SQLite on the path index: the domain index would scan every media file.
        sqlite3_prepare_v2(impl->db,
                           "SELECT fileID, file FROM Files WHERE +domain = ?2 AND relativePath = ?3 AND +flags = 1",
                           -1, &impl->lookup, nullptr) != SQLITE_OK) {
        // The message is copied before the throw, which destroys impl and closes the connection
        // that owns the text. db is null only if SQLite could not allocate a handle.
        std::string why = impl->db ? sqlite3_errmsg(impl->db) : "cannot open";
        fail(NOT_A_BACKUP, "Not a device backup (Manifest.db: " + why + "): " + root.string());
    }
    return std::unique_ptr<Backup>(new Backup(std::move(impl)));
}

namespace {
// Gives 40 lower-case hex digits, the form in which the index is searched for a file id.
std::string sha1_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

// One row of a lookup statement into `e`; SQLITE_ROW, SQLITE_DONE or an error code.
int run_lookup(sqlite3_stmt* st, const std::string& id, std::string_view domain, std::string_view path, Entry& e) {
    sqlite3_reset(st);
    // SQLITE_STATIC makes SQLite keep the caller's pointers instead of copying. That holds because
    // the strings outlive the step and the bindings are cleared before returning.
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, domain.data(), static_cast<int>(domain.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        // Values are copied out before the reset, which invalidates SQLite's pointers. The text is
        // fetched before its byte count, so the count belongs to the converted text.
        const auto* fid = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        e.file_id.assign(fid ? fid : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        const void* blob = sqlite3_column_blob(st, 1);
        e.file_blob.assign(blob ? static_cast<const char*>(blob) : "",
                           static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
    }
    // Leaves the statement idle and without pointers into the caller's strings.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc;
}
}  // namespace

// Confirms that each row with flags = 1 has a stored file, and throws at the first that does not.
// Contents are neither read nor decrypted, so damage inside a file goes unnoticed here.
void Backup::check_whole() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(impl_->db, "SELECT fileID, domain, relativePath FROM Files WHERE flags = 1", -1, &st,
                           nullptr) != SQLITE_OK)
        fail(READ_ERROR, std::string("Cannot list the backup's files: ") + sqlite3_errmsg(impl_->db));
    // Finalizes the statement on every way out, including the throws inside the loop.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(st, sqlite3_finalize);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto text = [&](int column) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
            return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
        };
        std::string id = text(0);
        std::string where = text(1) + "-" + text(2);
        if (!valid_file_id(id)) fail(READ_ERROR, "Bad file id in the backup index for " + where);
        std::error_code ec;
        fs::path folder = impl_->root / platform::utf8_path(id.substr(0, 2));
        // symlink_status looks at the entry itself, so a link in place of the folder or file
        // counts as missing. An absent path gives a not-found status and ends the same way.
        if (!fs::is_directory(fs::symlink_status(folder, ec)) ||
            !fs::is_regular_file(fs::symlink_status(folder / platform::utf8_path(id), ec)))
            fail(READ_ERROR, "A file the backup lists is missing: " + where);
    }
    // The loop also ends on an error, which must not pass for the end of the list.
    if (rc != SQLITE_DONE) fail(READ_ERROR, std::string("Cannot list the backup's files: ") + sqlite3_errmsg(impl_->db));
}

// Tries the computed id first and searches by domain and path only if that finds no row; an SQL
// error is not retried. The text "A-B-c" can come from domain "A-B" with path "c" or from "A" with
// "B-c", which is why the id query also compares both columns. The row's blob stays in the Entry,
// since decrypting needs its key.
Entry Backup::fetch(std::string_view domain, std::string_view relative_path) {
    std::string where = std::string(domain) + "-" + std::string(relative_path);
    Entry e;
    int rc = run_lookup(impl_->by_id, sha1_hex(where), domain, relative_path, e);
    if (rc == SQLITE_DONE) rc = run_lookup(impl_->lookup, {}, domain, relative_path, e);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(READ_ERROR, "Cannot look up " + where + ": " + sqlite3_errmsg(impl_->db));
    if (rc == SQLITE_DONE) fail(NOT_STORED, "Not in the backup: " + where);
    if (!valid_file_id(e.file_id)) fail(READ_ERROR, "Bad file id in the backup index for " + where);
    e.domain = domain;
    e.relative_path = relative_path;
    return e;
}

namespace {
// Outside input decides which stored file is read: no link inside the backup folder
// is followed, so a backup that links to files elsewhere gives those files to no one.
platform::InFile open_stored_file(const platform::Folder& root, const Entry& entry) {
    // Checked again although fetch() has done so, because an Entry handed in need not come from
    // there.
    if (!valid_file_id(entry.file_id)) fail(READ_ERROR, "Bad file id: " + entry.file_id);
    try {
        return platform::InFile::open_below(root, platform::utf8_path(entry.file_id.substr(0, 2)) / platform::utf8_path(entry.file_id));
    } catch (const fs::filesystem_error& e) {
        fail(READ_ERROR, "Stored file missing or not a plain file for " + entry.domain + "-" + entry.relative_path +
                             " (" + e.code().message() + ")");
    }
}
}  // namespace

// Gives the bytes as stored, so for an encrypted backup they are still cipher text; read()
// decrypts them.
platform::InFile Backup::open_stored(const Entry& entry) const { return open_stored_file(*impl_->folder, entry); }

// Holds the whole file in memory, and for an encrypted backup the cipher text and the plain text
// at the same time.
std::string Backup::read(const Entry& entry) {
    std::string data;
    try {
        data = open_stored(entry).read_all();
    } catch (const fs::filesystem_error& e) {
        fail(READ_ERROR, "Cannot read the stored file for " + entry.domain + "-" + entry.relative_path + " (" +
                             e.code().message() + ")");
    }
    if (!impl_->encrypted) return data;
    return impl_->decrypt_file(entry, std::move(data));
}

// An empty path means that the stored file cannot be used directly and has to be extracted.
// Opening the file first makes a missing one fail here instead of in the caller.
fs::path Backup::path_in_place(const Entry& entry) {
    if (impl_->encrypted) return {};
    return open_stored(entry).path();
}

// A plain file is copied from the open source without passing through a string, while an encrypted
// one is decrypted in memory first and then written.
void Backup::extract_to(const Entry& entry, platform::StagedFile& out) {
    if (!impl_->encrypted) {
        platform::InFile source = open_stored(entry);
        out.copy_from(source);
        return;
    }
    out.write(read(entry));
}

void Backup::extract_to(const Entry& entry, const fs::path& target) {
    platform::StagedFile out(target);
    extract_to(entry, out);
    // Reached only once all content has been written; an exception above leaves the staged file
    // uncommitted.
    out.commit();
}

}  // namespace velmora::device_backup
