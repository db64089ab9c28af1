#include "velmora/webapp/server.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/socket.h"
#include "platform/utf8_path.h"

namespace velmora::webapp {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenHeader = "X-Velmora-Token";
constexpr std::size_t kMaxBody = 1 << 20;
// Arrays and objects nested deeper than this in a call's arguments are refused
// before parsing; the page's calls nest two levels at most.
constexpr int kMaxNesting = 32;
// A request (head and body) must have arrived whole within this time, or its
// connection is closed unanswered: a client that trickles bytes cannot hold a
// thread for longer.
constexpr std::chrono::seconds kArrivalLimit{5};
constexpr std::size_t kMaxHead = 16 * 1024;
// Each connection has a thread of its own, so clients that are slow to send never
// keep the page's calls waiting; past this many, connections wait for a free one.
// (A folder dialog may hold one for minutes.)
constexpr std::size_t kMaxConnections = 128;
// Per read or write once a request has arrived (bodies too large to wait for).
constexpr std::chrono::milliseconds kIoLimit{5000};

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
    fs::path relative = platform::utf8_path(rel);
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

// True when `body` nests arrays or objects deeper than `limit` (brackets inside
// strings do not count). Runs before the JSON parser, whose recursion a deep
// enough body would otherwise exhaust.
bool nested_deeper_than(const std::string& body, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

platform::SocketHandle handle_of(::socket_t sock) { return static_cast<platform::SocketHandle>(sock); }

bool same_letters(char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
}

// The body length to wait for: Content-Length when it is within the body limit; 0
// otherwise (httplib refuses a larger one from the head alone).
std::size_t body_to_wait_for(const std::string& head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        static const char name[] = "content-length:";
        if (head.size() - at < sizeof name - 1) break;
        if (!std::equal(name, name + sizeof name - 1, head.begin() + static_cast<std::ptrdiff_t>(at), same_letters))
            continue;
        std::size_t i = at + sizeof name - 1;
        while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
        std::size_t length = 0;
        std::size_t digits = 0;
        for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 12; ++i, ++digits)
            length = length * 10 + static_cast<std::size_t>(head[i] - '0');
        return length <= kMaxBody ? length : 0;
    }
    return 0;
}

// Reads one request's head (and body, see above) within kArrivalLimit. False when it
// did not arrive whole in time, was too large a head, or the client went away.
bool read_arrival(::socket_t sock, std::string& buffer) {
    const auto deadline = std::chrono::steady_clock::now() + kArrivalLimit;
    std::size_t need = std::string::npos;
    char chunk[16384];
    while (true) {
        if (need == std::string::npos) {
            auto end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) need = end + 4 + body_to_wait_for(buffer.substr(0, end + 2));
            else if (buffer.size() > kMaxHead) return false;
        }
        if (need != std::string::npos && buffer.size() >= need) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !platform::wait_socket(handle_of(sock), platform::SocketWait::readable, left))
            return false;
        std::ptrdiff_t n = platform::receive(handle_of(sock), chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// A request that has already arrived, read from memory first; the answer goes
// straight to the socket.
class ArrivedStream : public httplib::Stream {
public:
    ArrivedStream(::socket_t sock, std::string arrived) : sock_(sock), arrived_(std::move(arrived)) {}

    bool is_readable() const override { return pos_ < arrived_.size() || wait(platform::SocketWait::readable); }
    bool is_writable() const override { return wait(platform::SocketWait::writable); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < arrived_.size()) {
            std::size_t n = std::min(size, arrived_.size() - pos_);
            std::memcpy(ptr, arrived_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!wait(platform::SocketWait::readable)) return -1;
        return platform::receive(handle_of(sock_), ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(platform::SocketWait::writable)) return -1;
        return platform::send(handle_of(sock_), ptr, size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        platform::socket_address(handle_of(sock_), true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        platform::socket_address(handle_of(sock_), false, ip, port);
    }
    ::socket_t socket() const override { return sock_; }

private:
    bool wait(platform::SocketWait what) const { return platform::wait_socket(handle_of(sock_), what, kIoLimit); }

    ::socket_t sock_;
    std::string arrived_;
    std::size_t pos_ = 0;
};

// httplib's server with one request per connection, answered only once it has
// arrived whole (read_arrival); a connection that does not deliver in time is closed.
class ArrivalServer : public httplib::Server {
private:
    bool process_and_close_socket(::socket_t sock) override {
        std::string arrived;
        bool ok = false;
        if (read_arrival(sock, arrived)) {
            ArrivedStream stream(sock, std::move(arrived));
            bool closed = false;
            ok = process_request(stream, /*close_connection=*/true, closed, nullptr);
        }
        platform::close_socket(handle_of(sock));
        return ok;
    }
};

// A thread per connection (up to kMaxConnections; the rest wait in order). shutdown()
// returns once every connection has been handled.
class ConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            if (live_ >= kMaxConnections) {
                waiting_.push_back(std::move(fn));
                return;
            }
            ++live_;
        }
        try {
            std::thread([this, fn = std::move(fn)]() mutable { work(std::move(fn)); }).detach();
        } catch (const std::system_error&) {
            work(std::move(fn));  // no thread to spare: handle it here
        }
    }

    void shutdown() override {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return live_ == 0 && waiting_.empty(); });
    }

