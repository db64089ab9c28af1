#pragma once
// Internal to the messages export: the rows of the reading stage, held compactly
// (one fixed-size record per message row, texts in a chunked arena, handles and
// services interned), and the helpers shared by its source files.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora/device_backup/device_backup.h"
#include "velmora/messages_export/message_extras.h"
#include "velmora/messages_export/messages_export.h"

namespace velmora::messages_export::detail {

using TempFile = device_backup::PrivateTempFile;

// Append-only text storage; views stay valid for the arena's life.
class TextArena {
public:
    std::string_view add(std::string_view text);

private:
    static constexpr std::size_t CHUNK = 8u << 20;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t used_ = CHUNK;
};

struct ChatRow {
    std::int64_t chat_id = 0;
    std::optional<std::string> chat_identifier;
    std::optional<std::string> display_name;
    std::int64_t n = 0;
};

struct MessageRow {
    std::int64_t chat_id = 0;
    std::int64_t mid = 0;
    std::optional<DateTime> time;
    std::string_view text;     // resolved message text: `text`, else the attributed body's
    std::uint32_t handle = 0;  // index into MessageStore::handles; 0 = absent
    std::uint16_t service = 0; // index into MessageStore::services; 0 = absent
    bool from_me = false;
    bool extras = false;       // MessageStore::extras holds something for it
};

struct AttachmentRow {
    std::optional<std::string> filename;
    std::optional<std::string> mime_type;
};

struct MessageStore {
    Contacts contacts;
    std::vector<ChatRow> chats;
    std::vector<MessageRow> rows;  // query order (date ascending)
    std::vector<std::optional<std::string>> handles{std::nullopt};
    std::vector<std::optional<std::string>> services{std::nullopt};
    std::vector<std::int64_t> attachment_order;  // message ids by first appearance
    std::unordered_map<std::int64_t, std::vector<AttachmentRow>> attachments;
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> by_chat;  // indices into rows
    std::unordered_map<std::int64_t, std::int64_t> msg_chat;
    std::unordered_map<std::int64_t, std::string> conv_names;
    // Who is in each chat (chat_handle_join), as indices into handles: also those
    // who never wrote there, for the index's search.
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> members;
    // What newer phones add, for the messages that have any (MessageRow::extras).
    // Reactions are no rows of their own: they are listed on the message they react to.
    std::unordered_map<std::int64_t, MessageExtras> extras;
    TextArena texts;

    const MessageExtras* extras_of(const MessageRow& row) const {
        if (!row.extras) return nullptr;
        auto it = extras.find(row.mid);
        return it == extras.end() ? nullptr : &it->second;
    }
};

// Reads the messages database copy at `db_path`: the message table's columns, the
// three queries, then the messages that reactions and replies name (by GUID), and
// builds the maps. Throws on a query failure.
void query_store(const std::filesystem::path& db_path, MessageStore& store);

// Caches the local-time offset per quarter hour (the C library's local time reads
// the zone file on every call); one per export, one thread.
class LocalClock {
public:
    LocalTime operator()(DateTime t);

private:
    struct Quarter {
        std::int64_t offset = 0;
        bool aligned = false;  // offset in whole quarter hours: fields of the quarter's start hold for all of it
        LocalTime start{};
    };
    std::unordered_map<std::int64_t, Quarter> quarters_;
    std::int64_t last_key_ = INT64_MIN;
    const Quarter* last_ = nullptr;
};

LocalTime local_fields(DateTime t, std::int64_t offset_seconds);
std::int64_t local_offset_seconds(std::int64_t unix_seconds);

// Text without the phone's attachment placeholders (U+FFFC).
std::string without_placeholders(std::string text);

}  // namespace velmora::messages_export::detail
