/*
 * Runs the client side of TLS by letting OpenSSL work on two memory buffers while the connection
 * does the socket I/O. Bytes from raw_receive_some are written to `in` for OpenSSL to decrypt, and
 * what OpenSSL leaves in `out` is passed to raw_send by flush_output. The constructor completes
 * the handshake and compares the phone's key with the paired one before a channel exists, so send
 * and receive_some only ever run on an accepted session. OpenSSL's error queue belongs to the
 * thread, so it is cleared before the calls whose result is judged by it.
 */
#include "velmora/device/device_tls.h"

#include <algorithm>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "velmora/device/openssl_owners.h"

namespace velmora::device::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The oldest OpenSSL error of this thread as text; the queue is cleared.
std::string openssl_error(const std::string& fallback) {
    // Gives 0 when the queue is empty; the fallback text then stands, as it does for a code
    // without a reason string.
    unsigned long code = ERR_get_error();
    std::string text = fallback;
    if (code) {
        const char* reason = ERR_reason_error_string(code);
        if (reason) text = reason;
    }
    ERR_clear_error();
    return text;
}

// Null when the text holds no readable certificate. The BIO reads the string in place, so `pem`
// must stay alive until the parse is over.
X509Ptr read_certificate(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

PkeyPtr read_private_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

LinkError tls_error(const std::string& what) { return LinkError(LinkError::Kind::tls, what); }

}  // namespace

// Held by a member of its own so that a constructor that throws halfway still frees the context
// and session: ~TlsChannel does not run then, but ~State does.
struct TlsChannel::State {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // bytes from the phone, owned by ssl
    BIO* out = nullptr;  // bytes for the phone, owned by ssl

    ~State() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

TlsChannel::TlsChannel(DeviceConnection& link, const TlsIdentity& identity, std::chrono::milliseconds limit)
    : state_(std::make_unique<State>()) {
    // SSL_get_error looks at the thread's queue too, so an old entry could make a plain WANT_READ
    // look like a failure.
    ERR_clear_error();
    State& s = *state_;
    X509Ptr host = read_certificate(identity.host_certificate);
    PkeyPtr host_key = read_private_key(identity.host_private_key);
    X509Ptr device = read_certificate(identity.device_certificate);
    if (!host || !host_key) throw tls_error("the pairing record's host certificate or key cannot be read");
    if (!device) throw tls_error("the pairing record's device certificate cannot be read");

    s.ctx = SSL_CTX_new(TLS_client_method());
    if (!s.ctx) throw tls_error(openssl_error("cannot make a TLS context"));
    // Phones speak TLS 1.0 to 1.2 and the pairing's certificates may be signed with
    // SHA-1 by older hosts: the phone is authenticated by its pinned key below, not
    // by the strength of a chain.
    SSL_CTX_set_security_level(s.ctx, 0);
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(s.ctx, TLS1_2_VERSION);
    // Without renegotiation SSL_write does not have to stop for input from the phone, which send
    // has no loop to supply.
    SSL_CTX_set_options(s.ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate(s.ctx, host.get()) != 1 || SSL_CTX_use_PrivateKey(s.ctx, host_key.get()) != 1 ||
        SSL_CTX_check_private_key(s.ctx) != 1)
        throw tls_error("the pairing record's host key does not fit its certificate");

    s.ssl = SSL_new(s.ctx);
    // An empty memory BIO of this kind reports "retry" instead of end of file, which is what turns
    // missing input into SSL_ERROR_WANT_READ.
    s.in = BIO_new(BIO_s_mem());
    s.out = BIO_new(BIO_s_mem());
    if (!s.ssl || !s.in || !s.out) {
        // The session owns the buffers only from SSL_set_bio on, so until then they are freed by
        // hand.
        if (s.in) BIO_free(s.in);
        if (s.out) BIO_free(s.out);
        throw tls_error(openssl_error("cannot start TLS"));
    }
    SSL_set_bio(s.ssl, s.in, s.out);
    SSL_set_connect_state(s.ssl);

    const auto deadline = Clock::now() + limit;
    char buf[16384];
    for (;;) {
        int r = SSL_do_handshake(s.ssl);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) left = std::chrono::milliseconds(1);
        try {
            // Flushed before the result is looked at: a finished handshake may have left its last
            // message in `out`, and a failed one an alert for the phone.
            flush_output(link, left);
        } catch (const LinkError& e) {
            throw tls_error(std::string("the TLS handshake failed: ") + e.what());
        }
        if (r == 1) break;
        int e = SSL_get_error(s.ssl, r);
        if (e != SSL_ERROR_WANT_READ) throw tls_error("the TLS handshake failed: " + openssl_error("refused by the iPhone"));
        std::size_t n = 0;
        try {
            n = link.raw_receive_some(buf, sizeof buf, left);
        } catch (const LinkError& err) {
            throw tls_error(std::string("the TLS handshake failed: ") + err.what());
        }
        if (n == 0)
            throw tls_error("the TLS handshake failed: no answer within " + std::to_string(limit.count()) + " ms");
        BIO_write(s.in, buf, static_cast<int>(n));
    }

