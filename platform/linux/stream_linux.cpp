/*
 * Opens files as binary C streams; a failed fopen leaves the Stream holding null, and stream_error
 * must be read before another call changes errno.
 */
#include "platform/stream.h"

#include <cerrno>

namespace velmora::platform {

Stream open_stream(const std::filesystem::path& path, StreamMode mode) {
    const char* how = "rb";
    switch (mode) {
        case StreamMode::read: how = "rb"; break;
        case StreamMode::write: how = "wb"; break;
        case StreamMode::write_new: how = "wbx"; break;  // O_EXCL: never through a link
        case StreamMode::append: how = "ab"; break;
    }
    return Stream(std::fopen(path.c_str(), how));
}

int stream_error() { return errno; }

}  // namespace velmora::platform
