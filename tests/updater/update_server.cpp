/*
 * Runs two local servers, one HTTPS and one plain HTTP, with the same routes, and makes the
 * certificate and Ed25519 signatures the updater tests need. The test thread stores manifest text
 * and files, which the server threads read when a request comes in; one mutex guards these and the
 * request records. Handlers note a request before answering it, so a test can tell afterwards
 * which addresses were reached, redirect targets included. Both ports are bound before either
 * thread starts listening, and the destructor stops both servers before joining the threads.
 */
#include "tests/updater/update_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "velmora/updater/updater.h"

namespace velmora::testing {

namespace {

// Where "endless" ends after all, so that a client that never stops it still
// finishes (and fails its test) rather than hang.
constexpr std::size_t ENDLESS_STOPS_AT = std::size_t{1} << 30;

// High half first, two lower-case digits a byte: 0xaf gives 'a' from 0xaf >> 4 = 10 and 'f' from
// 0xaf & 15 = 15.
std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The PEM text that `write` puts into a memory buffer.
template <typename Write>
std::string pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !write(bio.get())) throw std::runtime_error("cannot write PEM");
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied out before bio frees it.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// A throwaway self-signed certificate for localhost, www.localhost and 127.0.0.1,
// valid for two days, with its key: made here rather than by the openssl program,
// which a Windows test machine does not have.
void make_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("prime256v1"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a certificate");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, as self-signing requires; the name is copied, so its entry has to be
    // added first.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_subject_alt_name, "DNS:localhost,DNS:www.localhost,IP:127.0.0.1"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!extension || !X509_add_ext(cert.get(), extension, -1)) throw std::runtime_error("cannot make a certificate");
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // Last step on the certificate: the signature covers the fields and extensions set above.
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("cannot sign the certificate");
    write_text(cert_file, pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }));
    write_text(key_file, pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }));
}

}  // namespace

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("cannot make an Ed25519 key");
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::public_hex() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &size);
    return hex(raw, size);
}

std::string SigningKey::sign_hex(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // No digest is named because Ed25519 does its own hashing and signs the message in one call.
    // The result is kept in ok so that ctx is freed before the throw.
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
              EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot sign");
    return hex(signature, size);
}

Json SigningKey::signed_manifest(Json manifest) const {
    // Works on its own copy; an old signature is replaced, so a manifest changed after signing can
    // simply be passed in again.
    manifest.erase("signature");
    manifest["signature"] = sign_hex(updater::canonical_bytes(manifest));
    return manifest;
}

UpdateServer::UpdateServer(const std::filesystem::path& dir) : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
    make_certificate(cert_, key_);
    server_ = std::make_unique<httplib::SSLServer>(cert_.string().c_str(), key_.string().c_str());
    if (!server_->is_valid()) throw std::runtime_error("the HTTPS server did not start");
    route(*server_, "");
    route(plain_, "http:");
    // Both ports must be set before a thread starts, since redirect handlers on either server read
    // them without a lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    plain_port_ = plain_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0 || plain_port_ <= 0) throw std::runtime_error("cannot bind the update servers");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_->is_running() || !plain_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// seen_as is copied into each handler and prefixes the recorded path: a request for /manifest
