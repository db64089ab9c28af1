#pragma once
// A check to run on plist bytes from outside before libplist parses them. libplist
// parses nested arrays and dictionaries by recursion, so a small file nested deep
// enough (a binary plist of 700 KB nested 100,000 deep) overflows the stack and
// ends the process. Safe from any thread.
#include <cstddef>
#include <string_view>

namespace velmora::device_backup {

// Deeper than any plist a phone or a backup writes (they stay below 20).
inline constexpr std::size_t MAX_PLIST_DEPTH = 256;

// False when `data` is a binary or XML plist whose arrays and dictionaries nest
// deeper than `max_depth` (or a binary plist whose objects refer in a circle or
// outside the file); true otherwise, including for bytes that are no plist at all
// (libplist refuses those by itself). Linear in the size of the data.
bool plist_depth_ok(std::string_view data, std::size_t max_depth = MAX_PLIST_DEPTH);

}  // namespace velmora::device_backup
