#pragma once
// C streams (std::FILE) opened by a path in UTF-8 on every system: a narrow fopen on
// Windows would read the name through the ANSI code page and miss "Anna’s iPhone".
// One implementation per OS (platform/linux/stream_linux.cpp). For files that must
// never be written through a link or left half-written, see files.h.
//
// Threading: safe from any thread; a stream is used by one thread at a time.
#include <cstdio>
#include <filesystem>
#include <memory>

namespace velmora::platform {

struct StreamCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f) std::fclose(f);
    }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

enum class StreamMode {
    read,       // an existing file, from its start
    write,      // made, or emptied when it exists (links followed, as fopen "wb")
    write_new,  // made anew: fails (EEXIST) when anything, a link included, bears the name
    append,     // made when missing; every write goes to the end
};

// Opens `path` as a binary stream; nullptr on failure, stream_error() then telling why.
Stream open_stream(const std::filesystem::path& path, StreamMode mode);

// The OS error number (as failure.h's os_error) of the last stream call that failed
// on this thread: open_stream, or a write, flush or close of a stream.
int stream_error();

}  // namespace velmora::platform
