#pragma once
// Device backups for the messages export's page tests and benchmarks: real HEIC
// photos made with libheif's encoder, and a backup with one conversation as long
// as asked beside a few short ones with media of every kind.
#include <filesystem>
#include <string>

namespace velmora::testing {

// A real HEIC photo (HEVC, lossy) of width x height pixels as stored: a red block
// in its top-left corner (a quarter of each side) on blue, tagged with an EXIF
// orientation (1 = upright, 6 = to be turned 90 degrees clockwise for display).
std::string make_heic(int width, int height, int orientation = 1);

// Names and texts of the fixture backup.
inline constexpr const char* LONG_TALK = "Long Talk";
inline constexpr const char* MEDIA_CHAT = "Alice Media";
inline constexpr const char* HOSTILE_CHAT = "<img src=x onerror=alert(1)> & 'friends'";
inline constexpr const char* NEWER_CHAT = "Weekend Plans";  // what a current phone adds
inline constexpr const char* MEDIA_WORD = "pineapple";   // only in the media chat's messages
inline constexpr const char* HOSTILE_WORD = "zebra";     // only in the hostile chat's messages
inline constexpr const char* PARTICIPANT_FIRST = "Bob";  // the long conversation's other side, "Bob Stone"

// A backup with the long conversation of `messages` messages ("message {i}: ...",
// 40 a day) and, when `with_media`, the media chat (a HEIC photo, a damaged HEIC,
// a picture that is no picture, a video, a voice message and a document sent from
// the phone; its correspondent a contact with a photo), the hostile chat, a
// contact that names the long conversation's other side, and the newer chat
// (reactions, one taken back, one on a message's second part, an emoji one; a
// reply; an edit with its earlier text; an unsent message; an effect; an app's card).
void write_fixture_backup(const std::filesystem::path& root, long messages, bool with_media);

}  // namespace velmora::testing
