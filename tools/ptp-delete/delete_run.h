#pragma once
// One batch of velmora-ptp-delete: reads the wanted stems, searches the albums
// newest first, removes the matching items and confirms, writing the deletion
// channel's protocol (platform/delete_channel.h) line by line.
#include <chrono>
#include <functional>
#include <string>

#include "tools/ptp-delete/photo_library.h"

namespace velmora::ptp_delete {

using Say = std::function<void(const std::string& line)>;

// `names_text` is the names file's content. Returns the exit status: 0, or 1 after
// an ERROR line. `settle` is the pause before the confirming listing.
int delete_run(const std::string& names_text, PhotoLibrary& library, const Say& say,
               std::chrono::milliseconds settle);

}  // namespace velmora::ptp_delete
