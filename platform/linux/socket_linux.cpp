/*
 * Opens, polls, reads and writes stream sockets, over Unix paths and TCP alike. connect_socket
 * parses the address text, fixes one deadline and hands each candidate to connect_before, which
 * gives back a descriptor in blocking mode. receive and send can therefore block, and wait_socket
 * is the call that bounds a wait before them. The caller owns the returned handle and ends its
 * life with close_socket.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora::platform {

namespace {

int fd(SocketHandle socket) { return static_cast<int>(socket); }

using Clock = std::chrono::steady_clock;

// Non-blocking connect finished by `deadline`; the socket is made blocking again.
// Returns the socket or -1 with `error` set.
int connect_before(int family, const sockaddr* addr, socklen_t len, Clock::time_point deadline, std::string& error) {
    int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Takes the error code by value and builds the text before close, which may change errno
    // itself. Zero stands for a timeout.
    auto fail = [&](int err) {
        error = err ? std::strerror(err) : "no answer in time";
        ::close(s);
        return -1;
    };
    if (::connect(s, addr, len) != 0) {
        // EINPROGRESS is the normal answer on a non-blocking socket: the attempt goes on and poll
        // reports its end.
        if (errno != EINPROGRESS && errno != EAGAIN) return fail(errno);
        for (;;) {
            // Worked out afresh on each pass, so a signal does not restart the wait: with 500 ms
            // to go and an interruption after 200, the next poll gets about 300. Less than a
            // millisecond truncates to 0 and counts as a timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return fail(0);
            pollfd p{s, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(errno);
            if (r == 0) return fail(0);
            // Writable only means that the attempt has ended. SO_ERROR tells how, with 0 for a
            // connection and an errno value for a refusal.
            int err = 0;
            socklen_t err_len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return fail(errno);
            if (err != 0) return fail(err);
            break;
        }
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    // Small writes go out at once instead of being held back for more data. The option belongs to
    // TCP, so Unix sockets skip it.
    if (family != AF_UNIX) {
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return s;
}

}  // namespace

std::optional<SocketHandle> connect_socket(const std::string& address, std::chrono::milliseconds limit,
                                           std::string& error) {
    // Taken before the name lookup, so time spent there shortens what is left for connecting.
    auto deadline = Clock::now() + limit;
    if (address.rfind("UNIX:", 0) == 0) {
        std::string path = address.substr(5);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Leaves room for the terminating zero, which the zeroed addr supplies: with a 108-byte
        // sun_path the longest path accepted is 107 bytes.
        if (path.empty() || path.size() >= sizeof addr.sun_path) {
            error = "not a socket path: " + path;
            return std::nullopt;
        }
        std::memcpy(addr.sun_path, path.data(), path.size());
        int s = connect_before(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline, error);
        if (s < 0) return std::nullopt;
        return static_cast<SocketHandle>(s);
    }
    // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080", and the brackets are then stripped to "::1". Without a colon both
    // parts stay empty and are refused below.
    auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    long number = std::strtol(port.c_str(), &end, 10);
    // *end catches trailing characters, as in "80x". Ports 1 to 65535 pass; 0 and 65536 do not.
    if (host.empty() || port.empty() || *end != '\0' || number <= 0 || number > 65535) {
        error = "not an address of the form host:port: " + address;
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = ::gai_strerror(rc);
        return std::nullopt;
    }
    int s = -1;
    // Each failed attempt overwrites this text, so the caller sees the last failure. It can also
    // be left set when a later address connects, so success is told by the return value alone.
    error = "no address for " + host;
    // Tries the addresses in resolver order and stops at the first that connects. They share one
    // deadline, so more addresses do not mean a longer wait.
    for (addrinfo* a = found; a && s < 0; a = a->ai_next) s = connect_before(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, error);
    ::freeaddrinfo(found);
    if (s < 0) return std::nullopt;
    return static_cast<SocketHandle>(s);
}

std::string default_device_service_address() { return "UNIX:/var/run/usbmuxd"; }

bool wait_socket(SocketHandle socket, SocketWait what, std::chrono::milliseconds limit) {
    pollfd p{fd(socket), static_cast<short>(what == SocketWait::readable ? POLLIN : POLLOUT), 0};
    while (true) {
        int r = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (r < 0 && errno == EINTR) continue;
        // True also covers a hang-up or socket error, which the next receive or send then reports.
        // A timeout and a failed poll both give false.
        return r > 0;
    }
}

// Returns as soon as some bytes are there, possibly fewer than size. 0 means the peer has finished
// sending, and a negative value leaves the reason in errno.
std::ptrdiff_t receive(SocketHandle socket, char* data, std::size_t size) {
    while (true) {
        ssize_t n = ::recv(fd(socket), data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::ptrdiff_t send(SocketHandle socket, const char* data, std::size_t size) {
    while (true) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process. The count returned can be less than size, so
        // the caller has to send the rest.
        ssize_t n = ::send(fd(socket), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Gives the remote end when peer is true, otherwise the local one. For a family other than IPv4 or
// IPv6 it still returns true, with ip empty and port left as it was.
bool socket_address(SocketHandle socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? ::getpeername(fd(socket), reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
    return true;
}

// shutdown ends the connection itself and wakes a thread blocked in receive, which close alone
// does not do. The descriptor number may be reused afterwards, so the handle must not be used
// again.
void close_socket(SocketHandle socket) {
    ::shutdown(fd(socket), SHUT_RDWR);
    ::close(fd(socket));
}

}  // namespace velmora::platform
