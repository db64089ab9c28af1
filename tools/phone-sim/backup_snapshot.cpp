/*
 * Turns a host folder into the parts of a phone backup and reads those parts back: the list of
 * files, a record for each file, the Manifest.db index, the keybag and the encrypted contents.
 * scan_items yields Items, record_of and archive_record turn an Item into a binary plist, and
 * parse_record reverses that so unchanged can compare an older record with a fresh Item.
 * new_keybag creates the class keys with which wrap_with_class seals a file key; unlock_keybag and
 * unwrap_with_class go the other way. crypt_file passes file contents through CbcStream. The
 * functions share no mutable state, so the caller carries results between them.
 */
#include "tools/phone-sim/backup_snapshot.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <plist/plist.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "velmora/device_backup/device_backup.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim::backup {

namespace fs = std::filesystem;
namespace crypto = velmora::device_backup::crypto;

namespace {

// Each cast keeps only the low eight bits, so 258 becomes the bytes 00 00 01 02. The braces pick
// the character-list constructor, which keeps zero bytes instead of ending the string at them.
std::string u32be(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Only the class number in front of a wrapped file key uses this byte order; the keybag's own
// numbers are big-endian. Class 3 becomes 03 00 00 00.
std::string u32le(std::uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// The caller must make sure that four bytes exist from at onwards, as nothing is checked here. The
// step through unsigned char stops a byte such as 0xFF from being sign-extended and filling the
// higher bytes with ones.
std::uint32_t read_u32be(const std::string& s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
// Tag, big-endian length, then value; the length counts the value alone. tlv("WRAP", u32be(2)) is
// 12 bytes: the four letters, 00 00 00 04, 00 00 00 02. The tag must have at least four characters
// because exactly four are copied.
std::string tlv(const char* tag, const std::string& value) {
    return std::string(tag, 4) + u32be(static_cast<std::uint32_t>(value.size())) + value;
}

// sqlite3_close refuses to close a connection that still has unfinalized statements, so statements
// have to be finalized before a Db goes out of scope.
struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, SqliteCloser>;

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The message is copied first because sqlite3_free releases the buffer it lives in.
        std::string why = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("Manifest.db: " + why);
    }
}

// A missing key and a value of another type both give 0, so callers cannot tell these from a
// stored zero.
std::uint64_t uint_of(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    std::uint64_t v = 0;
    if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &v);
    return v;
}

}  // namespace

