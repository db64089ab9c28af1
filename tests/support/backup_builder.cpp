/*
 * Builds iPhone backup folders and the message and contact databases inside them, as test data.
 * BackupBuilder writes each stored file as it is added but only remembers its index row; finish()
 * then writes the manifest database and the plists, so a backup is incomplete until it is called.
 * An empty password gives a plain backup, any other an encrypted one, and that choice steers both
 * adding and finishing. SmsDbBuilder and AddressBookBuilder write straight to their own SQLite
 * file and return row ids, which callers pass back to join rows together. The message builder
 * works in an open transaction, so its rows reach other connections only after commit() or
 * destruction.
 */
#include "tests/support/backup_builder.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/temp_dir.h"
#include "platform/utf8_path.h"

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

// Class numbers run from 1 to CLASSES while class_keys_ counts from 0, so class 4 uses
// class_keys_[3]. The two class constants below must stay within that range.
constexpr int CLASSES = 4;
constexpr std::uint32_t FILE_CLASS = 4;
constexpr std::uint32_t MANIFEST_CLASS = 3;

// Keys and salts are new on each call, so two encrypted backups with the same contents differ byte
// for byte; compare them after decryption.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

// Used for the numbers and lengths inside the key bag: 4 becomes 00 00 00 04.
std::string u32be(std::uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24), s[1] = char(v >> 16), s[2] = char(v >> 8), s[3] = char(v);
    return s;
}
// Used for the class number in front of a wrapped key, which has the opposite byte order to the
// key bag: 4 becomes 04 00 00 00.
std::string u32le(std::uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v), s[1] = char(v >> 8), s[2] = char(v >> 16), s[3] = char(v >> 24);
    return s;
}
// One key bag entry: four tag characters, a big-endian length, then the value. The tag must have
// at least four characters, since exactly four are read. tlv("VERS", u32be(4)) gives 12 bytes: the
// tag, 00 00 00 04 for the length and 00 00 00 04 for the value.
std::string tlv(const char* tag, const std::string& value) { return std::string(tag, 4) + u32be(std::uint32_t(value.size())) + value; }

// The result is fixed at 32 bytes, the key size AES-256 needs, so it can serve as a wrapping key
// or as the password of a second round.
std::string pbkdf2(const std::string& pass, const std::string& salt, std::uint32_t rounds, const EVP_MD* md) {
    std::string out(32, '\0');
    PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      int(salt.size()), int(rounds), md, 32, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Shared by key wrapping and file encryption. Wrapping adds 8 bytes, so a 32-byte key becomes 40.
// CBC pads up to the next 16-byte block and adds a whole block when the input already fits: 5
// bytes become 16, and 16 become 32. The 32 spare bytes in the buffer cover both cases.
std::string evp(const EVP_CIPHER* cipher, const std::string& key, const std::string& in, bool wrap) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL refuses wrap ciphers through this interface unless the flag is set, and it has to be
    // set before the init call.
    if (wrap) EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    static const unsigned char zero_iv[16] = {};
    std::string out(in.size() + 32, '\0');
    int len = 0, fin = 0;
    // With no IV given, key wrap falls back on its standard initial value; CBC gets sixteen zero
    // bytes, so a reader must start from the same zero IV.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       wrap ? nullptr : zero_iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    // In CBC mode this call writes the last padded block, placed right after the bytes already
    // produced. The resize below then trims the buffer to the real length.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(std::size_t(len + fin));
    return out;
}
std::string wrap_key(const std::string& kek, const std::string& key) { return evp(EVP_aes_256_wrap(), kek, key, true); }
std::string encrypt(const std::string& key, const std::string& plain) { return evp(EVP_aes_256_cbc(), key, plain, false); }

// Creates missing parent folders and replaces an existing file, so adding the same backup path
// twice keeps the later contents.
void write_bytes(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Leaves the plist with the caller, who still has to free it. The library allocates the buffer, so
// it is copied into the string and then freed here.
std::string to_bin(plist_t p) {
    char* bin = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(p, &bin, &len);
    std::string out(bin, len);
    free(bin);
    return out;
}

// Accepts three codes because it serves both prepare, which returns OK, and step, which returns
// ROW or DONE.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Accepts several statements in one string and stops at the first that fails; the ones before it
// have already run.
void exec_sql(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied before the free, because the exception text needs the message after SQLite's
        // buffer is gone.
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("SQL failed: " + msg);
    }
}

