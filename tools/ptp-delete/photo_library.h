#pragma once
// What velmora-ptp-delete needs of the phone's photo library: its album folders,
// the files in each, and removing one. The real one speaks the picture-transfer
// protocol through libgphoto2 (gphoto_library.cpp).
#include <string>
#include <vector>

namespace velmora::ptp_delete {

// Why the library cannot be reached; its text goes into "ERROR {reason}".
struct Unavailable {
    std::string reason;  // "no-device", "no-storage", "no-access"
};

class PhotoLibrary {
public:
    virtual ~PhotoLibrary() = default;
    // Finds the phone and its storage; throws Unavailable.
    virtual void open() = 0;
    // Album folder names of the storage (any order).
    virtual std::vector<std::string> albums() = 0;
    // File names in an album, read from the phone (never a cached listing from
    // before the last `refresh`).
    virtual std::vector<std::string> files(const std::string& album) = 0;
    // Removes one file; throws std::runtime_error with the phone's reason.
    virtual void remove(const std::string& album, const std::string& name) = 0;
    // Forgets every listing, so the next calls read the phone afresh.
    virtual void refresh() = 0;
};

}  // namespace velmora::ptp_delete
