#include "tests/updater/update_server.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "velmora/updater/updater.h"

namespace velmora::testing {

namespace {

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

    server_->Get("/manifest", [this](const httplib::Request& req, httplib::Response& res) {
        seen(req);
        std::lock_guard lock(mutex_);
        res.set_content(manifest_, "application/json");
    });
    server_->Get(R"(/redirect/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        seen(req);
        res.set_redirect("/" + req.matches[1].str());
    });
    server_->Get(R"(/http/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        seen(req);
        res.set_redirect("http://localhost:" + std::to_string(port_) + "/" + req.matches[1].str());
    });
    server_->Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        seen(req);
        std::lock_guard lock(mutex_);
        auto it = files_.find(req.matches[1].str());
        if (it == files_.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/octet-stream");
    });
    server_->Get(R"(/chunked/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        seen(req);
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
    server_->Get("/endless", [this](const httplib::Request& req, httplib::Response& res) {
        seen(req);
        auto block = std::make_shared<std::string>(65536, 'x');
        res.set_chunked_content_provider("application/octet-stream", [block](std::size_t, httplib::DataSink& sink) {
            return sink.write(block->data(), block->size());
        });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the HTTPS server");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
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

void UpdateServer::seen(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    ++requests_[request.path];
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