// Starts from an empty file: an old one is removed, and the error code overload keeps a missing
// one from throwing. Journal and disk syncing are off for speed, so a transaction cannot be relied
// on to roll back; the code here only commits.
sqlite3* open_new(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path.string());
    exec_sql(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    return db;
}

// The caller must finalize the statement. The SQL text doubles as the label in the error message.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
    return st;
}

// A missing value becomes NULL, while a present but empty string is stored as empty, so tests can
// tell the two apart. SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because some
// callers pass temporaries that are gone before the insert runs.
void bind_opt(sqlite3_stmt* st, int i, const std::optional<std::string>& v, bool blob = false) {
    if (!v) sqlite3_bind_null(st, i);
    else if (blob) sqlite3_bind_blob(st, i, v->data(), int(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_text(st, i, v->data(), int(v->size()), SQLITE_TRANSIENT);
}

// Runs a bound insert and returns the new row id. Reset and clear come before the check, so the
// statement is ready for reuse even when the insert throws, and no value carries over into the
// next row.
std::int64_t step_insert(sqlite3* db, sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    check(rc, db, "insert");
    return sqlite3_last_insert_rowid(db);
}

}  // namespace

// The class keys are made here rather than in finish(), because add_file already needs one to wrap
// each file's key. Without a password the list stays empty and must not be indexed.
BackupBuilder::BackupBuilder(fs::path root, std::string password, KeyDerivation kdf)
    : root_(std::move(root)), password_(std::move(password)), kdf_(kdf) {
    fs::create_directories(root_);
    if (!password_.empty())
        for (int i = 0; i < CLASSES; ++i) class_keys_.push_back(random_bytes(32));
}

BackupBuilder::~BackupBuilder() = default;

// The id is the SHA-1 of domain, a dash and the path, as 40 lowercase hex digits. It depends on
// nothing else, so the same pair gives the same id in any backup.
std::string BackupBuilder::file_id(const std::string& domain, const std::string& relative_path) {
    std::string s = domain + "-" + relative_path;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    // Each snprintf writes two digits and a terminator that the next pair overwrites; the last
    // terminator lands at index 40, which is why one extra byte is reserved.
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The uid values are positions in $objects, so the append order below must match them. Without a
// key: 0 is $null, 1 the file, 2 the path, 3 the MBFile class. With a key: 3 is the data object, 4
// its class, and MBFile moves to 5. Inserting an object means renumbering the ones after it.
std::string BackupBuilder::mbfile_blob(const std::string& relative_path, std::uint64_t size,
                                       const std::string& key) const {
    // NSKeyedArchiver: $objects[1] is the MBFile, strings and data by reference.
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(root, "$version", plist_new_uint(100000));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(1));
    plist_dict_set_item(root, "$top", top);
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_t file = plist_new_dict();
    plist_dict_set_item(file, "$class", plist_new_uid(key.empty() ? 3 : 5));
    plist_dict_set_item(file, "Size", plist_new_uint(size));
    // Octal for a regular file that its owner can write and others can read. Times and owner are
    // fixed too, so records differ only in path, size and key.
    plist_dict_set_item(file, "Mode", plist_new_uint(0100644));
    plist_dict_set_item(file, "UserID", plist_new_uint(501));
    plist_dict_set_item(file, "GroupID", plist_new_uint(501));
    plist_dict_set_item(file, "Birth", plist_new_uint(1700000000));
    plist_dict_set_item(file, "LastModified", plist_new_uint(1700000000));
    plist_dict_set_item(file, "LastStatusChange", plist_new_uint(1700000000));
    plist_dict_set_item(file, "ProtectionClass", plist_new_uint(FILE_CLASS));
    plist_dict_set_item(file, "RelativePath", plist_new_uid(2));
    if (!key.empty()) plist_dict_set_item(file, "EncryptionKey", plist_new_uid(3));
    plist_array_append_item(objects, file);
    plist_array_append_item(objects, plist_new_string(relative_path.c_str()));
    if (!key.empty()) {
        plist_t data = plist_new_dict();
        plist_dict_set_item(data, "NS.data", plist_new_data(key.data(), key.size()));
        plist_dict_set_item(data, "$class", plist_new_uid(4));
        plist_array_append_item(objects, data);
        plist_t cls = plist_new_dict();
        plist_dict_set_item(cls, "$classname", plist_new_string("NSMutableData"));
        plist_array_append_item(objects, cls);
    }
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string("MBFile"));
    plist_array_append_item(objects, cls);
    plist_dict_set_item(root, "$objects", objects);
    std::string out = to_bin(root);
    // Frees the whole tree, since each node was handed to its parent when it was set or appended;
    // freeing a child separately would be a double free.
    plist_free(root);
    return out;
}

