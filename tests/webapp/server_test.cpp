// The page bridge over real loopback HTTP: secret, Host and Origin checks, the
// page's static files and the answers for bad calls.
#include "velmora/webapp/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/support/temp_dir.h"

namespace velmora::webapp {
namespace {

using velmora::testing::TempDir;
using velmora::testing::write_file;

class BridgeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The word "outside" is the marker: later tests search response bodies for it, so it must
        // not appear in a file that may be served.
        write_file(root.path() / "secret.txt", "outside");
        write_file(ui / "index.html", "<!doctype html><title>page</title>");
        write_file(ui / "app.css", "body{}");
        write_file(ui / "app.js", "let x = 1;");
        write_file(ui / "sub" / "note.txt", "note");
        // The link sits inside the page folder but resolves to a file above it, so a check on the
        // spelling of the path alone would let it through.
        std::filesystem::create_symlink(root.path() / "secret.txt", ui / "link-out.txt");
        server = std::make_unique<BridgeServer>(ui, [this](const std::string& method, const nlohmann::json& args) {
            // Counted before the method is looked at, so calls that end in an exception count too.
            ++calls;
            if (method == "echo") return nlohmann::ordered_json{{"method", method}, {"args", args}};
            if (method == "fail") throw std::runtime_error("it broke");
            // The byte \xff is never valid in UTF-8, and nlohmann's dump() throws on it by
            // default, so this result exercises the server's own handling while it writes the
            // answer.
            if (method == "bad_text") return nlohmann::ordered_json("iPhone \xff");
            throw UnknownMethod(method);
        });
        port = server->listen();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }

    // Reads the token from the running server, so it can only be used after SetUp has built one.
    httplib::Headers api_headers() const { return {{"X-Velmora-Token", server->token()}}; }

    // The result is empty when no response arrived at all, which is why callers assert on it
    // before they read the status or body.
    httplib::Result post(const std::string& method, const std::string& body, httplib::Headers headers) {
        return client->Post(("/api/" + method).c_str(), headers, body, "application/json");
    }

    // Must stay the first member: ui is initialised from it, and being destroyed last it keeps the
    // folder on disk until the server is gone.
    TempDir root;
    std::filesystem::path ui = root.path() / "ui";
    std::unique_ptr<BridgeServer> server;
    std::unique_ptr<httplib::Client> client;
    // Atomic because the callback runs on the server's side while the test thread reads the count.
    std::atomic<int> calls{0};
    int port = 0;
};

