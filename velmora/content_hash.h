#pragma once
// The hash that proves a copy holds what came from the phone: XXH3 with 128 bits
// (xxHash). It guards against damage, not against an adversary, and runs at memory
// speed, so hashing every byte while copying costs the copy no throughput. A
// ContentHash object is used by one thread at a time.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora {

class ContentHash {
public:
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;

    void update(const void* data, std::size_t size);
    // The hash as 32 lower-case hex digits; the object starts afresh after it.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The hash of a whole file's content. Throws std::filesystem::filesystem_error when
// it cannot be opened or read.
std::string content_hash_file(const std::filesystem::path& file);

}  // namespace velmora
