#pragma once
// A device backup of a current iPhone (iOS 17 on): a group chat with reactions
// added and taken back (one on a later part of a message, emoji reactions with and
// without their emoji column, a sticker), a reaction to a message not in the
// backup, a reply, edits (with the earlier text and with an unreadable summary),
// unsent messages, send effects and app cards; and the same plain messages in a
// database of an iOS 9 phone, which has none of those columns.
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::testing {

namespace newer {
inline constexpr const char* CHAT = "Weekend Plans";  // the group chat
inline constexpr const char* BOB = "Bob Jones";       // bob@example.com
inline constexpr const char* CAROL = "Carol White";   // +15557654321
inline constexpr int MESSAGES = 14;                   // message rows of the chat, reactions not counted
inline const std::string PARTY = "\xF0\x9F\x8E\x89";  // 🎉, in the emoji column
inline const std::string EYES = "\xF0\x9F\x91\x80";   // 👀, only in the reaction's text
}  // namespace newer

// The ROWIDs of the messages the tests look at.
struct NewerPhoneIds {
    std::int64_t hello, photo, reply, edited, edited_unreadable, unsent_edit, unsent_retracted, balloons, slam,
        unknown_effect, link, app, pay, plain;
};

NewerPhoneIds write_newer_phone_backup(const std::filesystem::path& root);

// Two backups of the same plain conversation (texts, a photo, two senders): one
// with a current phone's database, one with an iOS 9 phone's.
void write_plain_backup(const std::filesystem::path& root, bool ios9);

}  // namespace velmora::testing
