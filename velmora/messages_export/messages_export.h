#pragma once
// The messages export: reads the phone's messages and contacts databases out of a
// device backup and writes one HTML page per conversation, an index page, one CSV
// file of all messages and the attachments in one of three folder layouts.
//
// Threading: every function runs to completion on the calling thread and shares no
// state; the progress callback does its own locking.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "velmora/progress.h"

namespace velmora::device_backup {
class Backup;
}

namespace velmora::messages_export {

// A date-time counted from the phone's epoch, 2001-01-01 00:00:00 UTC, held as a
// point on the UTC time line to the microsecond.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr std::string_view SMS_DOMAIN = "HomeDomain";
inline constexpr std::string_view SMS_PATH = "Library/SMS/sms.db";
inline constexpr std::string_view ADDRESSBOOK_DOMAIN = "HomeDomain";
inline constexpr std::string_view ADDRESSBOOK_PATH = "Library/AddressBook/AddressBook.sqlitedb";

// Contact key (trimmed lower-case e-mail or phone key) to display name.
using Contacts = std::unordered_map<std::string, std::string>;

// Phone timestamp (seconds, or nanoseconds above 10^12) to a date-time; absent for
// 0, absent or a result outside the years 1 to 9999.
std::optional<DateTime> apple_time_to_datetime(std::optional<double> value);
std::optional<DateTime> apple_time_to_datetime(std::optional<std::int64_t> value);

// Wall-clock fields of a date-time as shown to the user.
struct LocalTime {
    int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};
// The one conversion from a message time to what the export shows: the PC's local
// time zone. Safe from any thread.
LocalTime to_local(DateTime t);

// The message text kept inside an attributed-body blob (typedstream archive).
std::optional<std::string> decode_attributed_body(std::optional<std::string_view> blob);

// Digits only; the last ten when there are ten or more.
std::string normalize_phone(std::optional<std::string_view> value);

// A file name made from outside text: the name as clean_name (names.h) leaves it,
// "conversation" when nothing is left, cut at a character boundary to maxlen
// characters and to the file-name limit of 255 bytes.
std::string safe_filename(std::string_view name, std::size_t maxlen = 80);

Contacts load_contacts(device_backup::Backup& backup);

std::string display_name_for_handle(std::optional<std::string_view> handle_id, const Contacts& contacts);

// "Photos", "Videos", "Audio" or "Documents" by MIME type.
std::string bucket_for(std::optional<std::string_view> mime);

// Text valid as UTF-8: malformed sequences become U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

std::string html_escape(std::string_view text);

struct ExportResult {
    std::int64_t messages = 0;
    std::int64_t conversations = 0;
    std::string csv;
    std::string index;
    std::int64_t media = 0;
    std::map<std::string, std::int64_t> media_folders;
};
nlohmann::ordered_json to_json(const ExportResult& result);

// Reads the device backup at backup_root and writes the export into export_dir
// (created with its parents). media_layout: "bundled", "by_contact" or "by_type";
// anything else picks "by_contact" when split_attachments, else "bundled".
// Throws the failure of the step that failed (device_backup failures for a folder
// that is not a backup or a wrong password; filesystem errors for the export folder).
ExportResult export_messages(const std::filesystem::path& backup_root, const std::filesystem::path& export_dir,
                             const std::string& password = {}, const ProgressCallback& progress = {},
                             bool split_attachments = true,
                             const std::optional<std::string>& media_layout = std::nullopt);

}  // namespace velmora::messages_export
