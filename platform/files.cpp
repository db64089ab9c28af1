// The parts of files.h built only on the other parts, the same on every system.
#include "platform/files.h"

#include <cstdio>
#include <random>

namespace velmora::platform {

namespace fs = std::filesystem;

std::string InFile::read_all() {
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    while (true) {
        // Asks for what is left of size_, then for 64 KiB at a time until a read comes back empty.
        // A 10-byte file takes a read of 10 and an empty one; a file that grew is still read to
        // its end.
        std::string piece = read_some(out.size() < size_ ? static_cast<std::size_t>(size_ - out.size()) : 1 << 16);
        if (piece.empty()) return out;
        out += piece;
    }
}

void write_file_atomic(const fs::path& target, const fs::path& tmp, const std::string& data) {
    StagedFile file(target, tmp, Durability::flushed);
    file.write(data);
    file.commit();
}

fs::path detail::staging_name() {
    // One generator per thread, seeded on that thread's first call, so no lock is needed.
    thread_local std::mt19937_64 gen = [] {
        std::random_device rd;
        return std::mt19937_64((std::uint64_t(rd()) << 32) ^ rd());
    }();
    char name[40];
    // The mask keeps 48 bits, which fill exactly 12 zero-padded hex digits: 25 characters in all.
    std::snprintf(name, sizeof name, ".velmora-%012llx.tmp", static_cast<unsigned long long>(gen() & 0xFFFFFFFFFFFFull));
    return fs::path(name);
}

}  // namespace velmora::platform