// Writes the stored file at once, under a folder named by the first two digits of its id, but its
// index row waits in rows_ until finish(). In an encrypted backup each file has its own random
// key, wrapped under the class 4 key.
void BackupBuilder::add_file(const std::string& domain, const std::string& relative_path, const std::string& contents) {
    // The number after the path is the flags column: 1 for files and links, 2 for directories.
    Row row{file_id(domain, relative_path), domain, relative_path, 1, {}};
    fs::path stored = root_ / velmora::platform::utf8_path(row.file_id.substr(0, 2)) / velmora::platform::utf8_path(row.file_id);
    if (password_.empty()) {
        write_bytes(stored, contents);
        row.blob = mbfile_blob(relative_path, contents.size(), {});
    } else {
        std::string key = random_bytes(32);
        write_bytes(stored, encrypt(key, contents));
        // Size is the length before encryption, so a reader can drop the padding: a 5-byte file
        // occupies 16 bytes on disk but records 5. The key field is 44 bytes, 4 for the class and
        // 40 for the wrapped key.
        row.blob = mbfile_blob(relative_path, contents.size(),
                               u32le(FILE_CLASS) + wrap_key(class_keys_[FILE_CLASS - 1], key));
    }
    rows_.push_back(std::move(row));
}

// Adds an index row without storing a file. The id is taken as given and need not match the hash
// of domain and path, so a test can index a file that is absent or an id that is malformed.
void BackupBuilder::add_index_row(const std::string& domain, const std::string& relative_path,
                                  const std::string& id) {
    rows_.push_back({id, domain, relative_path, 1, mbfile_blob(relative_path, 0, {})});
}

// Puts a symbolic link where the stored file would be. The index row looks like an ordinary empty
// file without a key, so only the disk shows the difference. The target need not exist, but a file
// already stored at that place makes this throw.
void BackupBuilder::add_link(const std::string& domain, const std::string& relative_path, const fs::path& target) {
    fs::path stored = stored_path(domain, relative_path);
    fs::create_directories(stored.parent_path());
    fs::create_symlink(target, stored);
    rows_.push_back({file_id(domain, relative_path), domain, relative_path, 1, mbfile_blob(relative_path, 0, {})});
}

// Computed from the names alone, without looking at the disk, so it also answers for files that
// were never added.
fs::path BackupBuilder::stored_path(const std::string& domain, const std::string& relative_path) const {
    std::string id = file_id(domain, relative_path);
    return root_ / velmora::platform::utf8_path(id.substr(0, 2)) / velmora::platform::utf8_path(id);
}

// Directories have only an index row: nothing is stored on disk, and the empty blob becomes NULL
// in finish().
void BackupBuilder::add_directory(const std::string& domain, const std::string& relative_path) {
    rows_.push_back({file_id(domain, relative_path), domain, relative_path, 2, {}});
}