    // The only check of who answered, since verification is off above. The get1 call returns a
    // reference that X509Ptr releases, while both keys are borrowed from their certificates.
    // EVP_PKEY_eq can also return negative values, hence the test for exactly 1; a peer without a
    // certificate is refused.
    X509Ptr presented(SSL_get1_peer_certificate(s.ssl));
    EVP_PKEY* presented_key = presented ? X509_get0_pubkey(presented.get()) : nullptr;
    EVP_PKEY* paired_key = X509_get0_pubkey(device.get());
    bool same = presented_key && paired_key && EVP_PKEY_eq(presented_key, paired_key) == 1;
    ERR_clear_error();
    if (!same) throw tls_error("the iPhone's certificate is not the one it was paired with");
}

TlsChannel::~TlsChannel() = default;

void TlsChannel::flush_output(DeviceConnection& link, std::chrono::milliseconds limit) {
    char buf[16384];
    for (;;) {
        // An empty buffer gives a value of 0 or less, which ends the loop; `limit` applies to each
        // piece of up to 16384 bytes.
        int n = BIO_read(state_->out, buf, sizeof buf);
        if (n <= 0) return;
        link.raw_send(buf, static_cast<std::size_t>(n), limit);
    }
}

void TlsChannel::send(DeviceConnection& link, const char* data, std::size_t size, std::chrono::milliseconds limit) {
    while (size > 0) {
        ERR_clear_error();
        // Keeps the length within int and flushes at least once per MiB, so 2.5 MiB goes out as 1,
        // 1 and 0.5 MiB instead of piling up encrypted in memory.
        int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        int n = SSL_write(state_->ssl, data, chunk);
        if (n <= 0) throw LinkError(LinkError::Kind::tls, openssl_error("TLS write failed"));
        flush_output(link, limit);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t TlsChannel::receive_some(DeviceConnection& link, char* data, std::size_t size, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    char buf[16384];
    for (;;) {
        ERR_clear_error();
        // Tried before the socket, because one raw read can bring several records; waiting first
        // could time out while decrypted data is ready.
        int n = SSL_read(state_->ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) return static_cast<std::size_t>(n);
        int e = SSL_get_error(state_->ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN) throw LinkError(LinkError::Kind::closed, "the iPhone ended TLS");
        if (e != SSL_ERROR_WANT_READ) throw LinkError(LinkError::Kind::tls, openssl_error("TLS read failed"));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A wait of zero still takes what has already arrived. The deadline covers the whole call,
        // so a record trickling in does not extend it.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        std::size_t got = link.raw_receive_some(buf, sizeof buf, left);
        if (got == 0) return 0;  // the wait ran out; a partial record stays buffered
        BIO_write(state_->in, buf, static_cast<int>(got));
    }
}

void TlsChannel::close_notify(DeviceConnection& link) {
    ERR_clear_error();
    SSL_shutdown(state_->ssl);  // queues close_notify; the phone sends none back
    ERR_clear_error();
    flush_output(link, std::chrono::seconds(10));
}

}  // namespace velmora::device::detail
