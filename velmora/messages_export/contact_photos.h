#pragma once
// Internal to the messages export: the contacts' photos from the address book's
// image database, written once each into the export's _contacts folder and looked
// up by the handle a message or conversation names. Runs on the export's thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::device_backup {
class Backup;
}

namespace velmora::messages_export::detail {

inline constexpr std::string_view ADDRESSBOOK_IMAGES_PATH = "Library/AddressBook/AddressBookImages.sqlitedb";
inline constexpr const char* CONTACT_PHOTOS_FOLDER = "_contacts";
// A thumbnail is a few kilobytes; anything near these is not one.
inline constexpr std::size_t MAX_CONTACT_PHOTO_BYTES = 512 * 1024;
inline constexpr std::size_t MAX_CONTACT_PHOTOS = 2000;

struct ContactPhotos {
    std::unordered_map<std::string, std::string> by_key;  // contact key -> path relative to the export

    // The photo of the contact a handle (phone number or e-mail address) belongs to.
    const std::string* for_handle(std::optional<std::string_view> handle) const;
};

// Writes "_contacts/<n>.jpg" or ".png" for each named contact with a thumbnail that
// is a real JPEG or PNG within MAX_CONTACT_PHOTO_BYTES, at most MAX_CONTACT_PHOTOS.
// A backup without the image database, or with one of another shape, gives none.
ContactPhotos write_contact_photos(device_backup::Backup& backup, const std::filesystem::path& export_dir);

}  // namespace velmora::messages_export::detail
