// Contact photos: the address book's thumbnails, checked and copied into the export.
#include "velmora/messages_export/contact_photos.h"

#include <sqlite3.h>

#include <map>
#include <vector>

#include "velmora/device_backup/device_backup.h"
#include "platform/files.h"
#include "velmora/messages_export/message_store.h"
#include "velmora/messages_export/names.h"
#include "platform/utf8_path.h"

namespace velmora::messages_export::detail {

namespace fs = std::filesystem;

namespace {

struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close(db); }
};
struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
};

// The key contacts are found by, as the names are: an e-mail address folded, a
// phone number's digits.
std::string contact_key(std::string_view value) {
    return value.find('@') != std::string_view::npos ? fold_case(strip(to_valid_utf8(value))) : normalize_phone(value);
}

// A database of the backup opened read-only: in place when the backup is not
// encrypted, else through a private decrypted copy held by `copy`.
bool open_backup_db(device_backup::Backup& backup, std::string_view path, std::optional<TempFile>& copy, Db& db) {
    fs::path db_path;
    try {
        device_backup::Entry entry = backup.fetch(ADDRESSBOOK_DOMAIN, path);
        db_path = backup.path_in_place(entry);
        if (db_path.empty()) {
            copy.emplace(".sqlitedb");
            backup.extract_to(entry, copy->path());
            db_path = copy->path();
        }
    } catch (const std::exception&) {
        return false;
    }
    return sqlite3_open_v2(device_backup::immutable_sqlite_uri(db_path).c_str(), &db.db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK;
}

// ".jpg" or ".png" by the bytes themselves; empty for anything else.
const char* image_extension(std::string_view bytes) {
    static constexpr std::string_view JPEG = "\xFF\xD8\xFF", PNG = "\x89PNG\r\n\x1A\n";
    if (bytes.size() > MAX_CONTACT_PHOTO_BYTES) return "";
    if (bytes.size() > JPEG.size() && bytes.starts_with(JPEG)) return ".jpg";
    if (bytes.size() > PNG.size() && bytes.starts_with(PNG)) return ".png";
    return "";
}

}  // namespace

const std::string* ContactPhotos::for_handle(std::optional<std::string_view> handle) const {
    if (by_key.empty() || !handle || handle->empty()) return nullptr;
    auto it = by_key.find(contact_key(*handle));
    return it == by_key.end() ? nullptr : &it->second;
}

ContactPhotos write_contact_photos(device_backup::Backup& backup, const fs::path& export_dir) {
    ContactPhotos photos;
    std::optional<TempFile> images_copy, book_copy;
    Db images, book;
    if (!open_backup_db(backup, ADDRESSBOOK_IMAGES_PATH, images_copy, images)) return photos;
    if (!open_backup_db(backup, ADDRESSBOOK_PATH, book_copy, book)) return photos;

    // Contact key -> person, the later person winning as it does for the names.
    std::map<std::int64_t, std::vector<std::string>> keys_of;
    {
        std::unordered_map<std::string, std::int64_t> person_of;
        Stmt st;
        if (sqlite3_prepare_v2(book.db,
                               "SELECT v.record_id, v.value FROM ABMultiValue v JOIN ABPerson p ON p.ROWID = v.record_id "
                               "WHERE v.value IS NOT NULL AND (COALESCE(p.First, '') <> '' OR COALESCE(p.Last, '') <> '' "
                               "OR COALESCE(p.Organization, '') <> '')",
                               -1, &st.st, nullptr) != SQLITE_OK)
            return photos;
        while (sqlite3_step(st.st) == SQLITE_ROW) {
            const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 1));
            std::string key = contact_key({v ? v : "", static_cast<std::size_t>(sqlite3_column_bytes(st.st, 1))});
            if (!key.empty()) person_of.insert_or_assign(std::move(key), sqlite3_column_int64(st.st, 0));
        }
        for (auto& [key, person] : person_of) keys_of[person].push_back(key);
    }
    if (keys_of.empty()) return photos;

    // The smallest thumbnail of each person first. Sorted by size alone, so that
    // the sort holds no picture; a picture is read only once it is wanted.
    Stmt list, read;
    if (sqlite3_prepare_v2(images.db,
                           "SELECT ROWID, record_id, length(data) AS n FROM ABThumbnailImage "
                           "WHERE typeof(data) = 'blob' ORDER BY record_id, n",
                           -1, &list.st, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(images.db, "SELECT data FROM ABThumbnailImage WHERE ROWID = ?1", -1, &read.st, nullptr) !=
            SQLITE_OK)
        return photos;
    std::size_t written = 0;
    std::int64_t done_person = INT64_MIN;
    bool made_folder = false;
    while (written < MAX_CONTACT_PHOTOS && sqlite3_step(list.st) == SQLITE_ROW) {
        std::int64_t person = sqlite3_column_int64(list.st, 1);
        if (person == done_person) continue;
        auto keys = keys_of.find(person);
        if (keys == keys_of.end()) continue;
        if (static_cast<std::uint64_t>(sqlite3_column_int64(list.st, 2)) > MAX_CONTACT_PHOTO_BYTES) continue;
        sqlite3_reset(read.st);
        sqlite3_bind_int64(read.st, 1, sqlite3_column_int64(list.st, 0));
        if (sqlite3_step(read.st) != SQLITE_ROW) continue;
        const auto* data = static_cast<const char*>(sqlite3_column_blob(read.st, 0));
        std::string_view bytes(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(read.st, 0)));
        const char* extension = image_extension(bytes);
        if (!*extension) continue;
        std::string rel = std::string(CONTACT_PHOTOS_FOLDER) + "/" + std::to_string(written + 1) + extension;
        try {
            if (!made_folder) platform::make_folders_below(export_dir, CONTACT_PHOTOS_FOLDER);
            made_folder = true;
            platform::StagedFile file(export_dir / platform::utf8_path(rel));
            file.write(bytes);
            file.commit();
        } catch (const std::exception&) {
            return photos;  // a failing export folder shows when the pages are written
        }
        ++written;
        done_person = person;
        for (const auto& key : keys->second) photos.by_key.emplace(key, rel);
    }
    return photos;
}

}  // namespace velmora::messages_export::detail