TEST_F(BridgeServerTest, AnswersAMethodWithTheRightSecret) {
    auto res = post("echo", R"([3, "x", null])", api_headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Compares the exact text, which works because ordered_json keeps insertion order: "method"
    // comes before "args", where plain json would sort them the other way round.
    EXPECT_EQ(res->body, R"({"method":"echo","args":[3,"x",null]})");

    // The browser's same-origin Origin, and the localhost spelling of the Host.
    auto headers = api_headers();
    headers.emplace("Origin", "http://localhost:" + std::to_string(port));
    headers.emplace("Host", "localhost:" + std::to_string(port));
    res = post("echo", "[]", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(BridgeServerTest, UrlCarriesAFreshSecretInTheFragment) {
    EXPECT_EQ(server->token().size(), 64u);
    // Browsers do not send the part after # to the server, so the secret stays out of the request
    // for the page.
    EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(port) + "/#token=" + server->token());
    // This server never listens; its token must already exist after construction.
    BridgeServer other(ui, [](const std::string&, const nlohmann::json&) { return nlohmann::ordered_json(); });
    EXPECT_NE(other.token(), server->token());
}

TEST_F(BridgeServerTest, RefusesCallsWithoutTheSecretOrFromElsewhere) {
    const std::string p = std::to_string(port);
    struct Case {
        const char* name;
        httplib::Headers headers;
    };
    std::string wrong = server->token();
    // Changes only the last character and keeps the length: a token ending in "7" now ends in "a",
    // and one ending in "a" now ends in "b". A comparison that stopped early would accept it.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    const Case cases[] = {
        {"no secret", {}},
        {"wrong secret", {{"X-Velmora-Token", wrong}}},
        {"secret prefix", {{"X-Velmora-Token", server->token().substr(0, 10)}}},
        {"foreign host", {{"X-Velmora-Token", server->token()}, {"Host", "evil.example:" + p}}},
        {"other port", {{"X-Velmora-Token", server->token()}, {"Host", "127.0.0.1:1"}}},
        {"foreign origin", {{"X-Velmora-Token", server->token()}, {"Origin", "http://evil.example"}}},
        {"null origin", {{"X-Velmora-Token", server->token()}, {"Origin", "null"}}},
        {"https origin", {{"X-Velmora-Token", server->token()}, {"Origin", "https://127.0.0.1:" + p}}},
    };
    for (const auto& c : cases) {
        // The method exists and the body is valid, so nothing but the header checks can cause the
        // refusal.
        auto res = post("echo", "[]", c.headers);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, 403) << c.name;
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(BridgeServerTest, AnswersBadCallsWithClearStatuses) {
    struct Case {
        const char* method;
        const char* body;
        int status;
    };
    // The arguments must be a JSON array, so a well-formed object gets 400 just like broken or
    // empty text. Those three "echo" cases are turned away before the dispatch and do not raise
    // the call counter.
    const Case cases[] = {
        {"echo", "not json", 400},
        {"echo", R"({"a": 1})", 400},
        {"echo", "", 400},
        {"nothing_here", "[]", 404},
        {"_reveal", "[]", 404},
        {"fail", "[]", 500},
    };
    for (const auto& c : cases) {
        auto res = post(c.method, c.body, api_headers());
        ASSERT_TRUE(res) << c.method << " " << c.body;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.body;
    }
    auto res = post("fail", "[]", api_headers());
    ASSERT_TRUE(res);
    // The text of the exception thrown by the callback is passed on as the "error" value.
    EXPECT_EQ(res->body, R"({"error":"it broke"})");
    // Underscore names never reach the dispatch.
    EXPECT_EQ(calls.load(), 3);  // nothing_here, fail, fail
}

TEST_F(BridgeServerTest, InvalidTextFromThePhoneStillAnswers) {
    auto res = post("bad_text", "[]", api_headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the rest of the text
    // survives.
    EXPECT_EQ(res->body, "\"iPhone \xEF\xBF\xBD\"");
}

TEST_F(BridgeServerTest, ServesThePageWithoutTheSecret) {
    struct Case {
        const char* path;
        const char* type;
        const char* body;
    };
    // "/" gives the same answer as "/index.html", and a query string does not change which file is
    // found or its type.
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"/app.css", "text/css; charset=utf-8", "body{}"},
        {"/app.js", "text/javascript; charset=utf-8", "let x = 1;"},
        {"/sub/note.txt", "text/plain; charset=utf-8", "note"},
        {"/app.js?v=2", "text/javascript; charset=utf-8", "let x = 1;"},
    };
    for (const auto& c : cases) {
        auto res = client->Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 200) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
    }
    // The page needs no secret, but the Host check still applies to it.
    auto res = client->Get("/", {{"Host", "evil.example:" + std::to_string(port)}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

TEST_F(BridgeServerTest, NoPathLeavesThePageFolder) {
    // From the page folder, "/sub/../../secret.txt" climbs to the file that SetUp really wrote, so
    // a hole would show its text and not just a missing file. Folders, missing files and refused
    // paths share one answer, 404.
    const char* paths[] = {
        "/../secret.txt", "/%2e%2e/secret.txt", "/sub/../../secret.txt", "/..%2fsecret.txt",
        "/link-out.txt",  "/sub",               "/sub/",                 "/missing.html",
        "/%00index.html", "/..\\secret.txt",
    };
    for (const char* path : paths) {
        auto res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body.find("outside"), std::string::npos) << path;
    }
    // Reading is all a page file allows.
    auto res = client->Post("/index.html", api_headers(), "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200);
}

TEST_F(BridgeServerTest, StopDoesNotWaitForeverOnACallThatBlocks) {
    // A folder dialog that nobody answers must not keep the process from ending.
    struct Gate {
        std::promise<void> entered;
        std::promise<void> release;
    };
    // Shared ownership, copied into the callback, keeps the promises alive for a call that may
    // outlast the server object.
    auto gate = std::make_shared<Gate>();
    // get_future() may be called only once per promise, so it is taken here and shared with the
    // callback by copy.
    auto released = gate->release.get_future().share();
    auto blocking = std::make_unique<BridgeServer>(ui, [gate, released](const std::string&, const nlohmann::json&) {
        // A promise can be set only once, so this server must receive exactly one call.
        gate->entered.set_value();
        released.wait();
        return nlohmann::ordered_json("late");
    });
    const int p = blocking->listen();
    const std::string secret = blocking->token();
    // Captures plain copies, since the server is destroyed while this thread is still waiting for
    // its answer.
    std::thread caller([p, secret] {
        httplib::Client c("127.0.0.1", p);
        c.Post("/api/browse_dest", {{"X-Velmora-Token", secret}}, "[]", "application/json");
    });
    // Makes sure the call is inside the callback before stop() runs; otherwise there might be
    // nothing blocking yet and the test would prove nothing.
    gate->entered.get_future().wait();
    blocking->stop(std::chrono::milliseconds(50));  // returns although the call still runs
    // Destruction also happens before the release. If it waited for the call, the test would hang
    // here, because the next line is what lets the call finish.
    blocking.reset();
    gate->release.set_value();
    caller.join();
}

TEST_F(BridgeServerTest, StopsAndFreesThePort) {
    // Stopping twice must be harmless; the second call finds a server that is already stopped.
    server->stop();
    server->stop();
    auto res = client->Get("/");
    EXPECT_FALSE(res);
}

TEST_F(BridgeServerTest, DeeplyNestedArgumentsAreRefusedBeforeParsing) {
    // The limit is 32 levels, counting the outer argument array: 32 brackets are answered and 33
    // get 400. The 33-level body is valid JSON, so only the depth check can refuse it. Brackets
    // inside a string do not count, and the last case starts its string with an escaped quote: a
    // scan that took \" for the end of the string would count the brackets after it and refuse the
    // call.
    struct Case { std::string body; int status; } cases[] = {
        {std::string(100000, '[') + std::string(100000, ']'), 400},
        {std::string(100000, '['), 400},
        {"[" + std::string(50000, '{'), 400},
        {std::string(33, '[') + std::string(33, ']'), 400},
        {std::string(32, '[') + std::string(32, ']'), 200},
        {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", 200},  // text only
        {R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", 200},
    };
    for (const auto& c : cases) {
        auto res = post("echo", c.body, api_headers());
        ASSERT_TRUE(res) << c.body.substr(0, 40);
        EXPECT_EQ(res->status, c.status) << c.body.substr(0, 40);
    }
    // The server is still there.
    auto res = post("echo", "[1]", api_headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(BridgeServerTest, SlowClientsNeverKeepThePageWaiting) {
    // Forty local connections, each sending one byte of a request head at a time and
    // never finishing it, as long as the server lets them.
    constexpr int kSlow = 40;
    std::atomic<bool> done{false};
    std::atomic<int> cut_off{0};
    std::vector<std::thread> slow;
    // The index is captured by value because the loop moves on while the threads run.
    for (int i = 0; i < kSlow; ++i)
        slow.emplace_back([&, i] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A client that cannot connect leaves without being counted, so the final comparison
            // with kSlow fails.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                return;
            }
            // The Host is correct and no blank line ever ends the head, so slowness is the only
            // thing that sets these requests apart.
            const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nX-Padding-" + std::to_string(i) + ": " + std::string(2000, 'p');
            for (std::size_t at = 0; at < head.size() && !done; ++at) {
                // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
                // SIGPIPE and end the whole test process. A close may show only on a later send,
                // since the first one after it can still succeed.
                if (::send(fd, head.data() + at, 1, MSG_NOSIGNAL) != 1) {
                    ++cut_off;  // the server closed it
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(fd);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them all get a connection
    // The page's own calls are answered while the slow clients are still at it.
    httplib::Client page("127.0.0.1", port);
    // A call may be held up behind slow clients, but if no answer comes within 120 seconds the
    // result is empty and the assertion below fails.
    page.set_read_timeout(120, 0);
    for (int i = 0; i < 3; ++i) {
        auto res = page.Post("/api/echo", api_headers(), "[" + std::to_string(i) + "]", "application/json");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"method":"echo","args":[)" + std::to_string(i) + "]}");
    }
    // A head that never completes is not waited for without end: each slow client is
    // cut off by the server (its 2000-byte head would take over three minutes).
    for (auto& t : slow) t.join();
    done = true;
    // Each thread leaves its loop after counting once, so equality means that no client got its
    // whole head sent.
    EXPECT_EQ(cut_off.load(), kSlow);
    // Only the page's three calls reached the callback; none of the unfinished requests did.
    EXPECT_EQ(calls.load(), 3);
}

// The user's folders, shared read-only for a browser tab: only below the folders the
// application names, never its data folder, always with the secret.
class SharedFilesTest : public BridgeServerTest {
protected:
    // Replaces the base setup without calling it, so the server, port and client are all made
    // here.
    void SetUp() override {
        write_file(root.path() / "secret.txt", "outside");
        write_file(dest / "Messages" / "Ann & Bo" / "index.html", "<!doctype html><title>export</title>");
        write_file(dest / "Photos" / "IMG_0001.JPG", "jpeg bytes");
        write_file(dest / "Photos" / "clip.MOV", "movie bytes");
        write_file(dest / "Photos" / "<i>&\"odd\".txt", "odd");
        write_file(dest / ".hidden", "hidden");
        write_file(data / "settings.json", "{\"secret\": \"outside\"}");
        std::filesystem::create_symlink(root.path() / "secret.txt", dest / "link-out.txt");
        // Leads to the parent of the shared folder, so a path that looks as if it stays inside can
        // reach secret.txt through it.
        std::filesystem::create_symlink(root.path(), dest / "folder-out");
        std::filesystem::create_symlink(data, dest / "data-link");
        // The counterpart of the links above: its target lies inside the shared folder, so it is
        // served.
        std::filesystem::create_symlink(dest / "Photos" / "IMG_0001.JPG", dest / "link-in.jpg");
        write_file(ui / "index.html", "<!doctype html><title>page</title>");
        // The return type is spelled out because a lambda that only throws would be deduced as
        // void, which does not fit the callback.
        server = std::make_unique<BridgeServer>(
            ui, [](const std::string& method, const nlohmann::json&) -> nlohmann::ordered_json { throw UnknownMethod(method); });
        // The first callback turns the name after /files/ into a folder, with nullopt for an
        // unknown one; the second lists folders that stay hidden even when they lie inside a
        // shared one.
        server->share_files(FileShare{[this](const std::string& name) -> std::optional<std::filesystem::path> {
                                          if (name == "dest") return dest;
                                          return std::nullopt;
                                      },
                                      [this] { return std::vector<std::filesystem::path>{data}; }});
        port = server->listen();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        // The test paths are already escaped and must go out as written; encoding them again could
        // turn one case into another.
        client->set_url_encode(false);
    }

    // The cookie name contains the port because browsers do not keep cookies of one host apart by
    // port. The unrelated first cookie checks that the right one is found among several.
    httplib::Headers with_cookie() const {
        return {{"Cookie", "other=1; velmora_files_" + std::to_string(port) + "=" + server->token()}};
    }

    std::filesystem::path dest = root.path() / "dest";
    std::filesystem::path data = dest / "data";  // a data folder inside the destination still stays hidden
};

TEST_F(SharedFilesTest, TheSecretIsTradedForACookieAndLeavesTheAddress) {
    auto res = client->Get(("/files/dest/Photos/IMG_0001.JPG?token=" + server->token()).c_str());
    ASSERT_TRUE(res);
    // The client does not follow redirects by default, so the test sees the 303 itself. A browser
    // would go on to the clean address and send the cookie with it.
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/files/dest/Photos/IMG_0001.JPG");
    // The path limits the cookie to file requests, HttpOnly hides it from scripts, and
    // SameSite=Strict keeps it off requests started by other sites.
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "velmora_files_" + std::to_string(port) + "=" + server->token() +
                                                       "; Path=/files/; HttpOnly; SameSite=Strict");
}

TEST_F(SharedFilesTest, ServesFilesAndFolderIndexesWithTheirTypes) {
    struct Case {
        const char* path;
        int status;
        const char* type;
        const char* body;  // contained in the answer
    };
    // The oddly named file appears in two forms: percent-encoded in the link and HTML-escaped in
    // the visible text. Upper-case extensions still give the right type. A folder without its
    // final slash is redirected, because relative links such as "Messages/" would otherwise
    // resolve against the parent.
    const Case cases[] = {
        {"/files/dest/Photos/IMG_0001.JPG", 200, "image/jpeg", "jpeg bytes"},
        {"/files/dest/Photos/clip.MOV", 200, "video/quicktime", "movie bytes"},
        {"/files/dest/Messages/Ann%20%26%20Bo/index.html", 200, "text/html; charset=utf-8", "<title>export</title>"},
        {"/files/dest/link-in.jpg", 200, "image/jpeg", "jpeg bytes"},
        {"/files/dest/Photos/", 200, "text/html; charset=utf-8",
         "<a href=\"%3Ci%3E%26%22odd%22.txt\">&lt;i&gt;&amp;&quot;odd&quot;.txt</a>"},
        {"/files/dest/", 200, "text/html; charset=utf-8", "<a href=\"Messages/\">Messages/</a>"},
        {"/files/dest/Photos", 301, nullptr, ""},
    };
    for (const auto& c : cases) {
        auto res = client->Get(c.path, with_cookie());
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        // A null type skips the check for the redirect; its empty body text is found in any
        // answer.
        if (c.type) {
            EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
        }
        EXPECT_NE(res->body.find(c.body), std::string::npos) << c.path << ": " << res->body;
    }
    // The index names neither hidden entries nor anything that leads out.
    auto res = client->Get("/files/dest/", with_cookie());
    ASSERT_TRUE(res);
    // This is a plain search of the whole page, so "data" covers both the folder and data-link,
    // but would also fail if the index markup itself ever contained that word.
    for (const char* left_out : {".hidden", "link-out", "folder-out", "data"})
        EXPECT_EQ(res->body.find(left_out), std::string::npos) << left_out;
}

TEST_F(SharedFilesTest, RefusesEveryPathThatLeavesItsFolderAndEveryRequestWithoutTheSecret) {
    std::string wrong = server->token();
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    const httplib::Headers none;
    const httplib::Headers wrong_cookie{{"Cookie", "velmora_files_" + std::to_string(port) + "=" + wrong}};
    // The right secret under the cookie name of another port must not count.
    const httplib::Headers other_port{{"Cookie", "velmora_files_1=" + server->token()}};
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // 403 marks a request that is refused, 404 one that is allowed but finds nothing. "data" is
    // not a shared name and gives 404, while the same folder reached through "dest" gives 403,
    // directly or by the link.
    const Case cases[] = {
        {"/files/dest/Photos/IMG_0001.JPG", none, 403},
        {"/files/dest/Photos/IMG_0001.JPG", wrong_cookie, 403},
        {"/files/dest/Photos/IMG_0001.JPG", other_port, 403},
        {"/files/dest/Photos/IMG_0001.JPG?token=" + wrong, none, 403},
        {"/files/dest/Photos/IMG_0001.JPG?token=", none, 403},
        {"/files/dest/../secret.txt", with_cookie(), 403},
        {"/files/dest/Photos/../../secret.txt", with_cookie(), 403},
        {"/files/dest/%2e%2e/secret.txt", with_cookie(), 403},
        {"/files/dest/%2E%2E%2Fsecret.txt", with_cookie(), 403},
        {"/files/dest/..%2fsecret.txt", with_cookie(), 403},
        {"/files/dest/..%5csecret.txt", with_cookie(), 403},
        {"/files/dest/%252e%252e/secret.txt", with_cookie(), 404},  // one decoding only: a name, not a step up
        {"/files/dest//etc/passwd", with_cookie(), 403},
        {"/files/dest/%2fetc%2fpasswd", with_cookie(), 403},
        {"/files/dest/./Photos/IMG_0001.JPG", with_cookie(), 403},
        {"/files/dest/Photos/IMG_0001.JPG%00.txt", with_cookie(), 403},
        {"/files/dest/%zz", with_cookie(), 403},
        {"/files/dest/link-out.txt", with_cookie(), 403},
        {"/files/dest/folder-out/secret.txt", with_cookie(), 403},
        {"/files/dest/data/settings.json", with_cookie(), 403},
        {"/files/dest/data-link/settings.json", with_cookie(), 403},
        {"/files/data/settings.json", with_cookie(), 404},
        {"/files/DEST/Photos/IMG_0001.JPG", with_cookie(), 403},
        {"/files/dest/missing.txt", with_cookie(), 404},
    };
    for (const auto& c : cases) {
        auto res = client->Get(c.path.c_str(), c.headers);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        // The status alone is not enough: the body must not carry the text of a protected file
        // either.
        EXPECT_EQ(res->body.find("outside"), std::string::npos) << c.path;
        EXPECT_EQ(res->body.find("jpeg bytes"), std::string::npos) << c.path;
    }
}

}  // namespace
}  // namespace velmora::webapp
