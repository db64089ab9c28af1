/*
 * Builds the keys and certificates a host needs to pair with a phone, using OpenSSL. The phone's
 * PEM public key is decoded first, then a root and a host key are generated, and the root key
 * signs three certificates: its own, the host's and one around the phone's key. The results leave
 * as PEM text, so no OpenSSL object outlives the call. Each failure is thrown as a lockdown
 * Failure made by one helper, while the owner types free whatever was built so far. A separate
 * function makes the random host identifier.
 */
#include "velmora/device/pair_certificates.h"

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/failure.h"
#include "velmora/device/openssl_owners.h"

namespace velmora::device::detail {
namespace {

// Empties OpenSSL's error queue for this thread first, because entries left there could be taken
// by a later OpenSSL call, such as a TLS read, for an error of its own.
Failure pairing_failure(const std::string& what) {
    ERR_clear_error();
    return Failure(FailureSource::lockdown, FailureKind::protocol, "Could not pair with the iPhone (" + what + ")");
}

// The data pointer belongs to the BIO, so the text is copied out before the caller's owner frees
// it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data ? data : "", n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Returns an empty owner when the text holds no readable RSA public key; the caller must test for
// that.
PkeyPtr read_public_key(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    // No structure named: "RSA PUBLIC KEY" (PKCS#1) and "PUBLIC KEY" both read.
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                                          nullptr, nullptr);
    if (ctx) {
        auto* data = reinterpret_cast<const unsigned char*>(pem.data());
        std::size_t size = pem.size();
        // The result is not tested because key stays null when nothing could be decoded.
        OSSL_DECODER_from_data(ctx, &data, &size);
        OSSL_DECODER_CTX_free(ctx);
    }
    ERR_clear_error();
    return PkeyPtr(key);
}

PkeyPtr generate_key() {
    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key) throw pairing_failure("no RSA key could be made");
    return key;
}

// For the root, cert and issuer are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the extension code its subject certificate. The value "hash" is computed from the
    // subject's public key, so that key must be set before this is called.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw pairing_failure("a certificate extension could not be made");
    // X509_add_ext stores a copy at the end of the list, so ext is still owned here and must be
    // freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Version 3, serial 0, no names, valid for ten years, signed by `signer` (the
// root's own key for the root).
X509Ptr make_certificate(EVP_PKEY* subject_key, EVP_PKEY* signer, X509* issuer, bool ca, bool device) {
    X509Ptr cert(X509_new());
    if (!cert) throw pairing_failure("a certificate could not be made");
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // 3650 days, or 315,360,000 seconds, which fits even where long has 32 bits.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
    X509_set_pubkey(cert.get(), subject_key);
    X509* from = issuer ? issuer : cert.get();
    add_extension(cert.get(), from, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (device) add_extension(cert.get(), from, NID_subject_key_identifier, "hash");
    if (!ca) add_extension(cert.get(), from, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, so any positive value is success.
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) throw pairing_failure("a certificate could not be signed");
    return cert;
}

std::string certificate_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw pairing_failure("a certificate could not be written");
    return bio_text(bio.get());
}

// No cipher or passphrase is passed, so the PEM text holds the key unencrypted.
std::string private_key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw pairing_failure("a private key could not be written");
    return bio_text(bio.get());
}

}  // namespace

PairCertificates make_pair_certificates(const std::string& device_public_key) {
    PkeyPtr device_key = read_public_key(device_public_key);
    if (!device_key) throw pairing_failure("the iPhone's public key cannot be read");
    PkeyPtr root_key = generate_key();
    PkeyPtr host_key = generate_key();
    X509Ptr root = make_certificate(root_key.get(), root_key.get(), nullptr, true, false);
    X509Ptr host = make_certificate(host_key.get(), root_key.get(), root.get(), false, false);
    // Only the phone's public half is known here, so the root key signs for it.
    X509Ptr device = make_certificate(device_key.get(), root_key.get(), root.get(), false, true);
    PairCertificates c;
    c.root_certificate = certificate_pem(root.get());
    c.root_private_key = private_key_pem(root_key.get());
    c.host_certificate = certificate_pem(host.get());
    c.host_private_key = private_key_pem(host_key.get());
    c.device_certificate = certificate_pem(device.get());
    return c;
}

std::string random_host_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw pairing_failure("no random host identifier could be made");
    // Sets the version and variant bits of a random UUID. For example 0xAB in byte 6 becomes 0x4B,
    // and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 dashes and the closing NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace velmora::device::detail