// Each real directory directly under root is one domain, named after the folder; loose files
// beside them are ignored. An empty root gives an empty list, while a root that cannot be opened
// makes directory_iterator throw.
std::vector<Item> scan_items(const fs::path& root) {
    std::vector<Item> items;
    if (root.empty()) return items;
    auto add = [&](const std::string& domain, const std::string& relative, const fs::path& host) {
        struct stat st {};
        // lstat describes a link itself rather than its target, which lets the type test below
        // reject it. An entry that has vanished since the walk is left out without an error.
        if (::lstat(host.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;  // links and the like stay home
        Item item;
        item.domain = domain;
        item.relative_path = relative;
        item.host = host;
        item.directory = S_ISDIR(st.st_mode);
        item.size = item.directory ? 0 : static_cast<std::uint64_t>(st.st_size);
        item.mode = st.st_mode;
        item.inode = st.st_ino;
        item.mtime = st.st_mtim.tv_sec;
        item.ctime = st.st_ctim.tv_sec;
        // struct stat has no creation time here, so the modification time fills the field.
        item.birth = st.st_mtim.tv_sec;
        items.push_back(std::move(item));
        return true;
    };
    std::vector<fs::path> domains;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.is_directory() && !entry.is_symlink()) domains.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes the result repeatable for the same
    // tree.
    std::sort(domains.begin(), domains.end());
    for (const auto& domain_dir : domains) {
        const std::string domain = domain_dir.filename().string();
        // The domain folder itself becomes an item with an empty relative path, ahead of its
        // contents.
        add(domain, "", domain_dir);
        std::vector<std::pair<std::string, fs::path>> found;
        // Links are not followed (the default), so the walk stays inside the folder.
        for (auto it = fs::recursive_directory_iterator(domain_dir); it != fs::recursive_directory_iterator(); ++it)
            found.emplace_back(it->path().lexically_relative(domain_dir).generic_string(), it->path());
        // Sorting by relative path also puts a folder before what it holds, since "a" is a prefix
        // of "a/b" and so compares lower.
        std::sort(found.begin(), found.end());
        for (const auto& [relative, host] : found) add(domain, relative, host);
    }
    return items;
}

// Hashes domain, a hyphen and the relative path with SHA-1, so the id depends on the name and not
// on the contents. For "HomeDomain" and "Library/x" the hashed text is "HomeDomain-Library/x". The
// 20 digest bytes come out as 40 lowercase hex digits.
std::string file_id(const std::string& domain, const std::string& relative_path) {
    const std::string text = domain + "-" + relative_path;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    // Two hex digits plus the terminating null that snprintf writes.
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// Neither the domain nor an encryption key is filled in here. With the key left empty,
// archive_record writes the shorter, unkeyed layout until a caller sets one.
FileRecord record_of(const Item& item) {
    FileRecord r;
    r.relative_path = item.relative_path;
    r.size = item.size;
    r.mode = item.mode;
    r.inode = item.inode;
    r.mtime = item.mtime;
    r.ctime = item.ctime;
    r.birth = item.birth;
    r.protection_class = item.directory ? 0 : kFileClass;
    return r;
}

// Directories never count as unchanged. The last test is strict because times are kept in whole
// seconds: with ctime 100 and scanned_at 100, a second write within that same second could leave
// equal timestamps, so the file is treated as changed. With scanned_at 101 it can match.
bool unchanged(const Item& item, const FileRecord& record, std::int64_t scanned_at) {
    return !item.directory && item.size == record.size && item.mtime == record.mtime &&
           item.ctime == record.ctime && item.inode == record.inode && item.mode == record.mode &&
           record.ctime < scanned_at;
}

// The containers take ownership of every node handed to them, so releasing root frees the whole
// tree and the inner nodes must not be freed separately.
std::string archive_record(const FileRecord& r) {
    // NSKeyedArchiver: $objects[1] is the MBFile; strings and data by reference.
    Plist root(plist_new_dict());
    plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(root.get(), "$version", plist_new_uint(100000));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(1));
    plist_dict_set_item(root.get(), "$top", top);
    // UIDs are positions in this array, so the append order below must match them. Index 0 is
    // $null, 1 the file and 2 its path. With a key, 3 is the data object, 4 its class and 5 the
    // MBFile class; without one, the MBFile class moves up to 3, hence the choice between 5 and 3
    // for $class.
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    const bool keyed = !r.encryption_key.empty();
    plist_t file = plist_new_dict();
    plist_dict_set_item(file, "$class", plist_new_uid(keyed ? 5 : 3));
    plist_dict_set_item(file, "Birth", plist_new_uint(static_cast<std::uint64_t>(r.birth)));
    plist_dict_set_item(file, "Flags", plist_new_uint(0));
    plist_dict_set_item(file, "GroupID", plist_new_uint(501));
    plist_dict_set_item(file, "InodeNumber", plist_new_uint(r.inode));
    plist_dict_set_item(file, "LastModified", plist_new_uint(static_cast<std::uint64_t>(r.mtime)));
    plist_dict_set_item(file, "LastStatusChange", plist_new_uint(static_cast<std::uint64_t>(r.ctime)));
    plist_dict_set_item(file, "Mode", plist_new_uint(r.mode));
    plist_dict_set_item(file, "ProtectionClass", plist_new_uint(r.protection_class));
    plist_dict_set_item(file, "RelativePath", plist_new_uid(2));
    plist_dict_set_item(file, "Size", plist_new_uint(r.size));
    plist_dict_set_item(file, "UserID", plist_new_uint(501));
    if (keyed) plist_dict_set_item(file, "EncryptionKey", plist_new_uid(3));
    plist_array_append_item(objects, file);
    plist_array_append_item(objects, plist_new_string(r.relative_path.c_str()));
    if (keyed) {
        plist_t data = plist_new_dict();
        plist_dict_set_item(data, "$class", plist_new_uid(4));
        plist_dict_set_item(data, "NS.data", plist_new_data(r.encryption_key.data(), r.encryption_key.size()));
        plist_array_append_item(objects, data);
        plist_t cls = plist_new_dict();
        plist_dict_set_item(cls, "$classname", plist_new_string("NSMutableData"));
        plist_t classes = plist_new_array();
        plist_array_append_item(classes, plist_new_string("NSMutableData"));
        plist_array_append_item(classes, plist_new_string("NSData"));
        plist_array_append_item(classes, plist_new_string("NSObject"));
        plist_dict_set_item(cls, "$classes", classes);
        plist_array_append_item(objects, cls);
    }
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string("MBFile"));
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string("MBFile"));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_dict_set_item(cls, "$classes", classes);
    plist_array_append_item(objects, cls);
    plist_dict_set_item(root.get(), "$objects", objects);
    return to_binary(root.get());
}

