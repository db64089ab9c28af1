#include "tests/updater/update_server.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "velmora/updater/updater.h"

namespace velmora::testing {

namespace {

// Where "endless" ends after all, so that a client that never stops it still
// finishes (and fails its test) rather than hang.
constexpr std::size_t ENDLESS_STOPS_AT = std::size_t{1} << 30;

std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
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
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
              EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot sign");
    return hex(signature, size);
}

Json SigningKey::signed_manifest(Json manifest) const {
    manifest.erase("signature");
    manifest["signature"] = sign_hex(updater::canonical_bytes(manifest));
    return manifest;
}

UpdateServer::UpdateServer(const std::filesystem::path& dir) : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj /CN=localhost -addext subjectAltName=DNS:localhost,DNS:www.localhost,IP:127.0.0.1"
                          " -keyout '" + key_.string() + "' -out '" + cert_.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the HTTPS server did not start");
    route(*server_, "");
    route(plain_, "http:");
    port_ = server_->bind_to_any_port("127.0.0.1");
    plain_port_ = plain_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0 || plain_port_ <= 0) throw std::runtime_error("cannot bind the update servers");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_->is_running() || !plain_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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
        auto data = std::make_shared<std::string>(std::move(bytes));
        res.set_chunked_content_provider("application/octet-stream", [data](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= data->size()) {
                sink.done();
                return true;
            }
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
    user_agents_.push_back(request.get_header_value("User-Agent"));
}

}  // namespace velmora::testing

#include "tests/updater/updater_fixture.h"

std::string velmora::testing::UpdaterTest::sha256_hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return hex(digest, size);
}
