/*
 * Makes and checks the RSA keys and certificates of a pairing, and serves TLS on a socket to a
 * host that holds one of them. make_host_certificates issues a root, host and device certificate,
 * and check_pair_certificates tests such a set against the phone's key. The TlsServer constructor
 * runs the whole handshake under a deadline, with check_client_certificate deciding about the
 * peer; reading and writing are possible only once it has succeeded. OpenSSL queues errors per
 * thread, so functions here empty that queue to keep an old failure out of a later message or
 * SSL_get_error result.
 */
#include "tools/phone-sim/tls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {

void PkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The oldest OpenSSL error of this thread as text, and the queue cleared.
std::string openssl_error(const std::string& fallback) {
    // Takes the oldest entry, usually the root cause, with later ones queued as the failure passed
    // up through callers. `fallback` is used when the queue is empty.
    unsigned long code = ERR_get_error();
    std::string text = fallback;
    if (code) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        const char* reason = ERR_reason_error_string(code);
        // The short reason is preferred, and TlsServer compares it with a fixed text; `buf` holds
        // the long form for codes that have no reason string.
        text = reason ? reason : buf;
    }
    ERR_clear_error();
    return text;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // `data` points into memory the BIO owns, so the text is copied out before the caller frees
    // the BIO.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data ? data : "", n > 0 ? static_cast<std::size_t>(n) : 0);
}

X509Ptr read_certificate(const std::string& pem) {
    // The BIO reads the string's own bytes without copying them, so `pem` must stay alive until
    // parsing is done.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A failed parse is reported by the null result alone; its queued error would otherwise turn
    // up in a later message.
    ERR_clear_error();
    return cert;
}

std::string certificate_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw std::runtime_error(openssl_error("cannot write a certificate"));
    return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
    // PKCS#8 "PRIVATE KEY", as libimobiledevice writes its pair records.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error(openssl_error("cannot write a private key"));
    return bio_text(bio.get());
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error(openssl_error("cannot make a certificate extension"));
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate as libimobiledevice 1.3.0 makes those of a pairing: version 3,
// serial 0, no names, ten years from now, signed by `signer` (its own key for the root).
X509Ptr make_certificate(EVP_PKEY* subject_key, EVP_PKEY* signer, X509* issuer, bool ca, bool device) {
    X509Ptr cert(X509_new());
    if (!cert) throw std::runtime_error(openssl_error("cannot make a certificate"));
    // The field counts from zero: 2 stands for version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // 60 * 60 * 24 * 365 * 10 is 315,360,000 seconds, or 3,650 days; leap days are not added.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
    // Must come before the extensions, because the "hash" subject key identifier below is computed
    // from this public key.
    X509_set_pubkey(cert.get(), subject_key);
    // The root has no issuer yet, so the certificate acts as its own.
    X509* from = issuer ? issuer : cert.get();
    add_extension(cert.get(), from, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (device) add_extension(cert.get(), from, NID_subject_key_identifier, "hash");
    if (!ca) add_extension(cert.get(), from, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // Signing comes last because the signature covers the key, dates and extensions set above.
    // X509_sign returns the signature size, so success is a positive number and not just 1.
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0)
        throw std::runtime_error(openssl_error("cannot sign a certificate"));
    return cert;
}

}  // namespace

Key generate_rsa_key() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) throw std::runtime_error(openssl_error("cannot make an RSA key"));
    return Key(key, PkeyDeleter{});
}

// Workers draw indices from one atomic counter, so each slot is written by a single thread and the
// presized vector needs no lock. The caller works too: 3 keys on 8 cores means two extra threads.
// With a count of 0 no thread starts and an empty list is returned.
std::vector<Key> generate_rsa_keys(std::size_t count) {
    std::vector<Key> keys(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i; (i = next++) < count;) {
            // An exception leaving a thread's function would end the process, so it becomes a flag
            // that is checked after the joins.
            try {
                keys[i] = generate_rsa_key();
            } catch (const std::exception&) {
                failed = true;
            }
        }
    };
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of one.
    std::size_t workers = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error("cannot make an RSA key");
    return keys;
}

Key read_private_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) throw std::runtime_error(openssl_error("cannot read a private key"));
    return Key(key, PkeyDeleter{});
}

