// Probes of Apple's device service on Windows: its TCP port on this computer (as
// libusbmuxd reaches it), the driver software's registry keys, and the service's
// entry in the service manager (`sc query`, through the process launcher, bounded).
#include "platform/device_service_probe.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <optional>

#include "platform/failure.h"
#include "platform/process.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Where Apple Mobile Device Service listens.
constexpr const char* SERVICE_HOST = "127.0.0.1";
constexpr const char* SERVICE_PORT = "27015";
constexpr const char* SERVICE_NAME = "Apple Mobile Device Service";

// `sc query` answers at once; a hung one is not worth a longer wait.
constexpr std::chrono::seconds SERVICE_QUERY_LIMIT{10};
constexpr std::size_t SERVICE_QUERY_OUTPUT = 64 * 1024;

// WSAStartup must succeed before any other socket call. The static makes it run once, on the first
// probe, and a failure is remembered just like a success.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// Closes the socket on every way out of connect_before, success included: a probe wants only the
// answer, not the connection.
struct Socket {
    SOCKET s = INVALID_SOCKET;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// A connect that gives up at `deadline`.
bool connect_before(const addrinfo& address, Clock::time_point deadline) {
    Socket sock;
    sock.s = socket(address.ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (sock.s == INVALID_SOCKET) return false;
    u_long non_blocking = 1;
    // In non-blocking mode connect returns at once and select does the waiting, so the limit is
    // the caller's and not the system's own connect timeout.
    if (ioctlsocket(sock.s, FIONBIO, &non_blocking) != 0) return false;
    if (connect(sock.s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return true;
    // WSAEWOULDBLOCK means the attempt is under way; any other error is a final refusal for this
    // address.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // The time may be used up already, for instance by an earlier address in connect_tcp's list. A
    // negative value must not reach the timeval below.
    if (left <= 0) return false;
    // timeval wants whole seconds and the rest in microseconds: 2500000 left becomes 2 s and
    // 500000 us.
    timeval wait{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock.s, &writable);
    FD_SET(sock.s, &failed);
    // Winsock reports a failed connect in the except set, not the write set. Watching both ends
    // the wait as soon as the port refuses; select then returns 1 with `writable` unset. A return
    // of 0 is the timeout.
    if (select(0, nullptr, &writable, &failed, &wait) <= 0 || !FD_ISSET(sock.s, &writable)) return false;
    int error = 0;
    int size = sizeof error;
    // Writable alone is not taken as proof: the socket's pending error must also be zero.
    return getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
}

bool connect_tcp(const std::string& host, const std::string& port, Clock::time_point deadline) {
    if (!winsock_ready()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port has to be a number, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    // A host may resolve to several addresses, IPv6 and IPv4 alike. They are tried in turn until
    // one answers, and all share the one deadline instead of getting a full timeout each.
    for (addrinfo* a = found; a && !ok; a = a->ai_next) ok = connect_before(*a, deadline);
    freeaddrinfo(found);
    return ok;
}

// USBMUXD_SOCKET_ADDRESS as libusbmuxd reads it on Windows: "host:port" or
// "[v6]:port" with a port in 1..65535; anything else means the service's own port.
std::optional<std::pair<std::string, std::string>> address_from_environment() {
    const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
    if (!env) return std::nullopt;
    std::string value = env;
    // The last colon splits host from port, since an IPv6 host has colons of its own:
    // "[::1]:27015" gives "[::1]" and "27015".
    auto colon = value.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string port = value.substr(colon + 1);
    char* end = nullptr;
    long number = std::strtol(port.c_str(), &end, 10);
    // strtol stops at the first character that is no digit, so "80x" leaves `end` at the "x" and
    // is refused. A number too big for long comes back as LONG_MAX and fails the range check.
    if (port.empty() || *end != '\0' || number <= 0 || number >= 65536) return std::nullopt;
    std::string host = value.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        // getaddrinfo takes an IPv6 address without brackets: "[::1]" becomes "::1".
        host.erase(0, 1);
        if (auto close = host.rfind(']'); close != std::string::npos) host.erase(close);
    }
    if (host.empty()) return std::nullopt;
    // The port is written anew from the number, so "+080" is passed on as "80".
    return std::make_pair(host, std::to_string(number));
}

}  // namespace

bool device_service_answers(std::chrono::milliseconds timeout) {
    // Fixed before the environment is read and the name resolved, so the time those take counts
    // against the connect.
    auto deadline = Clock::now() + timeout;
    if (auto address = address_from_environment()) return connect_tcp(address->first, address->second, deadline);
    return connect_tcp(SERVICE_HOST, SERVICE_PORT, deadline);
}

// One key that opens is enough. A key that is absent or may not be read counts as not there, and
// an empty list gives false.
bool device_driver_present(const std::vector<std::string>& registry_keys) {
    for (const auto& key : registry_keys) {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, windows::to_wide(key).c_str(), 0, KEY_READ, &opened) == ERROR_SUCCESS) {
            RegCloseKey(opened);
            return true;
        }
    }
    return false;
}

bool device_service_installed() {
    try {
        ProcessOptions options;
        options.input = Stdio::pipe;
        options.output = Stdio::pipe;
        options.new_session = true;
        auto sc = ChildProcess::start({"sc", "query", SERVICE_NAME}, options);
        Exchanged run = sc->exchange("", SERVICE_QUERY_OUTPUT, SERVICE_QUERY_LIMIT);
        // Only the exit code counts. `sc query` succeeds for a stopped service too, so this says
        // that the entry exists, not that the service runs; device_service_answers tells the
        // latter.
        return run.exit_code == 0;
    } catch (const Failure&) {
        return false;
    }
}

// The text is built on the first call and lives until the program ends, so callers may keep the
// reference. The same holds for the two below.
const std::string& device_service_install_fix() {
    static const std::string text =
        "Install the free 'Apple Devices' app from the Microsoft Store, then click Check again.";
    return text;
}

const std::string& device_service_start_fix() {
    static const std::string text =
        "Open the Apple Devices app (or iTunes) once, or restart the 'Apple Mobile Device Service' in Services, "
        "then click Check again.";
    return text;
}

const std::string& device_service_running_detail() {
    static const std::string text =
        "Already installed and running on this PC (Apple Devices app or iTunes) - nothing to install.";
    return text;
}

}  // namespace velmora::platform
