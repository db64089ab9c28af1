/*
 * Tells whether usbmuxd answers, and whether its program or its systemd unit is on disk. The live
 * check picks one address, from USBMUXD_SOCKET_ADDRESS or else the system socket, and both socket
 * families end in the same non-blocking connect against one shared deadline. A completed
 * connection counts as an answer; no data is exchanged. The file checks never touch the socket, so
 * an installed but stopped service can be told from an absent one.
 */
#include "platform/device_service_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemSocket = "/var/run/usbmuxd";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Non-blocking connect, then waits for it to finish until `deadline`.
bool connect_before(int family, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
    Fd sock(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return false;
    if (::connect(sock.fd, addr, len) == 0) return true;
    // EINPROGRESS is the normal reply of a non-blocking connect; other errors are final at once.
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    for (;;) {
        // Worked out again on each round, so an interrupted poll does not start the full wait
        // anew.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{sock.fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        int err = 0;
        socklen_t err_len = sizeof err;
        // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded, for
        // example 0 or ECONNREFUSED.
        if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return false;
        return err == 0;
    }
}

bool connect_unix(const std::string& path, Clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte must remain for the terminating zero that the cleared structure provides: with
    // Linux's 108-byte sun_path, the longest path is 107 bytes.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return connect_before(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline);
}

bool connect_tcp(const std::string& host, const std::string& port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    // A name may resolve to several IPv6 and IPv4 addresses; they are tried in turn until one
    // connects, sharing one deadline.
    for (addrinfo* a = found; a && !ok; a = a->ai_next)
        ok = connect_before(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
    ::freeaddrinfo(found);
    return ok;
}

struct TcpAddress {
    std::string host;
    std::string port;
};

// The same reading of USBMUXD_SOCKET_ADDRESS as libusbmuxd's: "UNIX:/path", or
// "host:port" / "[v6]:port" with a port in 1..65535; anything else means the
// system socket.
std::optional<TcpAddress> parse_tcp(const std::string& value) {
    // The last colon separates the port, so "[::1]:27015" splits into "[::1]" and "27015", and the
    // host then loses its brackets to become "::1".
    auto colon = value.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string port = value.substr(colon + 1);
    char* end = nullptr;
    long number = std::strtol(port.c_str(), &end, 10);
    // Trailing characters make the port invalid: "80x" stops at the x. Values too large for long
    // are clamped by strtol and fail the range test.
    if (port.empty() || *end != '\0' || number <= 0 || number >= 65536) return std::nullopt;
    std::string host = value.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        host.erase(0, 1);
        if (auto close = host.rfind(']'); close != std::string::npos) host.erase(close);
    }
    if (host.empty()) return std::nullopt;
    return TcpAddress{host, std::to_string(number)};
}

// An error while looking, such as a folder that cannot be searched, counts as not found, and the
// next path is tried.
bool any_file_exists(std::initializer_list<const char*> paths) {
    std::error_code ec;
    for (const char* p : paths)
        if (std::filesystem::is_regular_file(p, ec)) return true;
    return false;
}

}  // namespace

bool device_service_answers(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    if (const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
        std::string value = env;
        if (value.rfind("UNIX:", 0) == 0) {
            // A bare "UNIX:" has exactly 5 characters and no path, so it falls through to the
            // system socket.
            if (value.size() > 5) return connect_unix(value.substr(5), deadline);
        } else if (auto tcp = parse_tcp(value)) {
            return connect_tcp(tcp->host, tcp->port, deadline);
        }
    }
    return connect_unix(kSystemSocket, deadline);
}

bool device_driver_present(const std::vector<std::string>& /*registry_keys*/) {
    return any_file_exists({"/usr/sbin/usbmuxd", "/usr/local/sbin/usbmuxd"});
}

bool device_service_installed() {
    return any_file_exists({"/etc/systemd/system/usbmuxd.service", "/run/systemd/system/usbmuxd.service",
                            "/usr/local/lib/systemd/system/usbmuxd.service", "/lib/systemd/system/usbmuxd.service",
                            "/usr/lib/systemd/system/usbmuxd.service"});
}

const std::string& device_service_install_fix() {
    static const std::string text =
        "Install the usbmuxd package (sudo apt install usbmuxd), then click Check again.";
    return text;
}

const std::string& device_service_start_fix() {
    static const std::string text =
        "Start the usbmuxd service (sudo systemctl start usbmuxd) or reconnect the iPhone, then click Check again.";
    return text;
}

const std::string& device_service_running_detail() {
    static const std::string text = "Already installed and running on this PC (usbmuxd) - nothing to install.";
    return text;
}

}  // namespace velmora::platform