private:
    void work(std::function<void()> fn) {
        while (fn) {
            fn();
            fn = nullptr;
            std::lock_guard lock(mutex_);
            if (!waiting_.empty()) {
                fn = std::move(waiting_.front());
                waiting_.pop_front();
            } else {
                --live_;
                done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t live_ = 0;
    std::deque<std::function<void()>> waiting_;
};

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
    FileShare files;  // set before listen, read-only afterwards
    bool sharing = false;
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
    if (nested_deeper_than(req.body, kMaxNesting)) {
        refuse(res, 400, "The arguments are nested too deeply");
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
    res.set_content(std::move(body), content_type_of(file));
}

// Named after the port: browsers keep cookies per host, not per port, and another
// launch on another port must not take this one's.
std::string files_cookie_name(const BridgeServer::Shared& sh) { return "velmora_files_" + std::to_string(sh.port.load()); }

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
        std::string header = req.get_header_value("Cookie", i);
        std::size_t at = 0;
        while (at < header.size()) {
            std::size_t end = header.find(';', at);
            std::string pair = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::size_t first = pair.find_first_not_of(' ');
            if (first != std::string::npos) pair.erase(0, first);
            if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
                return pair.substr(name.size() + 1);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return {};
}

void plain_answer(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

void answer_shared(const BridgeServer::Shared& sh, const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (!sh.sharing) return plain_answer(res, 404, "Not found");
    const std::string address = req.target.substr(0, req.target.find('?'));
    static const std::string prefix = "/files/";
    if (address.compare(0, prefix.size(), prefix) != 0) return plain_answer(res, 404, "Not found");

    if (req.has_param("token")) {
        if (!same_secret(req.get_param_value("token"), sh.token))
            return plain_answer(res, 403, "This address only opens from Velmora's page.");
        // The secret leaves the address bar at once; the cookie carries it from here.
        res.set_header("Set-Cookie",
                       files_cookie_name(sh) + "=" + sh.token + "; Path=/files/; HttpOnly; SameSite=Strict");
        res.set_redirect(address, 303);
        return;
    }
    if (!same_secret(cookie_value(req, files_cookie_name(sh)), sh.token))
        return plain_answer(res, 403, "This address only opens from Velmora's page.");

    SharedPath found = resolve_shared(sh.files, address.substr(prefix.size()));
    switch (found.kind) {
        case SharedPath::Kind::refused: return plain_answer(res, 403, "Not allowed");
        case SharedPath::Kind::missing: return plain_answer(res, 404, "That file or folder is not there any more.");
        case SharedPath::Kind::folder:
            // Relative links of the index and of export pages need the trailing slash.
            if (address.back() != '/') return res.set_redirect(address + "/", 301);
            res.set_content(folder_index_html(found, sh.files), "text/html; charset=utf-8");
            break;
        case SharedPath::Kind::file: {
            auto in = std::make_shared<std::ifstream>(found.path, std::ios::binary);
            std::error_code ec;
            auto size = fs::file_size(found.path, ec);
            if (!*in || ec) return plain_answer(res, 500, "Could not read the file");
            res.set_content_provider(
                static_cast<std::size_t>(size), content_type_of(found.path),
                [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    char buffer[65536];
                    in->clear();
                    in->seekg(static_cast<std::streamoff>(offset));
                    std::size_t n = std::min(length, sizeof buffer);
                    in->read(buffer, static_cast<std::streamsize>(n));
                    std::streamsize got = in->gcount();
                    if (got <= 0) return false;
                    return sink.write(buffer, static_cast<std::size_t>(got));
                });
            break;
        }
    }
    // Export pages run their own small scripts; nothing they load may come from
    // elsewhere, and they cannot be framed or post forms.
    res.set_header("Content-Security-Policy",
                   "default-src 'self' data: blob:; script-src 'self' 'unsafe-inline'; style-src 'self' "
                   "'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

}  // namespace

void BridgeServer::share_files(FileShare share) {
    if (server_) throw std::runtime_error("Shared folders must be set before the page bridge listens");
    shared_->files = std::move(share);
    shared_->sharing = true;
}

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
    auto svr = std::make_shared<ArrivalServer>();
    svr->new_task_queue = [] { return new ConnectionThreads(); };
    svr->set_payload_max_length(kMaxBody);
    // The handlers hold the shared state themselves: a call still running after a
    // stop() that stopped waiting must find it alive.
    auto sh = shared_;
    svr->set_pre_routing_handler(
        [sh](const httplib::Request& req, httplib::Response& res) { return check_origin(*sh, req, res); });
    svr->Post(R"(/api/([^/]*))",
              [sh](const httplib::Request& req, httplib::Response& res) { answer_call(*sh, req, res); });
    svr->Get(R"(/files/.*)",
             [sh](const httplib::Request& req, httplib::Response& res) { answer_shared(*sh, req, res); });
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
