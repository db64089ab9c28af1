#pragma once
// The updater's cryptography over OpenSSL's libcrypto: hexadecimal, Ed25519
// verification and SHA-256. Internal to the updater; safe from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updater::crypto {

// Two hexadecimal digits per byte (either case); ASCII whitespace may stand
// between digit pairs. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
std::string to_hex(const std::uint8_t* data, std::size_t size);

// True when `signature` is a valid Ed25519 signature of `message` by `public_key`
// (32 bytes). Any other length of either is simply not valid.
bool ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message);

// A running SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::string hex_digest();  // 64 lower-case digits; ends the hash

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace velmora::updater::crypto
