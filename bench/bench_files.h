#pragma once
// Test data shared by the benchmark programs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace velmora::bench {

// A file of `size` bytes of varied content (not all zeros, so nothing is sparse).
inline void make_file(const std::filesystem::path& path, std::uint64_t size, std::mt19937_64& rng) {
    std::filesystem::create_directories(path.parent_path());
    static std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    for (std::uint64_t left = size; left > 0;) {
        for (auto& w : block) w = rng();
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
        std::fwrite(block.data(), 1, n, f);
        left -= n;
    }
    std::fclose(f);
}

}  // namespace velmora::bench
