#pragma once
// The phone's keys and certificates, and the TLS that lockdown sessions run in
// (OpenSSL).
//
// Pairing as a real phone does it: the phone has an RSA key pair and reports its
// public half (lockdown DevicePublicKey, PKCS#1 PEM). The host makes a root key and
// certificate, a host key and certificate signed by the root, and a device
// certificate that binds the phone's public key, signed by the root; it sends the
// three certificates in lockdown `Pair` and keeps the private keys. From then on
// the phone is the TLS server of every session with that host, presenting the
// device certificate with its own private key, and takes as client certificate
// only that host's certificate or its root certificate (libimobiledevice 1.3.0
// built with OpenSSL presents the root certificate; other clients the host one).
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

namespace velmora::phonesim {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using Key = std::shared_ptr<EVP_PKEY>;

// A fresh 2048-bit RSA key pair (tenths of a second of work).
Key generate_rsa_key();
// `count` fresh keys, made side by side.
std::vector<Key> generate_rsa_keys(std::size_t count);

// Reads a PEM private key; throws std::runtime_error when it is none.
Key read_private_key(const std::string& pem);
// The fixed root and host keys (PEM) of the host that paired the phones that
// start out paired.
extern const char* const kEarlierHostRootKey;
extern const char* const kEarlierHostKey;

// The public half as lockdown's DevicePublicKey reports it: PEM "RSA PUBLIC KEY" (PKCS#1).
std::string rsa_public_key_pem(EVP_PKEY* key);

// What the host keeps after pairing, all PEM, as libimobiledevice makes them.
struct HostCertificates {
    std::string root_certificate, root_private_key;
    std::string host_certificate, host_private_key;
    std::string device_certificate;
};
// The host's side of a pairing with the phone whose public key is `device_key`,
// signed with the host's `root_key` and made for its `host_key`.
HostCertificates make_host_certificates(EVP_PKEY* root_key, EVP_PKEY* host_key, EVP_PKEY* device_key);

// Checks the certificates of a lockdown Pair request as the phone: each must be a
// PEM certificate, the device certificate must carry the phone's own public key,
// and the root must have signed the device and host certificates. Returns what is
// wrong, or nothing.
std::optional<std::string> check_pair_certificates(EVP_PKEY* device_key, const std::string& device_certificate,
                                                   const std::string& host_certificate,
                                                   const std::string& root_certificate);

struct TlsError : std::exception {
    explicit TlsError(std::string m) : message(std::move(m)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// The server side of TLS on a connected socket, as the phone in a lockdown
// session. Reads and writes throw ConnectionClosed (wire.h) when the peer goes or
// the connection is broken.
class TlsServer {
public:
    // Performs the handshake: presents `certificate` (PEM) with `key`, asks the
    // client for a certificate and accepts only one of `client_certificates` (PEM).
    // TLS 1.0 to 1.2, as phones speak it. Waits at most `limit` for the client's
    // part; a client that says no TLS, sends plain text, a bad or no certificate, or
    // nothing, fails with TlsError (the peer has been sent an alert where TLS allows).
    TlsServer(int fd, EVP_PKEY* key, const std::string& certificate, const std::vector<std::string>& client_certificates,
              std::chrono::milliseconds limit);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    void read_exact(void* data, std::size_t size);
    void write_all(const void* data, std::size_t size);
    // Reads the client's close_notify alert (the first bytes waiting must be a TLS
    // alert record). True when that is what came; the connection then carries
    // plain bytes again. Nothing is sent back, as the client does not read it.
    bool read_close_notify();

    std::string version() const;  // "TLSv1.2"
    std::string cipher() const;
    // Which of the accepted client certificates the client presented (its index).
    std::size_t client_certificate() const { return client_index_; }

    struct State;

private:
    std::unique_ptr<State> state_;
    std::size_t client_index_ = 0;
};

}  // namespace velmora::phonesim