// Returns nullopt only when the outer structure or the root object is unusable. Missing or
// mistyped fields inside the file object fall back to 0 or an empty string. The nodes are borrowed
// from root, so their contents are copied into the result before root is released.
std::optional<FileRecord> parse_record(const std::string& blob) {
    Plist root = parse_plist(blob.data(), blob.size());
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    plist_t objects = plist_dict_get_item(root.get(), "$objects");
    plist_t top = plist_dict_get_item(root.get(), "$top");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top || plist_get_node_type(top) != PLIST_DICT)
        return std::nullopt;
    // Follows one reference level. A node that is not a UID is returned as it is, so values stored
    // inline work too, and a UID beyond the end of the array becomes null, which the callers test
    // for.
    auto deref = [&](plist_t node) -> plist_t {
        if (!node || plist_get_node_type(node) != PLIST_UID) return node;
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        if (uid >= plist_array_get_size(objects)) return nullptr;
        return plist_array_get_item(objects, static_cast<std::uint32_t>(uid));
    };
    plist_t file = deref(plist_dict_get_item(top, "root"));
    if (!file || plist_get_node_type(file) != PLIST_DICT) return std::nullopt;
    FileRecord r;
    plist_t path = deref(plist_dict_get_item(file, "RelativePath"));
    if (path && plist_get_node_type(path) == PLIST_STRING) {
        std::uint64_t length = 0;
        const char* s = plist_get_string_ptr(path, &length);
        r.relative_path.assign(s ? s : "", s ? length : 0);
    }
    r.size = uint_of(file, "Size");
    r.mode = uint_of(file, "Mode");
    r.inode = uint_of(file, "InodeNumber");
    r.mtime = static_cast<std::int64_t>(uint_of(file, "LastModified"));
    r.ctime = static_cast<std::int64_t>(uint_of(file, "LastStatusChange"));
    r.birth = static_cast<std::int64_t>(uint_of(file, "Birth"));
    r.protection_class = static_cast<std::uint32_t>(uint_of(file, "ProtectionClass"));
    plist_t key = deref(plist_dict_get_item(file, "EncryptionKey"));
    // The key may be an object wrapping its bytes in NS.data, as archive_record writes it, or a
    // plain data node; both end at the same check below.
    if (key && plist_get_node_type(key) == PLIST_DICT) key = plist_dict_get_item(key, "NS.data");
    if (key && plist_get_node_type(key) == PLIST_DATA) {
        std::uint64_t length = 0;
        const char* d = plist_get_data_ptr(key, &length);
        r.encryption_key.assign(d ? d : "", d ? length : 0);
    }
    return r;
}

