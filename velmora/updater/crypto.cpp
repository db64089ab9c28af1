/*
 * Turns hexadecimal text into bytes and back, checks Ed25519 signatures and hashes data piece by
 * piece through OpenSSL's EVP calls. Unusable input to the decoder or verifier comes back as
 * nullopt or false, while a failing hash call throws. A hash starts in its constructor, takes its
 * pieces in order through update and is closed by hex_digest.
 */
#include "velmora/updater/crypto.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace velmora::updater::crypto {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && ascii_space(text[i])) ++i;
        if (i == text.size()) return out;
        // A last digit without a partner ends here, before text[i + 1] could read past the end.
        if (i + 1 >= text.size()) return std::nullopt;
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        // Whitespace inside a pair fails too: "4a 4B" gives 0x4a and 0x4b, but "4 a" is refused.
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
        i += 2;
    }
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, so the message also goes in whole,
    // in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Errors can come back as negative values, so only 1 counts as valid.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    // When this throws, context_ is already built, so its destructor still frees the EVP context.
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

// Defined here, where Context is complete, because unique_ptr needs that to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size && EVP_DigestUpdate(context_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
    return to_hex(digest, length);
}

}  // namespace velmora::updater::crypto
