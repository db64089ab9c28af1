#pragma once
// One small device backup holding every case the export must handle: a one-to-one
// chat with SMS and iMessage, a group chat, an attributed-body-only message, a
// message in two chats, contacts by phone and e-mail, attachments in each path
// form, a shared one, a missing one, same-named ones and hostile ones.
#include <filesystem>
#include <string>

namespace velmora::testing {

inline constexpr const char* SAMPLE_PASSWORD = "correct horse";

// Names the export derives from the sample.
inline constexpr const char* ALICE = "Alice Smith";           // chat +15551234567 through her phone contact
inline constexpr const char* GROUP = "Family / Trip: 2023?";  // group chat display name
inline constexpr const char* ACME = "Acme Corp";              // organization-only contact, e-mail chat
inline constexpr const char* DOTS = "..";                     // a chat named to climb out of folders
inline constexpr int SAMPLE_CONVERSATIONS = 4;                // chats with at least one message row
inline constexpr int SAMPLE_MESSAGES = 13;                    // message rows of those chats

// Contact photos of the sample, written by the export when asked for (with_photos):
// Alice's JPEG and Bob's PNG; Acme's thumbnails (no picture, too large) are skipped.
inline constexpr const char* ALICE_PHOTO = "_contacts/1.jpg";
inline constexpr const char* BOB_PHOTO = "_contacts/2.png";

// with_contacts false leaves the contacts database out; with_photos adds the
// contacts' image database.
void write_sample_backup(const std::filesystem::path& root, const std::string& password = {},
                         bool with_contacts = true, bool with_photos = false);

}  // namespace velmora::testing
