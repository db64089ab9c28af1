#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

namespace {

int fd(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

bool wait_socket(SocketHandle socket, SocketWait what, std::chrono::milliseconds limit) {
    pollfd p{fd(socket), static_cast<short>(what == SocketWait::readable ? POLLIN : POLLOUT), 0};
    while (true) {
        int r = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

std::ptrdiff_t receive(SocketHandle socket, char* data, std::size_t size) {
    while (true) {
        ssize_t n = ::recv(fd(socket), data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::ptrdiff_t send(SocketHandle socket, const char* data, std::size_t size) {
    while (true) {
        ssize_t n = ::send(fd(socket), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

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

void close_socket(SocketHandle socket) {
    ::shutdown(fd(socket), SHUT_RDWR);
    ::close(fd(socket));
}

}  // namespace velmora::platform
