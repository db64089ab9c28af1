#include "velmora/webapp/server.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace velmora::webapp {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenHeader = "X-Velmora-Token";
constexpr std::size_t kMaxBody = 1 << 20;
// Browsers keep up to six connections per origin and httplib gives each one a
// worker; a folder dialog may hold one for minutes, so keep a comfortable margin.
constexpr std::size_t kWorkers = 24;

std::string random_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("Could not make a random secret for the page bridge");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0f]);
    }
    return out;
}

const char* content_type_for(const fs::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},              {".png", "image/png"},
        {".jpg", "image/jpeg"},                 {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},               {".txt", "text/plain; charset=utf-8"},
    };
    const std::string ext = file.extension().string();
    for (const auto& [e, type] : types) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

void answer_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    // Text from the phone (device names, file names) may hold invalid UTF-8; replace
    // it rather than fail the whole answer.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
    answer_json(res, status, nlohmann::ordered_json{{"error", why}});
}

// The page's own files only: a relative path of plain segments that stays inside
// ui_dir after symbolic links are resolved, and names a regular file.
bool resolve_static(const fs::path& root, const std::string& url_path, fs::path& out) {
    std::string rel = url_path;
    if (rel.empty() || rel.front() != '/') return false;
    rel.erase(0, 1);
    if (rel.empty()) rel = "index.html";
    if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return false;
    fs::path relative(rel);
    if (relative.is_absolute() || relative.has_root_name()) return false;
    for (const auto& part : relative) {
        if (part == ".." || part == ".") return false;
    }
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return false;
    const fs::path full = fs::canonical(base / relative, ec);
    if (ec) return false;
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (b != base.end()) return false;
    if (!fs::is_regular_file(full, ec)) return false;
    out = full;
    return true;
}

}  // namespace

bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

struct BridgeServer::Shared {
    fs::path ui_dir;
    Dispatch dispatch;
    std::string token;
    std::atomic<int> port{0};
};

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

// Host (and Origin) are checked for every request, static files included, so a
// foreign name that resolves to loopback never reaches anything here.
HandlerResponse check_origin(const BridgeServer::Shared& sh, const httplib::Request& req, httplib::Response& res) {
    const std::string p = std::to_string(sh.port.load());
    const std::string host_header = req.get_header_value("Host");
    if (host_header != "127.0.0.1:" + p && host_header != "localhost:" + p) {
        refuse(res, 403, "Forbidden host");
        return HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
            refuse(res, 403, "Forbidden origin");
            return HandlerResponse::Handled;
        }
    }
    return HandlerResponse::Unhandled;
}

void answer_call(const BridgeServer::Shared& sh, const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (!same_secret(req.get_header_value(kTokenHeader), sh.token)) {
        refuse(res, 403, "Missing or wrong token");
        return;
    }
    const std::string method = req.matches[1];
    if (method.empty() || method.front() == '_') {
        refuse(res, 404, "Unknown method: " + method);
        return;
    }
    const auto args = nlohmann::json::parse(req.body, nullptr, false);
    if (args.is_discarded() || !args.is_array()) {
        refuse(res, 400, "The body must be a JSON array of arguments");
        return;
    }
    try {
        answer_json(res, 200, sh.dispatch(method, args));
    } catch (const UnknownMethod& e) {
        refuse(res, 404, e.what());
    } catch (const std::exception& e) {
        refuse(res, 500, e.what());
    } catch (...) {
        refuse(res, 500, "Unknown failure");
    }
}

void answer_file(const BridgeServer::Shared& sh, const httplib::Request& req, httplib::Response& res) {
    fs::path file;
    if (!resolve_static(sh.ui_dir, req.path, file)) {
        res.status = 404;
        res.set_content("Not found", "text/plain; charset=utf-8");
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        res.status = 500;
        res.set_content("Could not read the file", "text/plain; charset=utf-8");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; connect-src 'self'; "
                   "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.set_content(std::move(body), content_type_for(file));
}

}  // namespace

BridgeServer::BridgeServer(fs::path ui_dir, Dispatch dispatch) : shared_(std::make_shared<Shared>()) {
    shared_->ui_dir = std::move(ui_dir);
    shared_->dispatch = std::move(dispatch);
    shared_->token = random_token();
}

BridgeServer::~BridgeServer() { stop(); }

const std::string& BridgeServer::token() const { return shared_->token; }
int BridgeServer::port() const { return shared_->port.load(); }

int BridgeServer::listen(const std::string& host, int port) {
    if (server_) throw std::runtime_error("The page bridge is already listening");
    auto svr = std::make_shared<httplib::Server>();
    svr->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    svr->set_payload_max_length(kMaxBody);
    svr->set_keep_alive_timeout(2);
    // The handlers hold the shared state themselves: a call still running after a
    // stop() that stopped waiting must find it alive.
    auto sh = shared_;
    svr->set_pre_routing_handler(
        [sh](const httplib::Request& req, httplib::Response& res) { return check_origin(*sh, req, res); });
    svr->Post(R"(/api/([^/]*))",
              [sh](const httplib::Request& req, httplib::Response& res) { answer_call(*sh, req, res); });
    svr->Get(R"(/.*)", [sh](const httplib::Request& req, httplib::Response& res) { answer_file(*sh, req, res); });

    const int bound = port == 0 ? svr->bind_to_any_port(host) : (svr->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("Could not listen on " + host + ":" + std::to_string(port));
    shared_->port = bound;
    server_ = svr;
    finished_ = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([svr, sh, done = finished_] {
        svr->listen_after_bind();
        done->store(true);
    });
    // The socket accepts (into its backlog) from the bind on; wait only so that stop()
    // right after listen() finds the loop running.
    for (int i = 0; i < 500 && !svr->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return bound;
}

std::string BridgeServer::url() const {
    return "http://127.0.0.1:" + std::to_string(shared_->port.load()) + "/#token=" + shared_->token;
}

void BridgeServer::stop(std::chrono::milliseconds grace) {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) {
        const auto until = std::chrono::steady_clock::now() + grace;
        while (!finished_->load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (finished_->load()) {
            thread_.join();
        } else {
            // Its lambda owns the server and the shared state; it ends on its own.
            thread_.detach();
        }
    }
    server_.reset();
}

}  // namespace velmora::webapp
