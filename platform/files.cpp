// The parts of files.h built only on the other parts, the same on every system.
#include "platform/files.h"

namespace velmora::platform {

namespace fs = std::filesystem;

std::string InFile::read_all() {
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    while (true) {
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

}  // namespace velmora::platform
