#pragma once
// A device backup whose names are hostile to file systems and links: a group named
// with 100 emoji and attachment names past the byte limit, names with NULs, three
// attachments of one name, stored files that are links out of the backup, "#" and
// "%" in names, two conversations that differ only in letter case, "..", a
// read-only stored file and the phone's attachment placeholder in message texts.
#include <filesystem>
#include <string>

namespace velmora::testing {

namespace hostile {
inline const std::string EMOJI = "\xF0\x9F\x98\x80";        // 4 bytes
inline const std::string E_ACUTE = "\xC3\xA9";              // é
inline const std::string ELAN_UPPER = "\xC3\x89lan";        // Élan
inline const std::string ELAN_LOWER = "\xC3\xA9lan";        // élan
inline const std::string PLACEHOLDER = "\xEF\xBF\xBC";      // U+FFFC
inline const std::string SECRET = "secret outside the backup";

std::string repeat(const std::string& s, int n);
inline std::string group_name() { return repeat(EMOJI, 100); }
inline std::string long_parent() { return repeat(EMOJI, 30); }          // 120 bytes
inline std::string long_file() { return repeat(E_ACUTE, 100) + ".jpg"; }  // 204 bytes
}  // namespace hostile

inline constexpr int HOSTILE_CONVERSATIONS = 8;
inline constexpr int HOSTILE_MESSAGES = 9;

// Writes the backup at `root`; its links point into `outside`, which gets the
// files they name (each holding hostile::SECRET).
void write_hostile_backup(const std::filesystem::path& root, const std::filesystem::path& outside);

}  // namespace velmora::testing