std::string rsa_public_key_pem(EVP_PKEY* key) {
    // "type-specific" is PKCS#1 RSAPublicKey: PEM "RSA PUBLIC KEY".
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    // Starting from null makes the encoder allocate the buffer, which is then ours to release with
    // OPENSSL_free once copied.
    unsigned char* data = nullptr;
    std::size_t size = 0;
    bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &size) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) throw std::runtime_error(openssl_error("cannot write a public key"));
    std::string pem(reinterpret_cast<const char*>(data), size);
    OPENSSL_free(data);
    return pem;
}

// Only the public half of `device_key` ends up in the result, inside its certificate, while the
// root and host private keys are written out. The set passes check_pair_certificates for the same
// device key, as the root key signs both other certificates.
HostCertificates make_host_certificates(EVP_PKEY* root_key, EVP_PKEY* host_key, EVP_PKEY* device_key) {
    X509Ptr root = make_certificate(root_key, root_key, nullptr, true, false);
    X509Ptr host = make_certificate(host_key, root_key, root.get(), false, false);
    X509Ptr device = make_certificate(device_key, root_key, root.get(), false, true);
    HostCertificates c;
    c.root_certificate = certificate_pem(root.get());
    c.root_private_key = private_key_pem(root_key);
    c.host_certificate = certificate_pem(host.get());
    c.host_private_key = private_key_pem(host_key);
    c.device_certificate = certificate_pem(device.get());
    return c;
}

// Returns nullopt when the set is good, otherwise a sentence saying which test failed. All three
// must parse before keys are compared, and the key is compared before signatures are.
std::optional<std::string> check_pair_certificates(EVP_PKEY* device_key, const std::string& device_certificate,
                                                   const std::string& host_certificate,
                                                   const std::string& root_certificate) {
    X509Ptr device = read_certificate(device_certificate);
    X509Ptr host = read_certificate(host_certificate);
    X509Ptr root = read_certificate(root_certificate);
    if (!device) return "DeviceCertificate is not a PEM certificate";
    if (!host) return "HostCertificate is not a PEM certificate";
    if (!root) return "RootCertificate is not a PEM certificate";
    EVP_PKEY* bound = X509_get0_pubkey(device.get());
    // EVP_PKEY_eq can also return negative values, for instance for different key types, so
    // anything but 1 counts as a mismatch. `bound` is borrowed from the certificate and must not
    // be freed.
    if (!bound || EVP_PKEY_eq(bound, device_key) != 1) {
        ERR_clear_error();
        return "DeviceCertificate does not carry the phone's public key";
    }
    EVP_PKEY* root_key = X509_get0_pubkey(root.get());
    // X509_verify tests the signature alone. Device and host must both carry one made with the
    // root's key.
    bool signed_by_root = root_key && X509_verify(device.get(), root_key) == 1 && X509_verify(host.get(), root_key) == 1;
    ERR_clear_error();
    if (!signed_by_root) return "DeviceCertificate and HostCertificate are not signed by RootCertificate";
    return std::nullopt;
}

// Lives on the heap behind state_, so the address given to the verify callback stays valid. If the
// constructor throws after making it, its destructor still frees the OpenSSL objects. The socket
// is left open, since SSL_set_fd does not take ownership of it.
struct TlsServer::State {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::vector<X509Ptr> accepted;
    // Index into `accepted`, set by the verify callback during the handshake.
    std::optional<std::size_t> matched;

    ~State() {
        if (ssl) SSL_free(ssl);  // sends nothing: SSL_shutdown is never called
        if (ctx) SSL_CTX_free(ctx);
    }
};

namespace {

// The client's certificate must be one of the pairing's; no chain is built.
int check_client_certificate(X509_STORE_CTX* store, void* arg) {
    auto* state = static_cast<TlsServer::State*>(arg);
    X509* presented = X509_STORE_CTX_get0_cert(store);
    for (std::size_t i = 0; presented && i < state->accepted.size(); ++i) {
        if (X509_cmp(presented, state->accepted[i].get()) == 0) {
            state->matched = i;
            return 1;
        }
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// Waits for the socket until `deadline`; false when the time is up.
bool wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so a signal that interrupts poll cannot stretch the
        // deadline. Under a millisecond left rounds down to 0 and counts as time up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        return r != 0;  // ready, hung up or an error: the next TLS call tells which
    }
}

}  // namespace

