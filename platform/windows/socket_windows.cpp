// Winsock: the sockets come from the HTTP library, which has started Winsock before
// it hands one over. Sends never raise a signal on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/socket.h"

namespace velmora::platform {

namespace {

SOCKET handle(SocketHandle socket) { return static_cast<SOCKET>(socket); }

int clamp(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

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

std::ptrdiff_t receive(SocketHandle socket, char* data, std::size_t size) {
    while (true) {
        int n = ::recv(handle(socket), data, clamp(size), 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        return n == SOCKET_ERROR ? -1 : n;
    }
}

std::ptrdiff_t send(SocketHandle socket, const char* data, std::size_t size) {
    while (true) {
        int n = ::send(handle(socket), data, clamp(size), 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        return n == SOCKET_ERROR ? -1 : n;
    }
}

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
