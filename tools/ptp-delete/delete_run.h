#pragma once
// One batch of velmora-ptp-delete: reads the wanted stems, chooses the run's phone
// among the attached cameras, searches the albums newest first, removes the
// matching items and confirms, writing the deletion channel's protocol
// (platform/delete_channel.h) line by line.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/ptp-delete/photo_library.h"

namespace velmora::ptp_delete {


using Say = std::function<void(const std::string& line)>;

// `names_text` is the names file's content. Returns the exit status: 0, or 1 after
// an ERROR line. `settle` is the pause before the confirming listing.
int delete_run(const std::string& names_text, PhotoLibrary& library, const Say& say,
               std::chrono::milliseconds settle);

// The folded stems of a names file, each line exactly as written: lines end at
// "\r\n" (or a lone "\n"), a last line without an end counts, empty lines are
// skipped and duplicates after the first dropped. Nothing else is removed, so a
// name with a blank at either end stays a different name.
std::vector<std::string> wanted_stems(const std::string& names_text);

// One attached camera as the picture-transfer library lists it.
struct CameraSeen {
    std::string model;     // "Apple iPhone", "Mass Storage Camera"
    std::string port;      // the port's name as shown: "Universal Serial Bus", "Media 'Test iPhone'"
    std::string serial;    // the serial number it reports; "" when none was read
    bool refused = false;  // it would not open (a locked phone, or one that does not trust us)
};

// Whether the camera's model or port is named like an iPhone.
bool looks_like_phone(const CameraSeen& camera);

// The index in `cameras` of the one to act on: among the phone-like cameras, the
// one whose serial is `udid` (compared without case and '-'), or with no UDID the
// only one. Throws Unavailable: "several-devices" when more than one qualifies;
// "no-access" when none does but a phone-like camera refused to open (its serial
// is unknown); "no-device" otherwise.
std::size_t choose_camera(const std::vector<CameraSeen>& cameras, const std::optional<std::string>& udid);

}  // namespace velmora::ptp_delete
