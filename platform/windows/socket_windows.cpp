// Winsock: the server's sockets come from the HTTP library, which has started
// Winsock before it hands one over; connect_socket starts it itself, once. Sends
// never raise a signal on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/socket.h"

namespace velmora::platform {

namespace {

SOCKET handle(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Winsock takes lengths as int, so a larger size is cut to INT_MAX and one receive or send may
// cover only part of the buffer.
int clamp(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

using Clock = std::chrono::steady_clock;

// Windows allocates the message buffer itself, hence the LocalFree. The line break and full stop
// that end system messages are trimmed, and a code without any text, say 12345, becomes "socket
// error 12345".
std::string wsa_text(int code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        // The first call only measures. Since n leaves out the terminating null, the UTF-8 result
        // holds none either.
        int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    }
    if (text) LocalFree(text);
    return out.empty() ? "socket error " + std::to_string(code) : out;
}

// The static status keeps the first outcome: later callers get the same answer, and a failed start
// is not tried again. Threads arriving during the first call wait in call_once until status is
// set.
bool start_winsock(std::string& error) {
    static std::once_flag once;
    static int status = 0;
    std::call_once(once, [] {
        WSADATA data;
        status = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (status != 0) error = wsa_text(status);
    return status == 0;
}

// Non-blocking connect finished by `deadline`, then blocking again.
SOCKET connect_before(const addrinfo* a, Clock::time_point deadline, std::string& error) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
        error = wsa_text(WSAGetLastError());
        return INVALID_SOCKET;
    }
    // Code 0 stands for a timeout. The error code is passed in as an argument, so it is read
    // before closesocket can replace the thread's last error.
    auto fail = [&](int code) {
        error = code ? wsa_text(code) : "no answer in time";
        ::closesocket(s);
        return INVALID_SOCKET;
    };
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == SOCKET_ERROR) {
        int code = WSAGetLastError();
        // WSAEWOULDBLOCK is the usual answer of a non-blocking connect and means that it is under
        // way; other codes are real failures.
        if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) return fail(code);
        for (;;) {
            // Recomputed each round, so an interrupted poll does not extend the wait. The cast
            // drops fractions, so 0.6 ms left counts as 0. The check below also keeps a negative
            // value from WSAPoll, which would take it as no limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return fail(0);
            WSAPOLLFD p{};
            p.fd = s;
            p.events = POLLWRNORM;
            int r = WSAPoll(&p, 1, static_cast<INT>(left));
            if (r == SOCKET_ERROR) {
                if (WSAGetLastError() == WSAEINTR) continue;
                return fail(WSAGetLastError());
            }
            if (r == 0) return fail(0);
            // A ready socket only shows that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            int err = 0;
            int len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
                return fail(WSAGetLastError());
            if (err != 0) return fail(err);
            break;
        }
    }
    // Callers get a blocking socket, so receive and send wait instead of failing with
    // WSAEWOULDBLOCK.
    u_long off = 0;
    ioctlsocket(s, FIONBIO, &off);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

}  // namespace

std::optional<SocketHandle> connect_socket(const std::string& address, std::chrono::milliseconds limit,
                                           std::string& error) {
    // Set before the name lookup and shared by all addresses: with a limit of 5 s, a lookup of 2 s
    // leaves 3 s for all connection attempts together.
    auto deadline = Clock::now() + limit;
    if (address.rfind("UNIX:", 0) == 0) {
        error = "local sockets are not used on Windows: " + address;
        return std::nullopt;
    }
    if (!start_winsock(error)) return std::nullopt;
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]" and "8080",
    // and the brackets are then removed for getaddrinfo. Without a colon both parts stay empty and
    // are refused below.
    auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    long number = std::strtol(port.c_str(), &end, 10);
    // The test of *end refuses trailing characters, as in "80x", which strtol alone would read as
    // 80.
    if (host.empty() || port.empty() || *end != '\0' || number <= 0 || number > 65535) {
        error = "not an address of the form host:port: " + address;
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = wsa_text(rc);
        return std::nullopt;
    }
    SOCKET s = INVALID_SOCKET;
    // Stays as the message if the list is empty; otherwise each failed attempt overwrites it, so
    // the last failure is reported. After a success it may still hold text, so it has meaning only
    // with nullopt.
    error = "no address for " + host;
    for (addrinfo* a = found; a && s == INVALID_SOCKET; a = a->ai_next) s = connect_before(a, deadline, error);
    ::freeaddrinfo(found);
    if (s == INVALID_SOCKET) return std::nullopt;
    return static_cast<SocketHandle>(s);
}

std::string default_device_service_address() { return "127.0.0.1:27015"; }

// True means that a call on the socket will not block, which includes an error or a hang-up; the
// next receive or send reveals which. A timeout and a failed poll both give false.
bool wait_socket(SocketHandle socket, SocketWait what, std::chrono::milliseconds limit) {
    WSAPOLLFD p{};
    p.fd = handle(socket);
    p.events = what == SocketWait::readable ? POLLRDNORM : POLLWRNORM;
    while (true) {
        int r = WSAPoll(&p, 1, static_cast<INT>(limit.count()));
        if (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        return r > 0;
    }
}

// Returns the bytes read, which may be fewer than asked, 0 once the peer has closed its side, or
// -1 on an error.
std::ptrdiff_t receive(SocketHandle socket, char* data, std::size_t size) {
    while (true) {
        int n = ::recv(handle(socket), data, clamp(size), 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        return n == SOCKET_ERROR ? -1 : n;
    }
}

// The count may be smaller than size, so the caller has to send the rest itself.
std::ptrdiff_t send(SocketHandle socket, const char* data, std::size_t size) {
    while (true) {
        int n = ::send(handle(socket), data, clamp(size), 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        return n == SOCKET_ERROR ? -1 : n;
    }
}

// For a family other than IPv4 or IPv6 the result is still true, with ip empty and port unchanged.
bool socket_address(SocketHandle socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    int len = sizeof addr;
    int rc = peer ? ::getpeername(handle(socket), reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(handle(socket), reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        // The port is stored in network byte order: bytes 1F 90 become 8080.
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
    return true;
}

void close_socket(SocketHandle socket) {
    ::shutdown(handle(socket), SD_BOTH);
    ::closesocket(handle(socket));
}

}  // namespace velmora::platform