// counts as "/manifest" on the HTTPS server and "http:/manifest" on the plain one. seen() takes
// and releases mutex_ itself, so it has to run before a handler locks it; the mutex is not
// recursive.
void UpdateServer::route(httplib::Server& server, const std::string& seen_as) {
    server.Get("/manifest", [this, seen_as](const httplib::Request& req, httplib::Response& res) {
        seen(seen_as, req);
        std::lock_guard lock(mutex_);
        res.set_content(manifest_, "application/json");
    });
    server.Get(R"(/redirect/(.*))", [this, seen_as](const httplib::Request& req, httplib::Response& res) {
        seen(seen_as, req);
        res.set_redirect("/" + req.matches[1].str());
    });
    server.Get(R"(/http/(.*))", [this, seen_as](const httplib::Request& req, httplib::Response& res) {
        seen(seen_as, req);
        res.set_redirect("http://localhost:" + std::to_string(plain_port_) + "/" + req.matches[1].str());
    });
    server.Get(R"(/elsewhere/(.*))", [this, seen_as](const httplib::Request& req, httplib::Response& res) {
        seen(seen_as, req);
        // Leads back to the HTTPS server, whose records leave out the host: /elsewhere/files/setup
        // is counted, then /files/setup if the client follows.
        res.set_redirect("https://127.0.0.1:" + std::to_string(port_) + "/" + req.matches[1].str());
    });
    server.Get(R"(/files/(.*))", [this, seen_as](const httplib::Request& req, httplib::Response& res) {
        seen(seen_as, req);
        std::lock_guard lock(mutex_);
        auto it = files_.find(req.matches[1].str());
        if (it == files_.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/octet-stream");
    });
    server.Get(R"(/chunked/(.*))", [this, seen_as](const httplib::Request& req, httplib::Response& res) {
        seen(seen_as, req);
        std::string bytes;
        {
            std::lock_guard lock(mutex_);
            bytes = files_[req.matches[1].str()];
        }
        // The provider runs after this handler has returned, so it shares ownership of its own
        // copy, which also leaves mutex_ free while the body is sent.
        auto data = std::make_shared<std::string>(std::move(bytes));
        res.set_chunked_content_provider("application/octet-stream", [data](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= data->size()) {
                sink.done();
                return true;
            }
            // 300,000 bytes go out as four blocks of 65,536 and a last one of 37,856; after that
            // offset equals the size and done() ends the body.
            std::size_t n = std::min<std::size_t>(65536, data->size() - offset);
            return sink.write(data->data() + offset, n);
        });
    });
    server.Get(R"(/trickle/(.*))", [this, seen_as](const httplib::Request& req, httplib::Response& res) {
        seen(seen_as, req);
        std::string bytes;
        {
            std::lock_guard lock(mutex_);
            bytes = req.matches[1].str() == "manifest" ? manifest_ : files_[req.matches[1].str()];
        }
        auto data = std::make_shared<std::string>(std::move(bytes));
        // The full length is announced, so the client sees a normal answer that is merely slow:
        // 200 bytes at 50 ms each take 10 seconds. The provider is called again with the next
        // offset until the length is reached.
        res.set_content_provider(data->size(), "application/octet-stream",
                                 [data](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                     return sink.write(data->data() + offset, 1);
                                 });
    });
    server.Get("/endless", [this, seen_as](const httplib::Request& req, httplib::Response& res) {
        seen(seen_as, req);
        auto block = std::make_shared<std::string>(65536, 'x');
        res.set_chunked_content_provider("application/octet-stream", [block](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= ENDLESS_STOPS_AT) {
                sink.done();
                return true;
            }
            return sink.write(block->data(), block->size());
        });
    });
}

UpdateServer::~UpdateServer() {
    // listen_after_bind returns only once its server is stopped, so joining first would hang. The
    // joins finish before the members the handlers use are destroyed.
    server_->stop();
    plain_.stop();
    if (thread_.joinable()) thread_.join();
    if (plain_thread_.joinable()) plain_thread_.join();
}

std::string UpdateServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

void UpdateServer::set_manifest_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    manifest_ = text;
}

void UpdateServer::set_file(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = bytes;
}

int UpdateServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

std::vector<std::string> UpdateServer::user_agents() const {
    std::lock_guard lock(mutex_);
    return user_agents_;
}

void UpdateServer::seen(const std::string& seen_as, const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    ++requests_[seen_as + request.path];
    // A request without the header adds an empty string, so there is one entry per recorded
    // request, in the order they were noted.
    user_agents_.push_back(request.get_header_value("User-Agent"));
}

}  // namespace velmora::testing

#include "tests/updater/updater_fixture.h"

// Defined here because hex() is local to this file. SHA-256 fills 32 bytes, giving 64 digits.
std::string velmora::testing::UpdaterTest::sha256_hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return hex(digest, size);
}
