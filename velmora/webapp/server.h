#pragma once
// The loopback bridge between the page and Api: static files of the page plus
// POST /api/METHOD calls, bound to 127.0.0.1 only. The native window and the
// headless mode both load the page from here, so the page has one transport.
//
// Every API call must carry the launch secret in the X-Velmora-Token header and
// come with this server's own Host (and Origin, when the browser sends one); this
// keeps other local programs and web pages (DNS rebinding, cross-site posts) out.
//
// With share_files, GET /files/NAME/PATH serves the user's backup folders read-only
// (file_share.h). Each such request carries the secret too: once as ?token=, which is
// traded for a cookie limited to /files/ and answered with a redirect to the same
// address without it, and then in that cookie (relative links of an export page).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmora/webapp/file_share.h"

namespace httplib {
class Server;
}

namespace velmora::webapp {

// Thrown by a Dispatch for a method the page may not call; answered with 404.
class UnknownMethod : public std::runtime_error {
public:
    explicit UnknownMethod(const std::string& method) : std::runtime_error("Unknown method: " + method) {}
};

// Runs one bridge method with its JSON array of arguments. Called on the server's
// worker threads, several at once; may block (a folder dialog waits for the user).
// Throws UnknownMethod for names it does not expose; any other exception becomes
// a 500 answer carrying its text.
using Dispatch = std::function<nlohmann::ordered_json(const std::string& method, const nlohmann::json& args)>;

class BridgeServer {
public:
    // A new random secret is made here, once per server (so once per launch).
    BridgeServer(std::filesystem::path ui_dir, Dispatch dispatch);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Serves the shared folders under /files/ (headless mode). Call before listen.
    void share_files(FileShare share);

    // Binds (port 0: any free port) and serves on a background thread; returns the
    // port once the server accepts connections. Throws std::runtime_error when the
    // address cannot be bound. Call once.
    int listen(const std::string& host = "127.0.0.1", int port = 0);

    // "http://127.0.0.1:PORT/#token=SECRET": the page takes the secret from the
    // fragment, which browsers never send to a server. Never write it to a log.
    std::string url() const;
    const std::string& token() const;
    int port() const;

    // Stops accepting and waits up to `grace` for calls still inside Dispatch. A call
    // that stays longer (a folder dialog nobody answers) is left running on its own
    // thread with the server's state kept alive, so ending the process is never held
    // up by it. Safe to call twice.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    struct Shared;  // what the request handlers need; outlives a stop() that gave up

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<httplib::Server> server_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

// Compares two secrets in time that depends only on their lengths.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace velmora::webapp