// Call once, after the last add; a second call does nothing, so rows added later never reach the
// index. The flag is set before the work starts, so a call that threw is not repeated either. The
// destructor does not call this.
void BackupBuilder::finish() {
    if (finished_) return;
    finished_ = true;
    TempDir scratch("velmora-builder");
    // With a password the readable database is built in a scratch folder, and only its encrypted
    // copy enters the backup. The scratch folder must outlive the read near the end of the
    // encryption block.
    fs::path db_path = password_.empty() ? root_ / "Manifest.db" : scratch / "Manifest.db";
    sqlite3* db = open_new(db_path);
    exec_sql(db,
             "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
             "CREATE INDEX FilesDomainIdx ON Files(domain);"
             "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
             "CREATE INDEX FilesFlagsIdx ON Files(flags);"
             "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);"
             "BEGIN;");
    // When two rows share an id, the one added last replaces the earlier one instead of failing on
    // the primary key.
    sqlite3_stmt* st = prepare(db, "INSERT OR REPLACE INTO Files VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const Row& r : rows_) {
        sqlite3_bind_text(st, 1, r.file_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, r.domain.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, r.relative_path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 4, r.flags);
        if (r.blob.empty()) sqlite3_bind_null(st, 5);
        else sqlite3_bind_blob(st, 5, r.blob.data(), int(r.blob.size()), SQLITE_TRANSIENT);
        step_insert(db, st);
    }
    sqlite3_finalize(st);
    exec_sql(db, "COMMIT;");
    // Closed before the file is read back for encryption, so the copy holds the finished database.
    sqlite3_close(db);

    plist_t manifest = plist_new_dict();
    plist_dict_set_item(manifest, "Version", plist_new_string("10.0"));
    plist_dict_set_item(manifest, "IsEncrypted", plist_new_bool(!password_.empty()));
    plist_t lockdown = plist_new_dict();
    plist_dict_set_item(lockdown, "DeviceName", plist_new_string("Test iPhone"));
    plist_dict_set_item(lockdown, "ProductVersion", plist_new_string("17.0"));
    plist_dict_set_item(manifest, "Lockdown", lockdown);
    if (!password_.empty()) {
        std::string dpsl = random_bytes(20), salt = random_bytes(20);
        // The password goes through two rounds: SHA-256 with dpsl and dpic, then SHA-1 with salt
        // and iter over that result. A reader repeats this in the same order from the values
        // stored in the bag, so both must change together.
        std::string kek = pbkdf2(pbkdf2(password_, dpsl, kdf_.dpic, EVP_sha256()), salt, kdf_.iter, EVP_sha1());
        // The bag opens with its own header, including a UUID and a WRAP of its own. Each UUID
        // after that starts a class entry, so the header has to come first.
        std::string bag = tlv("VERS", u32be(4)) + tlv("TYPE", u32be(1)) + tlv("UUID", random_bytes(16)) +
                          tlv("HMCK", random_bytes(40)) + tlv("WRAP", u32be(0)) + tlv("SALT", salt) +
                          tlv("ITER", u32be(kdf_.iter)) + tlv("DPWT", u32be(1)) + tlv("DPIC", u32be(kdf_.dpic)) +
                          tlv("DPSL", dpsl);
        // Entry i describes class i + 1: the last one, i = 3, carries CLAS 4 and the wrapped
        // class_keys_[3], the key add_file uses. WPKY is 40 bytes, the 32-byte class key wrapped
        // under the password key.
        for (int i = 0; i < CLASSES; ++i)
            bag += tlv("UUID", random_bytes(16)) + tlv("CLAS", u32be(std::uint32_t(i + 1))) + tlv("WRAP", u32be(2)) +
                   tlv("KTYP", u32be(0)) + tlv("WPKY", wrap_key(kek, class_keys_[std::size_t(i)]));
        plist_dict_set_item(manifest, "BackupKeyBag", plist_new_data(bag.data(), bag.size()));
        std::string manifest_key = random_bytes(32);
        // Same layout as a file's key, but under class 3: 4 bytes of class number, then the
        // 40-byte wrapped key. It goes in the plist because the database it unlocks cannot hold
        // it.
        std::string stored = u32le(MANIFEST_CLASS) + wrap_key(class_keys_[MANIFEST_CLASS - 1], manifest_key);
        plist_dict_set_item(manifest, "ManifestKey", plist_new_data(stored.data(), stored.size()));
        // The database is encrypted as one stream. Its size is a multiple of the SQLite page size,
        // so padding adds a full 16-byte block to the copy.
        write_bytes(root_ / "Manifest.db", encrypt(manifest_key, read_file(db_path)));
    }
    write_bytes(root_ / "Manifest.plist", to_bin(manifest));
    plist_free(manifest);

    // This plist and the status one below are written unencrypted even when a password is set, as
    // is Manifest.plist, which holds the key bag.
    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "Device Name", plist_new_string("Test iPhone"));
    plist_dict_set_item(info, "Product Version", plist_new_string("17.0"));
    write_bytes(root_ / "Info.plist", to_bin(info));
    plist_free(info);
    plist_t status = plist_new_dict();
    plist_dict_set_item(status, "BackupState", plist_new_string("new"));
    plist_dict_set_item(status, "IsFullBackup", plist_new_bool(false));
    plist_dict_set_item(status, "Version", plist_new_string("3.3"));
    plist_dict_set_item(status, "SnapshotState", plist_new_string("finished"));
    write_bytes(root_ / "Status.plist", to_bin(status));
    plist_free(status);
}