void write_manifest_db(const fs::path& path, const std::vector<Row>& rows) {
    std::error_code ec;
    // The CREATE statements would fail on tables left from an earlier run. The error code overload
    // keeps a failed removal from throwing.
    fs::remove(path, ec);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open(path.c_str(), &raw);
    // sqlite3_open usually hands back a handle even when it fails, so ownership is taken before rc
    // is checked.
    Db db(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot create " + path.string());
    // All inserts share the one transaction opened by the final BEGIN, which avoids a commit per
    // row. With the journal off nothing can be rolled back, so an interrupted write may leave an
    // incomplete database.
    exec(db.get(),
         "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
         "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
         "CREATE INDEX FilesDomainIdx ON Files(domain);"
         "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
         "CREATE INDEX FilesFlagsIdx ON Files(flags);"
         "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);"
         "BEGIN;");
    sqlite3_stmt* st = nullptr;
    // fileID is the primary key, so when two rows have the same id the later one replaces the
    // earlier.
    if (sqlite3_prepare_v2(db.get(), "INSERT OR REPLACE INTO Files VALUES (?1, ?2, ?3, ?4, ?5)", -1, &st, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error(std::string("Manifest.db: ") + sqlite3_errmsg(db.get()));
    for (const Row& r : rows) {
        // SQLITE_STATIC makes SQLite use the strings in place rather than copy them. That holds
        // because rows outlives the loop and every parameter is bound again before the next step.
        sqlite3_bind_text(st, 1, r.file_id.data(), static_cast<int>(r.file_id.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 2, r.domain.data(), static_cast<int>(r.domain.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 3, r.relative_path.data(), static_cast<int>(r.relative_path.size()), SQLITE_STATIC);
        sqlite3_bind_int(st, 4, r.flags);
        sqlite3_bind_blob(st, 5, r.blob.data(), static_cast<int>(r.blob.size()), SQLITE_STATIC);
        rc = sqlite3_step(st);
        // The reset must come before the next round's binds, since a statement that has been
        // stepped does not accept new values until then. rc already holds the result of the step.
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
            sqlite3_finalize(st);
            throw std::runtime_error(std::string("Manifest.db: ") + sqlite3_errmsg(db.get()));
        }
    }
    sqlite3_finalize(st);
    exec(db.get(), "COMMIT;");
}

// nullopt means the database could not be opened, queried or read to its end; a valid but empty
// table gives an empty vector instead.
std::optional<std::vector<Row>> read_manifest_db(const fs::path& path) {
    sqlite3* raw = nullptr;
    // SQLITE_OPEN_URI is needed for the name to be parsed as a URI instead of a literal file name.
    int rc = sqlite3_open_v2(velmora::device_backup::immutable_sqlite_uri(path).c_str(), &raw,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return std::nullopt;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT fileID, domain, relativePath, flags, file FROM Files", -1, &st,
                           nullptr) != SQLITE_OK)
        return std::nullopt;
    std::vector<Row> rows;
    // The text is fetched before its byte count, so that the count refers to the converted UTF-8
    // form. SQL NULL becomes an empty string.
    auto text = [&](int column) {
        const char* s = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
        return std::string(s ? s : "", s ? static_cast<std::size_t>(sqlite3_column_bytes(st, column)) : 0);
    };
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Row r;
        r.file_id = text(0);
        r.domain = text(1);
        r.relative_path = text(2);
        r.flags = sqlite3_column_int(st, 3);
        const void* blob = sqlite3_column_blob(st, 4);
        r.blob.assign(static_cast<const char*>(blob), blob ? static_cast<std::size_t>(sqlite3_column_bytes(st, 4)) : 0);
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    // The loop also ends on a read error. Rows gathered up to then are dropped, so a partial list
    // is not mistaken for the full one.
    if (rc != SQLITE_DONE) return std::nullopt;
    return rows;
}

// Throws on failure, because otherwise the caller would receive the zero-filled buffer as if it
// were random.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

// The password and both salts give one key, kek, which wraps every class key. The bag holds the
// salts, the round counts and the wrapped keys, and the plain class keys are returned beside it in
// class_keys.
Keybag new_keybag(const std::string& password, std::uint32_t rounds) {
    // The second count is a thousandth of the first but at least 1: 10000000 gives 10000, while
    // 500 would round down to 0, which unlock_keybag rejects.
    const std::uint32_t iter = std::max<std::uint32_t>(1, rounds / 1000);
    const std::string dpsl = random_bytes(20), salt = random_bytes(20);
    const std::string kek = crypto::derive_key(password, dpsl, rounds, salt, iter);
    Keybag bag;
    bag.bytes = tlv("VERS", u32be(4)) + tlv("TYPE", u32be(1)) + tlv("UUID", random_bytes(16)) +
                tlv("HMCK", random_bytes(40)) + tlv("WRAP", u32be(0)) + tlv("SALT", salt) + tlv("ITER", u32be(iter)) +
                tlv("DPWT", u32be(1)) + tlv("DPIC", u32be(rounds)) + tlv("DPSL", dpsl);
    for (std::uint32_t clas = 1; clas <= 11; ++clas) {
        if (clas == 5) continue;  // class 5 is never in a backup keybag
        std::string key = random_bytes(32);
        // UUID must lead each class entry because unlock_keybag starts a new entry when it meets
        // that tag. WRAP 2 sets the bit it looks for before unwrapping.
        bag.bytes += tlv("UUID", random_bytes(16)) + tlv("CLAS", u32be(clas)) + tlv("WRAP", u32be(2)) +
                     tlv("KTYP", u32be(0)) + tlv("WPKY", crypto::aes_wrap(kek, key));
        bag.class_keys[clas] = std::move(key);
    }
    return bag;
}

// Parses the tagged fields, derives the same kek as new_keybag and unwraps the class keys.
// Malformed lengths, missing derivation fields, a failed unwrap and a bag with no usable key all
// give nullopt.
std::optional<ClassKeys> unlock_keybag(const std::string& bytes, const std::string& password) {
    std::map<std::string, std::string> attrs;
    struct Wrapped {
        std::uint32_t clas = 0, wrap = 0;
        std::string wpky;
    };
    std::vector<Wrapped> classes;
    int uuids = 0;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        std::string tag = bytes.substr(at, 4);
        std::uint32_t length = read_u32be(bytes, at + 4);
        // Checked before the value is cut out, since substr would silently shorten it. The loop
        // condition keeps the subtraction from going below zero. With 20 bytes and at 0, length 12
        // fits and 13 is rejected.
        if (length > bytes.size() - at - 8) return std::nullopt;
        std::string value = bytes.substr(at + 8, length);
        at += 8 + length;
        // The first UUID belongs to the bag and falls through to the header fields; from the
        // second on, each one opens a class entry. This is also what separates the header's WRAP
        // from the WRAP of a class.
        if (tag == "UUID" && ++uuids >= 2) {
            classes.emplace_back();
            continue;
        }
        if (classes.empty()) {
            attrs[tag] = value;
        } else if (value.size() == 4 && (tag == "CLAS" || tag == "WRAP")) {
            (tag == "CLAS" ? classes.back().clas : classes.back().wrap) = read_u32be(value, 0);
        } else if (tag == "WPKY") {
            classes.back().wpky = value;
        }
    }
    // A field that is absent or not exactly four bytes long reads as 0.
    auto u32 = [&](const char* tag) { return attrs[tag].size() == 4 ? read_u32be(attrs[tag], 0) : 0; };
    if (attrs["SALT"].empty() || u32("ITER") == 0 || classes.empty()) return std::nullopt;
    const std::string kek = crypto::derive_key(password, attrs["DPSL"], u32("DPIC"), attrs["SALT"], u32("ITER"));
    ClassKeys keys;
    for (const auto& c : classes) {
        // Entries without bit 2 or without a wrapped key are skipped rather than treated as
        // errors.
        if (!(c.wrap & 2) || c.wpky.empty()) continue;
        std::string key;
        // One failed unwrap, as with a wrong password, discards the keys already recovered, so
        // callers do not get a partial set.
        if (!crypto::aes_unwrap(kek, c.wpky, key)) return std::nullopt;
        keys[c.clas] = key;
    }
    if (keys.empty()) return std::nullopt;
    return keys;
}

// The class number goes in front so that unwrap_with_class can find the right key again. An
// unknown class makes at() throw std::out_of_range.
std::string wrap_with_class(const ClassKeys& keys, std::uint32_t clas, const std::string& key) {
    return u32le(clas) + crypto::aes_wrap(keys.at(clas), key);
}

std::optional<std::string> unwrap_with_class(const ClassKeys& keys, const std::string& stored) {
    // Four bytes of class number plus 40 of wrapped key: AES key wrap adds 8 bytes to the 32 of
    // the file key.
    if (stored.size() < 4 + 40) return std::nullopt;
    std::uint32_t clas = 0;
    // Runs from the last byte to the first because the number is little-endian: 03 00 00 00 gives
    // 3.
    for (int i = 3; i >= 0; --i) clas = clas << 8 | static_cast<unsigned char>(stored[static_cast<std::size_t>(i)]);
    auto it = keys.find(clas);
    std::string key;
    if (it == keys.end() || !crypto::aes_unwrap(it->second, stored.substr(4), key) || key.size() != 32)
        return std::nullopt;
    return key;
}

// Sets up one pass in one direction; a second file needs a new object. The IV is zero both ways,
// so none is stored and the ciphertext begins at the first byte of the output.
CbcStream::CbcStream(const std::string& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    static const unsigned char zero_iv[16] = {};
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    if (!ctx || key.size() != 32 ||
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                          zero_iv, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("AES-256-CBC cannot start");
}

CbcStream::~CbcStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// May return more or fewer bytes than it was given, because the cipher holds back incomplete
// blocks and, when decrypting, the last full one. The spare 16 bytes leave room for a block held
// over from the previous call. size must fit in an int.
std::string CbcStream::update(const char* data, std::size_t size) {
    std::string out(size + 16, '\0');
    int length = 0;
    if (EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out.data()), &length,
                         reinterpret_cast<const unsigned char*>(data), static_cast<int>(size)) != 1)
        throw std::runtime_error("AES-256-CBC failed");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Must be called once after the last update, or the end of the data is lost. When encrypting it
// adds the padding, between 1 and 16 bytes, so 5 bytes become 16 and 16 become 32. When decrypting
// it checks and removes it.
std::string CbcStream::finish() {
    std::string out(32, '\0');
    int length = 0;
    if (EVP_CipherFinal_ex(static_cast<EVP_CIPHER_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out.data()), &length) !=
        1)
        throw std::runtime_error("AES-256-CBC: bad padding (wrong key?)");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Works in pieces of 1 MiB, so memory use does not grow with the file. Opening the target empties
// it, so from and to must be different files, and an exception later on leaves a partly written
// target behind.
void crypt_file(const fs::path& from, const fs::path& to, const std::string& key, bool encrypt) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) throw std::runtime_error("cannot open " + from.string() + " or " + to.string());
    CbcStream cbc(key, encrypt);
    std::string buffer(1 << 20, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // gcount is what the read really delivered: the last piece is usually short, and it is 0
        // for an empty file or after an exact multiple of the buffer size.
        std::string piece = cbc.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    if (in.bad()) throw std::runtime_error("cannot read " + from.string());
    std::string last = cbc.finish();
    out.write(last.data(), static_cast<std::streamsize>(last.size()));
    // Flushing pushes buffered data out now, so that a failed write shows in the check below
    // instead of being lost in the destructor.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + to.string());
}

}  // namespace velmora::phonesim::backup