TlsServer::TlsServer(int fd, EVP_PKEY* key, const std::string& certificate,
                     const std::vector<std::string>& client_certificates, std::chrono::milliseconds limit)
    : state_(std::make_unique<State>()) {
    ERR_clear_error();
    State& s = *state_;
    // An unreadable certificate is skipped here without an error; with none readable, every client
    // is turned away.
    for (const auto& pem : client_certificates)
        if (X509Ptr cert = read_certificate(pem)) s.accepted.push_back(std::move(cert));
    X509Ptr own = read_certificate(certificate);
    if (!own) throw TlsError("the pairing's DeviceCertificate cannot be read");

    s.ctx = SSL_CTX_new(TLS_server_method());
    if (!s.ctx) throw TlsError(openssl_error("cannot make a TLS context"));
    // Hosts sign pairing certificates with SHA-1 (libimobiledevice 1.3.0) and older
    // phones speak TLS 1.0: take what the client takes (it sets level 0 as well).
    SSL_CTX_set_security_level(s.ctx, 0);
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(s.ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(s.ctx, SSL_SESS_CACHE_OFF);
    // With the session cache and tickets both off, each connection does a full handshake. A
    // resumed one would not present the certificate again, and `matched` would stay unset.
    SSL_CTX_set_options(s.ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate(s.ctx, own.get()) != 1 || SSL_CTX_use_PrivateKey(s.ctx, key) != 1 ||
        SSL_CTX_check_private_key(s.ctx) != 1)
        throw TlsError("the pairing's DeviceCertificate does not fit the phone's key: " + openssl_error("?"));
    // Requests the client's certificate and fails the handshake if none comes, before the callback
    // below has anything to compare.
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(s.ctx, check_client_certificate, &s);

    s.ssl = SSL_new(s.ctx);
    if (!s.ssl || SSL_set_fd(s.ssl, fd) != 1) throw TlsError(openssl_error("cannot start TLS"));

    // The handshake runs on a non-blocking socket so that it ends by the deadline.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string failure;
    for (;;) {
        int r = SSL_accept(s.ssl);
        if (r == 1) break;
        int e = SSL_get_error(s.ssl, r);
        // Not a failure: the handshake needs the socket to become readable or writable, so it
        // waits for that one event and calls SSL_accept again.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (!wait_socket(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                failure = "no TLS handshake from the host within " + std::to_string(limit.count()) + " ms";
                break;
            }
            continue;
        }
        if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN)
            failure = openssl_error(r == 0 || errno == 0 ? "the host closed the connection" : std::strerror(errno));
        else
            failure = openssl_error("TLS error");
        if (failure == "certificate verify failed")
            failure = "the host's certificate is not one of this pairing's";
        break;
    }
    ::fcntl(fd, F_SETFL, flags);
    // Thrown only after the flags are restored, because the socket belongs to the caller and
    // outlives this object.
    if (!failure.empty()) throw TlsError(failure);
    // A finished handshake has passed the callback, so `matched` holds a value by now.
    client_index_ = s.matched.value_or(0);
}

TlsServer::~TlsServer() = default;

// SSL_read hands over at most one TLS record per call, so larger reads take several rounds. A peer
// that closes before `size` bytes have arrived causes ConnectionClosed, even when part of the data
// is already in the buffer.
void TlsServer::read_exact(void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ERR_clear_error();
        // The length parameter is an int, so a single call asks for at most 1 GiB.
        int n = SSL_read(state_->ssl, p, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        int e = SSL_get_error(state_->ssl, n);
        // Retries without waiting, which relies on the socket being in blocking mode, where
        // SSL_read itself does the waiting.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        throw ConnectionClosed(e == SSL_ERROR_ZERO_RETURN ? "the host ended TLS" : openssl_error("TLS read failed"));
    }
}

void TlsServer::write_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ERR_clear_error();
        // A retry repeats the call with the same pointer and length, as SSL_write demands after a
        // "want" result. A 3 GiB buffer goes out in three calls.
        int n = SSL_write(state_->ssl, p, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        int e = SSL_get_error(state_->ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        throw ConnectionClosed(openssl_error("TLS write failed"));
    }
}

// True only if the peer ended TLS with a close_notify; a bare socket close or an error gives
// false. Application data also gives false, and the byte read is lost, so call it when no more
// data is expected.
bool TlsServer::read_close_notify() {
    ERR_clear_error();
    char byte;
    int n = SSL_read(state_->ssl, &byte, 1);
    if (n > 0) return false;
    int e = SSL_get_error(state_->ssl, n);
    ERR_clear_error();
    return e == SSL_ERROR_ZERO_RETURN;
}

std::string TlsServer::version() const { return SSL_get_version(state_->ssl); }

std::string TlsServer::cipher() const {
    const char* name = SSL_get_cipher_name(state_->ssl);
    return name ? name : "";
}

}  // namespace velmora::phonesim
