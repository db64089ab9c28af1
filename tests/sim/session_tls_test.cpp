// Lockdown sessions run in TLS, as with a real phone: StartSession answers
// EnableSessionSSL true, the phone is the TLS server with the pairing's device
// certificate and takes only that pairing's host or root certificate, and
// StopSession goes back to plain text. Seen through the real libimobiledevice
// client, and through hosts that break the rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <plist/plist.h>
#include <usbmuxd.h>

#include "tests/sim/sim_support.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPaired = "00008110-0011223344556677";
constexpr const char* kName = "Secret Name 4711";  // no XML escaping: found as is in plain text
constexpr const char* kPrompt = "PROMPT-TLS";

// A loopback relay in front of the simulator's usbmux port that keeps every byte
// of every connection: what a capture of the cable would show.
class Recorder {
public:
    struct Stream {
        std::string up;    // host to phone
        std::string down;  // phone to host
    };

    explicit Recorder(int target_port) : target_port_(target_port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_fd_, 16) < 0)
            throw std::runtime_error("recorder cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Recorder() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : relays_) t.join();
        ::close(listen_fd_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<Stream> streams() {
        std::lock_guard lock(mutex_);
        std::vector<Stream> out;
        for (auto& s : streams_) out.push_back(*s);
        return out;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(target_port_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            auto stream = std::make_shared<Stream>();
            {
                std::lock_guard lock(mutex_);
                streams_.push_back(stream);
            }
            relays_.emplace_back([this, client, server, stream] { relay(client, server, *stream); });
        }
    }

    // Both directions until either side closes (or the recorder stops).
    void relay(int client, int server, Stream& stream) {
        char buf[65536];
        bool open = true;
        while (open && !stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                {
                    std::lock_guard lock(mutex_);
                    (i == 0 ? stream.up : stream.down).append(buf, static_cast<std::size_t>(n));
                }
                if (::send(i == 0 ? server : client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
            }
        }
        ::close(client);
        ::close(server);
    }

    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> relays_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

// The bytes after the end of the first plist that follows `marker`, or nullopt.
std::optional<std::string> after_plist_with(const std::string& bytes, const std::string& marker) {
    auto at = bytes.find(marker);
    if (at == std::string::npos) return std::nullopt;
    auto end = bytes.find("</plist>", at);
    if (end == std::string::npos) return std::nullopt;
    end += std::strlen("</plist>");
    while (end < bytes.size() && bytes[end] == '\n') ++end;
    return bytes.substr(end);
}

// True when `bytes` is nothing but whole TLS records (type 20 to 23, version 3.x).
bool only_tls_records(const std::string& bytes, std::size_t& records) {
    records = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 5) return false;
        auto type = static_cast<unsigned char>(bytes[at]);
        auto major = static_cast<unsigned char>(bytes[at + 1]);
        std::size_t length = (static_cast<unsigned char>(bytes[at + 3]) << 8) | static_cast<unsigned char>(bytes[at + 4]);
        if (type < 20 || type > 23 || major != 3 || bytes.size() - at - 5 < length) return false;
        at += 5 + length;
        ++records;
    }
    return true;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The host's pair record for `udid`, as usbmux keeps it.
plist_t read_pair_record(const char* udid) {
    char* data = nullptr;
    uint32_t size = 0;
    if (usbmuxd_read_pair_record(udid, &data, &size) != 0 || !data) return nullptr;
    plist_t record = nullptr;
    plist_from_memory(data, size, &record);
    free(data);
    return record;
}

void save_pair_record(const char* udid, plist_t record) {
    char* xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(record, &xml, &size);
    // The simulator ignores the device id; libusbmuxd wants one all the same.
    ASSERT_EQ(usbmuxd_save_pair_record_with_device_id(udid, 1, xml, size), 0);
    free(xml);
}

std::string record_string(plist_t record, const char* key) {
    char* s = nullptr;
    plist_t node = plist_dict_get_item(record, key);
    if (node) plist_get_string_val(node, &s);
    std::string out = s ? s : "";
    free(s);
    return out;
}

class SessionTls : public ::testing::Test {
protected:
    SessionTls() {
        std::filesystem::create_directories(dir_ / "dcim");
        auto prompt = PhoneSim::device(kPrompt, dir_ / "dcim");
        prompt["trust"] = "prompt";
        sim_ = std::make_unique<PhoneSim>(
            nlohmann::json{{"devices", {PhoneSim::device(kPaired, dir_ / "dcim", kName), prompt}}});
    }

    // A plain lockdown connection to the paired phone (usbmux Connect to 62078).
    struct RawLockdown {
        idevice_t device = nullptr;
        idevice_connection_t connection = nullptr;
        explicit RawLockdown(const char* udid) {
            if (idevice_new_with_options(&device, udid, IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS ||
                idevice_connect(device, 62078, &connection) != IDEVICE_E_SUCCESS)
                throw std::runtime_error("no lockdown connection");
        }
        ~RawLockdown() {
            if (connection) idevice_disconnect(connection);
            if (device) idevice_free(device);
        }
        void send_raw(const std::string& bytes) {
            uint32_t sent = 0;
            ASSERT_EQ(idevice_connection_send(connection, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent),
                      IDEVICE_E_SUCCESS);
        }
        void send_plist(plist_t dict) {
            char* xml = nullptr;
            uint32_t size = 0;
            plist_to_xml(dict, &xml, &size);
            uint32_t be = htonl(size);
            send_raw(std::string(reinterpret_cast<char*>(&be), 4) + std::string(xml, size));
            free(xml);
        }
        // Everything the phone sends until it closes the connection, or nullopt
        // when it is still open after `limit`.
        std::optional<std::string> read_until_closed(std::chrono::milliseconds limit) {
            std::string got;
            auto deadline = std::chrono::steady_clock::now() + limit;
            char buf[4096];
            while (std::chrono::steady_clock::now() < deadline) {
                uint32_t n = 0;
                idevice_error_t e = idevice_connection_receive_timeout(connection, buf, sizeof buf, &n, 200);
                if (e == IDEVICE_E_SUCCESS && n > 0) {
                    got.append(buf, n);
                } else if (e != IDEVICE_E_TIMEOUT && e != IDEVICE_E_NOT_ENOUGH_DATA) {
                    return got;  // closed
                }
            }
            return std::nullopt;
        }
        // Sends StartSession for `host_id` and returns the answer's bytes (one plist).
        std::string start_session(const std::string& host_id) {
            plist_t request = plist_new_dict();
            plist_dict_set_item(request, "Request", plist_new_string("StartSession"));
            plist_dict_set_item(request, "HostID", plist_new_string(host_id.c_str()));
            send_plist(request);
            plist_free(request);
            uint32_t be = 0, n = 0;
            if (idevice_connection_receive_timeout(connection, reinterpret_cast<char*>(&be), 4, &n, 5000) !=
                    IDEVICE_E_SUCCESS || n != 4)
                return "";
            std::string body(ntohl(be), '\0');
            if (idevice_connection_receive_timeout(connection, body.data(), static_cast<uint32_t>(body.size()), &n,
                                                   5000) != IDEVICE_E_SUCCESS)
                return "";
            return body;
        }
    };

    TempDir dir_;
    std::unique_ptr<PhoneSim> sim_;
};

// The proof through the stock client: the capture of the lockdown connection
// shows StartSession answered EnableSessionSSL true, then only TLS records both
// ways; the phone's name, which ideviceinfo prints, never crosses in plain text.
TEST_F(SessionTls, TheStockClientsSessionRunsInTls) {
    std::string name;
    std::vector<Recorder::Stream> streams;
    {
        Recorder recorder(sim_->port());
        auto info = run_tool("USBMUXD_SOCKET_ADDRESS=" + recorder.address() + " ideviceinfo -u " + kPaired +
                             " -k DeviceName");
        ASSERT_EQ(info.exit_code, 0) << info.output << sim_->log();
        name = info.output;
        streams = recorder.streams();
    }
    EXPECT_EQ(name, std::string(kName) + "\n");

    int lockdown_connections = 0;
    for (const auto& s : streams) {
        EXPECT_EQ(s.down.find(kName), std::string::npos) << "the phone's name crossed in plain text";
        auto up = after_plist_with(s.up, "<string>StartSession</string>");
        if (!up) continue;
        ++lockdown_connections;
        auto down = after_plist_with(s.down, "<key>EnableSessionSSL</key>");
        ASSERT_TRUE(down);
        auto answer = s.down.substr(s.down.find("<key>EnableSessionSSL</key>"), 64);
        EXPECT_NE(answer.find("<true/>"), std::string::npos) << answer;
        std::size_t up_records = 0, down_records = 0;
        EXPECT_TRUE(only_tls_records(*up, up_records)) << "host bytes after StartSession are not all TLS";
        EXPECT_TRUE(only_tls_records(*down, down_records)) << "phone bytes after its answer are not all TLS";
        // Handshake, GetValue, StopSession and the close_notify at least.
        EXPECT_GE(up_records, 4u);
        EXPECT_GE(down_records, 3u);
        ASSERT_FALSE(up->empty());
        EXPECT_EQ(static_cast<unsigned char>((*up)[0]), 22) << "a ClientHello comes first";
        EXPECT_EQ(up->find("<plist"), std::string::npos);
        EXPECT_EQ(down->find("<plist"), std::string::npos);
    }
    EXPECT_EQ(lockdown_connections, 1);
    // The simulator tells it too, with the certificate the host showed
    // (libimobiledevice 1.3.0 with OpenSSL presents its root certificate).
    EXPECT_NE(sim_->log().find("runs over TLSv1.2"), std::string::npos) << sim_->log();
    EXPECT_NE(sim_->log().find("the host presented its root certificate"), std::string::npos) << sim_->log();
}

// StopSession ends TLS: the same connection goes on in plain text, and a new
// session runs in TLS again, as libimobiledevice switches.
TEST_F(SessionTls, StopSessionReturnsToPlainTextAndANewSessionToTls) {
    plist_t record = read_pair_record(kPaired);
    ASSERT_TRUE(record);
    std::string host_id = record_string(record, "HostID");
    plist_free(record);

    idevice_t device = nullptr;
    ASSERT_EQ(idevice_new_with_options(&device, kPaired, IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    lockdownd_client_t client = nullptr;
    ASSERT_EQ(lockdownd_client_new(device, &client, "test"), LOCKDOWN_E_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        char* session_id = nullptr;
        int ssl = 0;
        ASSERT_EQ(lockdownd_start_session(client, host_id.c_str(), &session_id, &ssl), LOCKDOWN_E_SUCCESS);
        EXPECT_EQ(ssl, 1);
        plist_t value = nullptr;
        ASSERT_EQ(lockdownd_get_value(client, nullptr, "DeviceName", &value), LOCKDOWN_E_SUCCESS);
        plist_free(value);
        value = nullptr;
        EXPECT_EQ(lockdownd_stop_session(client, session_id), LOCKDOWN_E_SUCCESS);
        free(session_id);
        // Plain text again on the same connection.
        ASSERT_EQ(lockdownd_get_value(client, nullptr, "ProductVersion", &value), LOCKDOWN_E_SUCCESS);
        plist_free(value);
    }
    lockdownd_client_free(client);
    idevice_free(device);
    EXPECT_EQ(count(sim_->log(), "runs over TLS"), 2) << sim_->log();
}

// A session for a host the phone never paired with is refused (InvalidHostID),
// and so is one for a host the phone was told to forget (Unpair), even when the
// host still has its record.
TEST_F(SessionTls, SessionsOfHostsThePhoneDoesNotKnowAreRefused) {
    idevice_t device = nullptr;
    ASSERT_EQ(idevice_new_with_options(&device, kPaired, IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    lockdownd_client_t client = nullptr;
    ASSERT_EQ(lockdownd_client_new(device, &client, "test"), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(lockdownd_start_session(client, "0A1B2C3D-0000-4000-8000-000000000000", nullptr, nullptr),
              LOCKDOWN_E_INVALID_HOST_ID);
    lockdownd_client_free(client);
    idevice_free(device);

    plist_t record = read_pair_record(kPaired);
    ASSERT_TRUE(record);
    auto unpair = run_tool(std::string("idevicepair -u ") + kPaired + " unpair");
    EXPECT_EQ(unpair.exit_code, 0) << unpair.output;
    save_pair_record(kPaired, record);  // the host kept its record; the phone did not
    plist_free(record);
    auto info = run_tool(std::string("ideviceinfo -u ") + kPaired + " -k DeviceName");
    EXPECT_NE(info.exit_code, 0);
    EXPECT_NE(info.output.find("Invalid HostID"), std::string::npos) << info.output;
    auto validate = run_tool(std::string("idevicepair -u ") + kPaired + " validate");
    EXPECT_EQ(validate.output.find("SUCCESS"), std::string::npos) << validate.output;
}

// Pairing binds the phone's own key: the phone keeps the certificates of a Pair,
// serves that host in TLS, and refuses a record whose device certificate is
// another phone's.
TEST_F(SessionTls, PairingKeepsTheCertificatesOfThatHost) {
    sim_->command(std::string("trust ") + kPrompt + " paired");
    auto info = run_tool(std::string("ideviceinfo -u ") + kPrompt + " -k DeviceName");  // pairs, then a session
    EXPECT_EQ(info.exit_code, 0) << info.output << sim_->log();
    EXPECT_NE(sim_->log().find(std::string(kPrompt) + ": lockdown session"), std::string::npos) << sim_->log();

    // Another phone's device certificate in a Pair request.
    plist_t paired = read_pair_record(kPaired);
    plist_t prompt = read_pair_record(kPrompt);
    ASSERT_TRUE(paired && prompt);
    auto data = [](plist_t record, const char* key) {
        char* d = nullptr;
        uint64_t n = 0;
        plist_get_data_val(plist_dict_get_item(record, key), &d, &n);
        std::string out(d ? d : "", n);
        free(d);
        return out;
    };
    std::string wrong_device = data(paired, "DeviceCertificate");
    std::string host = data(prompt, "HostCertificate");
    std::string root = data(prompt, "RootCertificate");
    std::string host_id = "5E5E5E5E-0000-4000-8000-000000000001";
    std::string buid = record_string(prompt, "SystemBUID");
    plist_free(paired);
    plist_free(prompt);

    idevice_t device = nullptr;
    ASSERT_EQ(idevice_new_with_options(&device, kPrompt, IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    lockdownd_client_t client = nullptr;
    ASSERT_EQ(lockdownd_client_new(device, &client, "test"), LOCKDOWN_E_SUCCESS);
    struct lockdownd_pair_record record = {wrong_device.data(), host.data(), root.data(), host_id.data(), buid.data()};
    EXPECT_EQ(lockdownd_pair(client, &record), LOCKDOWN_E_INVALID_PAIR_RECORD);
    EXPECT_EQ(lockdownd_start_session(client, host_id.c_str(), nullptr, nullptr), LOCKDOWN_E_INVALID_HOST_ID);
    lockdownd_client_free(client);
    idevice_free(device);
    EXPECT_NE(sim_->log().find("does not carry the phone's public key"), std::string::npos) << sim_->log();
}

// The phone takes only the pairing's own certificates from the host: a record
// whose keys are another host's fails the handshake (the stock tool reports an
// SSL error) and the simulator says why.
TEST_F(SessionTls, AHostWithAnotherHostsCertificateIsTurnedAway) {
    sim_->command(std::string("trust ") + kPrompt + " paired");
    ASSERT_EQ(run_tool(std::string("ideviceinfo -u ") + kPrompt + " -k DeviceName").exit_code, 0);
    plist_t paired = read_pair_record(kPaired);
    plist_t other = read_pair_record(kPrompt);
    ASSERT_TRUE(paired && other);
    for (const char* key : {"HostCertificate", "HostPrivateKey", "RootCertificate", "RootPrivateKey"})
        plist_dict_set_item(paired, key, plist_copy(plist_dict_get_item(other, key)));
    save_pair_record(kPaired, paired);
    plist_free(paired);
    plist_free(other);

    auto info = run_tool(std::string("ideviceinfo -u ") + kPaired + " -k DeviceName");
    EXPECT_NE(info.exit_code, 0) << info.output;
    EXPECT_EQ(info.output.find(kName), std::string::npos) << info.output;
    EXPECT_NE(sim_->log().find("TLS handshake failed (the host's certificate is not one of this pairing's)"),
              std::string::npos)
        << sim_->log();
}

// Hosts that break the rules after StartSession agreed on TLS: plain text, a
// broken TLS record, or nothing at all. The phone drops that connection (at the
// latest after its handshake time of 10 s) and serves everyone else meanwhile.
TEST_F(SessionTls, HostsThatDoNotSpeakTlsAreDroppedWithoutHarm) {
    plist_t record = read_pair_record(kPaired);
    ASSERT_TRUE(record);
    std::string host_id = record_string(record, "HostID");
    plist_free(record);

    struct Case {
        const char* what;
        std::string bytes;
        std::chrono::milliseconds within;
    };
    plist_t get = plist_new_dict();
    plist_dict_set_item(get, "Request", plist_new_string("GetValue"));
    plist_dict_set_item(get, "Key", plist_new_string("DeviceName"));
    char* xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(get, &xml, &size);
    plist_free(get);
    uint32_t be = htonl(size);
    std::string plain = std::string(reinterpret_cast<char*>(&be), 4) + std::string(xml, size);
    free(xml);
    const Case cases[] = {
        {"plain text", plain, 5s},
        {"a broken record", std::string("\x16\x03\x01\x00\x08" "not tls!", 13), 5s},
        {"half a record, then nothing", std::string("\x16\x03\x01\x02\x00", 5), 20s},
        {"nothing", "", 20s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawLockdown raw(kPaired);
        std::string answer = raw.start_session(host_id);
        ASSERT_NE(answer.find("EnableSessionSSL"), std::string::npos) << answer;
        if (!c.bytes.empty()) raw.send_raw(c.bytes);
        // Meanwhile the phone serves other hosts.
        auto other = run_tool(std::string("ideviceinfo -u ") + kPaired + " -k DeviceName");
        EXPECT_EQ(other.output, std::string(kName) + "\n");
        auto rest = raw.read_until_closed(c.within);
        ASSERT_TRUE(rest) << "the phone kept the connection open";
        EXPECT_EQ(rest->find("<plist"), std::string::npos) << "the phone answered outside TLS";
    }
    EXPECT_EQ(count(sim_->log(), "TLS handshake failed"), 4) << sim_->log();
    EXPECT_NE(sim_->log().find("no TLS handshake from the host within 10000 ms"), std::string::npos) << sim_->log();
    // Still serving, as before.
    auto info = run_tool(std::string("ideviceinfo -u ") + kPaired + " -k DeviceName");
    EXPECT_EQ(info.output, std::string(kName) + "\n") << info.output;
}

}  // namespace
}  // namespace velmora::testing