// Each of these factories fills only the columns of its own feature and leaves the others at their
// defaults. To combine features on one message, set more fields on the returned value.
NewerColumns NewerColumns::reaction(std::string target, std::int64_t type, std::optional<std::string> emoji) {
    NewerColumns n;
    n.associated_message_guid = std::move(target);
    n.associated_message_type = type;
    n.associated_message_emoji = std::move(emoji);
    return n;
}
NewerColumns NewerColumns::reply_to(std::string original) {
    NewerColumns n;
    n.thread_originator_guid = std::move(original);
    return n;
}
// The time is stored exactly as given, with no change of unit or epoch. Zero counts as not edited
// in add_message. The summary is meant to be binary, such as the output of edit_summary.
NewerColumns NewerColumns::edited(std::int64_t when, std::optional<std::string> summary) {
    NewerColumns n;
    n.date_edited = when;
    n.message_summary_info = std::move(summary);
    return n;
}
NewerColumns NewerColumns::retracted(std::int64_t when) {
    NewerColumns n;
    n.date_retracted = when;
    return n;
}
NewerColumns NewerColumns::effect(std::string style) {
    NewerColumns n;
    n.expressive_send_style_id = std::move(style);
    return n;
}
NewerColumns NewerColumns::card(std::string bundle) {
    NewerColumns n;
    n.balloon_bundle_id = std::move(bundle);
    return n;
}

// Builds a binary plist in which "ec" maps part "0" to its versions, in the order given, and "ep"
// lists part 0 as edited. Two versions give two items, each with its text as an attributed body
// under "t" and its time under "d". Only single-part messages can be described.
std::string edit_summary(const std::vector<TextVersion>& versions) {
    plist_t root = plist_new_dict();
    plist_t ec = plist_new_dict();
    plist_t part = plist_new_array();
    for (const auto& v : versions) {
        plist_t item = plist_new_dict();
        std::string body = attributed_body(v.text);
        plist_dict_set_item(item, "t", plist_new_data(body.data(), body.size()));
        plist_dict_set_item(item, "d", plist_new_real(v.seconds));
        plist_array_append_item(part, item);
    }
    plist_dict_set_item(ec, "0", part);
    plist_dict_set_item(root, "ec", ec);
    plist_t edited_parts = plist_new_array();
    plist_array_append_item(edited_parts, plist_new_uint(0));
    plist_dict_set_item(root, "ep", edited_parts);
    std::string out = to_bin(root);
    plist_free(root);
    return out;
}

// Wraps the text between a fixed head and tail, with its length in front. Lengths count bytes, not
// characters: below 128 they take one byte; longer ones take 0x81 and two bytes, low byte first,
// so 300 becomes 81 2C 01. The text must stay under 65,536 bytes to fit.
std::string attributed_body(const std::string& text) {
    static const char prefix[] =
        "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01\x40\x84\x84\x84\x12NSAttributedString\x00\x84\x84"
        "\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01\x2b";
    // The size is given explicitly because the literal contains zero bytes, which would cut a
    // plain C string short; minus one drops the terminator.
    std::string blob(prefix, sizeof prefix - 1);
    if (text.size() < 0x80) {
        blob += char(text.size());
    } else {
        blob += '\x81';
        blob += char(text.size() & 0xFF);
        blob += char((text.size() >> 8) & 0xFF);
    }
    blob += text;
    static const char tail[] = "\x86\x84\x02iI\x01\x05\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x86\x86";
    blob.append(tail, sizeof tail - 1);
    return blob;
}

// Creates the tables and prepares the inserts that later calls reuse. The current schema has nine
// message columns that the older one lacks. The script ends with BEGIN, so inserts share one
// transaction until commit() or the destructor ends it.
SmsDbBuilder::SmsDbBuilder(const fs::path& path, Schema schema) : db_(open_new(path)), schema_(schema) {
    const bool current = schema == Schema::current;
    // The message table's closing bracket comes from the schema branch, not from the first text
    // block: either the extra columns and a bracket, or the bracket alone.
    exec_sql(db_, std::string(R"SQL(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT,
  service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service));
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
  state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT,
  account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT,
  group_id TEXT, is_filtered INTEGER DEFAULT 0, successful_query INTEGER);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
  replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT,
  attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT,
  account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER,
  is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0,
  is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0,
  cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT)SQL") +
                       (current ? R"SQL(, associated_message_guid TEXT,
  associated_message_type INTEGER DEFAULT 0, balloon_bundle_id TEXT, expressive_send_style_id TEXT,
  thread_originator_guid TEXT, message_summary_info BLOB, date_edited INTEGER DEFAULT 0,
  date_retracted INTEGER DEFAULT 0, associated_message_emoji TEXT))SQL"
                                : ")") +
                       R"SQL(;
CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0,
  PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT,
  transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT,
  total_bytes INTEGER DEFAULT 0);
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id));
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join(chat_id, message_date, message_id);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join(attachment_id);
BEGIN;
)SQL");
    handle_ = prepare(db_, "INSERT INTO handle (id, service) VALUES (?1, ?2)");
    chat_ = prepare(db_, "INSERT INTO chat (guid, style, chat_identifier, service_name, display_name) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)");
    // Both forms keep the first seven parameters in the same places, so add_message can bind those
    // without asking which schema is in use.
    message_ = prepare(db_, current ? "INSERT INTO message (guid, text, attributedBody, date, is_from_me, handle_id, "
                                      "service, associated_message_guid, associated_message_type, "
                                      "associated_message_emoji, thread_originator_guid, date_edited, date_retracted, "
                                      "message_summary_info, expressive_send_style_id, balloon_bundle_id) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"
                                    : "INSERT INTO message (guid, text, attributedBody, date, is_from_me, handle_id, "
                                      "service) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // The join row copies the message's date when it is linked, so the message must be inserted
    // first. A message without a date gives NULL here, not the column's default of 0.
    link_ = prepare(db_, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, "
                         "(SELECT date FROM message WHERE ROWID = ?2))");
    attachment_ = prepare(db_, "INSERT INTO attachment (guid, filename, mime_type) VALUES (?1, ?2, ?3)");
    attach_ = prepare(db_, "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?1, ?2)");
}

// Statements are finalized first, since sqlite3_close will not close a connection that still has
// live ones. SQLite is called directly and results are ignored, because exec_sql could throw out
// of a destructor.
SmsDbBuilder::~SmsDbBuilder() {
    for (sqlite3_stmt* st : {handle_, chat_, message_, link_, attachment_, attach_}) sqlite3_finalize(st);
    // Autocommit is off while the opening BEGIN is still pending. It must be ended here, because
    // the switch to write-ahead logging below cannot happen inside a transaction.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // The phone keeps its messages database in write-ahead-log mode; a backed-up copy says so in its header.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
}

// The same id may appear once for each service; repeating both id and service breaks the unique
// rule and throws.
std::int64_t SmsDbBuilder::add_handle(const std::string& id, const std::string& service) {
    bind_opt(handle_, 1, id);
    bind_opt(handle_, 2, service);
    return step_insert(db_, handle_);
}

// Only integers go into this SQL text, so it needs no quoting. Adding the same member to a chat
// twice throws.
void SmsDbBuilder::add_member(std::int64_t chat_id, std::int64_t handle_id) {
    exec("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (" + std::to_string(chat_id) + ", " +
         std::to_string(handle_id) + ")");
}

// The counter at the end keeps the guid unique even for a repeated identifier: a first SMS chat
// called chat9 gets "SMS;-;chat9;1". Messages and attachments draw on the same counter, so numbers
// within one kind may skip.
std::int64_t SmsDbBuilder::add_chat(const std::string& chat_identifier, const std::optional<std::string>& display_name,
                                    const std::string& service) {
    std::string guid = service + ";-;" + chat_identifier + ";" + std::to_string(++guid_);
    bind_opt(chat_, 1, guid);
    // A given display name, even an empty one, selects style 43; no name selects 45.
    sqlite3_bind_int(chat_, 2, display_name ? 43 : 45);
    bind_opt(chat_, 3, chat_identifier);
    bind_opt(chat_, 4, service);
    bind_opt(chat_, 5, display_name);
    return step_insert(db_, chat_);
}

