// The content hash that every copied byte goes through, side by side with its
// peers in one run: memcpy of the same bytes (what the copy does anyway) and
// SHA-256 (OpenSSL, with the CPU's SHA instructions where present). All over 1 MiB
// chunks, as the photo copy hands them on. The figure that matters is the hash's
// share of a copy at the photo benchmark's engine throughput.
// Usage: velmora-bench-hash [--mb N]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "velmora/content_hash.h"

using Clock = std::chrono::steady_clock;

namespace {

template <typename Fn>
double best_mb_per_s(std::size_t total_mb, Fn&& per_chunk) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < total_mb; ++i) per_chunk(i);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, static_cast<double>(total_mb) / s);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = 1024;
    if (argc == 3 && std::string(argv[1]) == "--mb") mb = static_cast<std::size_t>(std::atol(argv[2]));
    const std::size_t chunk = 1 << 20;
    std::vector<std::vector<char>> chunks(8, std::vector<char>(chunk));
    std::mt19937_64 rng(7);
    for (auto& c : chunks)
        for (auto& b : c) b = static_cast<char>(rng());
    std::vector<char> sink(chunk);

    double copy = best_mb_per_s(mb, [&](std::size_t i) { std::memcpy(sink.data(), chunks[i % 8].data(), chunk); });
    velmora::ContentHash hash;
    double xxh = best_mb_per_s(mb, [&](std::size_t i) { hash.update(chunks[i % 8].data(), chunk); });
    std::string keep = hash.hex();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    double sha = best_mb_per_s(mb, [&](std::size_t i) { EVP_DigestUpdate(ctx, chunks[i % 8].data(), chunk); });
    EVP_MD_CTX_free(ctx);

    std::printf("Content hash over %zu MB in 1 MiB chunks (best of 5):\n", mb);
    std::printf("   memcpy            %8.0f MB/s\n", copy);
    std::printf("   XXH3-128 (used)   %8.0f MB/s\n", xxh);
    std::printf("   SHA-256 (peer)    %8.0f MB/s\n", sha);
    for (double engine : {450.0, 680.0})
        std::printf("   share of a copy at %.0f MB/s: XXH3-128 %.1f %%, SHA-256 %.1f %% of one core\n", engine,
                    100.0 * engine / xxh, 100.0 * engine / sha);
    return keep.empty() ? 1 : 0;
}
