#pragma once
// A local HTTPS update server for the tests: a throwaway certificate for
// "localhost" that only the test trusts (through the updater's CA-file setting),
// a throwaway Ed25519 key pair to sign manifests with, and routes for the manifest,
// installers, redirects and hostile servers (endless, trickling). A plain HTTP
// twin serves the same routes, for redirects that leave HTTPS.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "velmora/json_text.h"

namespace velmora::testing {

// An Ed25519 key pair made for one test run.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string public_hex() const;
    std::string sign_hex(const std::string& message) const;
    // The manifest with "signature" set over its canonical bytes.
    Json signed_manifest(Json manifest) const;

private:
    void* key_;  // EVP_PKEY
};

class UpdateServer {
public:
    // Makes the certificate in `dir` and starts serving on 127.0.0.1.
    explicit UpdateServer(const std::filesystem::path& dir);
    ~UpdateServer();

    int port() const { return port_; }
    const std::filesystem::path& ca_file() const { return cert_; }
    // "https://localhost:PORT" + path
    std::string url(const std::string& path) const;

    // Routes, all GET, on both servers:
    //   /manifest           the manifest text set here
    //   /redirect/<path>    302 to /<path>
    //   /http/<path>        302 to http://localhost:HTTP_PORT/<path> (the plain twin)
    //   /elsewhere/<path>   302 to https://127.0.0.1:PORT/<path> (the same server
    //                       under another host name; the certificate names it too)
    //   /files/<name>       the file's bytes with Content-Length
    //   /chunked/<name>     the file's bytes without Content-Length
    //   /trickle/<name>     the file's bytes ("manifest": the manifest text) with
    //                       Content-Length, one byte every 50 ms
    //   /endless            chunks until the client goes away (or 1 GiB, so a
    //                       client that never stops still ends)
    void set_manifest_text(const std::string& text);
    void set_file(const std::string& name, const std::string& bytes);

    // Requests seen, by path; the plain twin's as "http:" + path.
    int requests(const std::string& path) const;
    std::vector<std::string> user_agents() const;

private:
    void route(httplib::Server& server, const std::string& seen_as);
    void seen(const std::string& seen_as, const httplib::Request& request);

    std::filesystem::path cert_;
    std::filesystem::path key_;
    std::unique_ptr<httplib::SSLServer> server_;
    httplib::Server plain_;
    std::thread thread_;
    std::thread plain_thread_;
    int port_ = 0;
    int plain_port_ = 0;
    mutable std::mutex mutex_;
    std::string manifest_;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> requests_;
    std::vector<std::string> user_agents_;
};

}  // namespace velmora::testing