// Inserts a message and returns its row id, but does not place it in a chat; that takes a call to
// link(). A missing date is stored as NULL, which is different from a date of 0.
std::int64_t SmsDbBuilder::add_message(const Message& m, const NewerColumns& n) {
    bind_opt(message_, 1, "M-" + std::to_string(++guid_));
    bind_opt(message_, 2, m.text);
    bind_opt(message_, 3, m.attributed_body, true);
    if (m.date) sqlite3_bind_int64(message_, 4, *m.date);
    else sqlite3_bind_null(message_, 4);
    sqlite3_bind_int(message_, 5, m.from_me ? 1 : 0);
    sqlite3_bind_int64(message_, 6, m.handle_id);
    bind_opt(message_, 7, m.service);
    // For the type and the two dates zero means unset, while an optional string counts as set even
    // when it is empty.
    bool newer = n.associated_message_guid || n.associated_message_type || n.associated_message_emoji ||
                 n.thread_originator_guid || n.date_edited || n.date_retracted || n.message_summary_info ||
                 n.expressive_send_style_id || n.balloon_bundle_id;
    if (schema_ == Schema::current) {
        bind_opt(message_, 8, n.associated_message_guid);
        sqlite3_bind_int64(message_, 9, n.associated_message_type);
        bind_opt(message_, 10, n.associated_message_emoji);
        bind_opt(message_, 11, n.thread_originator_guid);
        sqlite3_bind_int64(message_, 12, n.date_edited);
        sqlite3_bind_int64(message_, 13, n.date_retracted);
        bind_opt(message_, 14, n.message_summary_info, true);
        bind_opt(message_, 15, n.expressive_send_style_id);
        bind_opt(message_, 16, n.balloon_bundle_id);
    } else if (newer) {
        // Refuses instead of silently dropping the extra values. The seven values already bound do
        // no harm, since the next call binds each of them again.
        throw std::invalid_argument("an iOS 9 messages database has no columns for reactions, replies or edits");
    }
    return step_insert(db_, message_);
}

// Reads on the builder's own connection, so it finds messages not yet committed. An empty result
// stands for no such row, and the statement is finalized before the throw.
std::string SmsDbBuilder::guid(std::int64_t message_id) {
    sqlite3_stmt* st = prepare(db_, "SELECT guid FROM message WHERE ROWID = ?1");
    sqlite3_bind_int64(st, 1, message_id);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (out.empty()) throw std::runtime_error("no message " + std::to_string(message_id));
    return out;
}

// Linking the same message to the same chat twice breaks the primary key and throws; linking it to
// a second chat is allowed.
void SmsDbBuilder::link(std::int64_t chat_id, std::int64_t message_id) {
    sqlite3_bind_int64(link_, 1, chat_id);
    sqlite3_bind_int64(link_, 2, message_id);
    step_insert(db_, link_);
}

// Writes only the database row. The file it names has to be added to the backup separately, and
// leaving out the name stores NULL.
std::int64_t SmsDbBuilder::add_attachment(const std::optional<std::string>& filename,
                                          const std::optional<std::string>& mime) {
    bind_opt(attachment_, 1, "A-" + std::to_string(++guid_));
    bind_opt(attachment_, 2, filename);
    bind_opt(attachment_, 3, mime);
    return step_insert(db_, attachment_);
}

// Takes the ids returned by add_message and add_attachment; repeating a pair throws.
void SmsDbBuilder::attach(std::int64_t message_id, std::int64_t attachment_id) {
    sqlite3_bind_int64(attach_, 1, message_id);
    sqlite3_bind_int64(attach_, 2, attachment_id);
    step_insert(db_, attach_);
}

// Runs on the same connection, so it sees uncommitted rows and, before commit(), becomes part of
// the open transaction.
void SmsDbBuilder::exec(const std::string& sql) { exec_sql(db_, sql); }

// Makes the rows visible to other connections while the builder is still alive. No new transaction
// is opened, so later inserts commit one by one and a second call does nothing.
void SmsDbBuilder::commit() {
    if (sqlite3_get_autocommit(db_) == 0) exec_sql(db_, "COMMIT;");
}

// Unlike the message builder, this opens no transaction: each insert commits by itself and can be
// read at once from another connection.
AddressBookBuilder::AddressBookBuilder(const fs::path& path) : db_(open_new(path)) {
    exec_sql(db_, R"SQL(
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
  FirstPhonetic TEXT, MiddlePhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT, Note TEXT,
  Kind INTEGER, Birthday TEXT, JobTitle TEXT, Nickname TEXT, Prefix TEXT, Suffix TEXT, CreationDate INTEGER,
  ModificationDate INTEGER);
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, identifier INTEGER,
  label INTEGER, value TEXT, guid TEXT);
CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value));
)SQL");
}

AddressBookBuilder::~AddressBookBuilder() { sqlite3_close(db_); }

// Inserts the person first, because the contact values need the new row id as their record_id.
// That id is returned so a thumbnail can be attached to the same person.
std::int64_t AddressBookBuilder::add_person(const std::optional<std::string>& first,
                                            const std::optional<std::string>& last,
                                            const std::optional<std::string>& organization,
                                            const std::vector<std::string>& values) {
    sqlite3_stmt* person = prepare(db_, "INSERT INTO ABPerson (First, Last, Organization) VALUES (?1, ?2, ?3)");
    bind_opt(person, 1, first);
    bind_opt(person, 2, last);
    bind_opt(person, 3, organization);
    std::int64_t id = step_insert(db_, person);
    sqlite3_finalize(person);
    sqlite3_stmt* value = prepare(db_, "INSERT INTO ABMultiValue (record_id, property, identifier, value) "
                                       "VALUES (?1, ?2, ?3, ?4)");
    int identifier = 0;
    for (const auto& v : values) {
        sqlite3_bind_int64(value, 1, id);
        // An @ sign decides the property: 4 with one, 3 without. The identifier counts across both
        // kinds, so a phone number followed by an e-mail address gives (3, 0) and (4, 1).
        sqlite3_bind_int(value, 2, v.find('@') != std::string::npos ? 4 : 3);
        sqlite3_bind_int(value, 3, identifier++);
        bind_opt(value, 4, v);
        step_insert(db_, value);
    }
    sqlite3_finalize(value);
    return id;
}

// Writes a complete image database and closes it before returning. Each record_id should be one
// returned by add_person, since nothing here checks that the person exists. Columns not named in
// the insert stay NULL.
void write_address_book_images(const fs::path& path, const std::vector<Thumbnail>& thumbnails) {
    sqlite3* db = open_new(path);
    exec_sql(db, "CREATE TABLE ABThumbnailImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER, "
                 "format INTEGER, derived_from_format INTEGER, data BLOB, crop_x INTEGER, crop_y INTEGER, "
                 "crop_width INTEGER, crop_height INTEGER)");
    sqlite3_stmt* st = prepare(db, "INSERT INTO ABThumbnailImage (record_id, format, data) VALUES (?1, 0, ?2)");
    for (const auto& t : thumbnails) {
        sqlite3_bind_int64(st, 1, t.record_id);
        bind_opt(st, 2, t.data, true);
        step_insert(db, st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

std::string tiny_jpeg() {
    static const char bytes[] =
        "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x43"
        "\x00\x10\x0b\x0c\x0e\x0c\x0a\x10\x0e\x0d\x0e\x12\x11\x10\x13\x18\x28\x1a\x18\x16\x16\x18\x31\x23"
        "\x25\x1d\x28\x3a\x33\x3d\x3c\x39\x33\x38\x37\x40\x48\x5c\x4e\x40\x44\x57\x45\x37\x38\x50\x6d\x51"
        "\x57\x5f\x62\x67\x68\x67\x3e\x4d\x71\x79\x70\x64\x78\x5c\x65\x67\x63\xff\xdb\x00\x43\x01\x11\x12"
        "\x12\x18\x15\x18\x2f\x1a\x1a\x2f\x63\x42\x38\x42\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
        "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
        "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\xff\xc0\x00\x11\x08\x00\x08\x00\x08\x03"
        "\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xc4\x00\x15\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x01\xff\xc4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\xff\xc4\x00\x15\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x02\x05\xff\xc4\x00\x14\x11\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\xa0\x0a\x2b\xff\xd9";
    // The image contains zero bytes, so the length is passed along with the pointer; without it
    // the string would end at the first zero.
    return {bytes, sizeof bytes - 1};
}

std::string tiny_png() {
    static const char bytes[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02"
        "\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x38\xa1\xa1\x01"
        "\x44\x0c\x10\x0a\x00\x21\x2e\x04\x61\x1e\xe0\x6d\xc2\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
        "\x82";
    // As with the JPEG, the length comes from sizeof, less the terminator that the compiler adds
    // to the literal.
    return {bytes, sizeof bytes - 1};
}

}  // namespace velmora::testing
