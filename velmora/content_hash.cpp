/*
 * Feeds bytes into a streaming XXH3 state piece by piece and renders the digest as text. The file
 * function runs a whole file through the same object in 1 MiB chunks, so memory use does not grow
 * with file size.
 */
#include "velmora/content_hash.h"

#include <xxhash.h>
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
// The widest vector unit this CPU has (AVX2, AVX-512), chosen at run time.
#include <xxh_x86dispatch.h>
#endif

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/failure.h"
#include "platform/stream.h"

namespace velmora {

struct ContentHash::State {
    XXH3_state_t* s = XXH3_createState();
    ~State() { XXH3_freeState(s); }
};

ContentHash::ContentHash() : state_(std::make_unique<State>()) {
    if (!state_->s) throw std::bad_alloc();
    // A newly created state is not ready for input until it has been reset.
    XXH3_128bits_reset(state_->s);
}

// Defined here because unique_ptr can only delete State where the type is complete.
ContentHash::~ContentHash() = default;

void ContentHash::update(const void* data, std::size_t size) { XXH3_128bits_update(state_->s, data, size); }

std::string ContentHash::hex() {
    XXH128_canonical_t canonical;
    // The canonical form is big-endian, so the text is the same on every CPU.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->s));
    XXH3_128bits_reset(state_->s);
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : canonical.digest) {
        // High nibble first: byte 0xa7 becomes "a7".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string content_hash_file(const std::filesystem::path& file) {
    platform::Stream f = platform::open_stream(file, platform::StreamMode::read);
    if (!f) throw std::filesystem::filesystem_error("cannot open", file, os_error_code(platform::stream_error()));
    ContentHash hash;
    std::vector<char> buffer(1 << 20);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f.get())) > 0) hash.update(buffer.data(), n);
    // fread returns 0 at end of file and on error alike; the flag must be read before reset()
    // gives up the stream.
    bool failed = std::ferror(f.get()) != 0;
    f.reset();
    if (failed)
        throw std::filesystem::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    return hash.hex();
}

}  // namespace velmora
