#pragma once
// A connected socket of the loopback server, as the server reads and answers it.
// The HTTP library listens and accepts; what is done with a connection afterwards
// goes through here. One implementation per OS (platform/linux/socket_linux.cpp).
//
// Threading: any thread may use a socket; one connection is used by one thread at a
// time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::platform {

// The OS's socket: a file descriptor on Linux, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;

enum class SocketWait { readable, writable };

// Waits up to `limit` for the socket to become readable or writable (or closed by the
// other side, which a read then tells). False when the time ran out or the socket
// failed. A signal that interrupts the wait does not end it early.
bool wait_socket(SocketHandle socket, SocketWait what, std::chrono::milliseconds limit);

// Reads what has arrived, at most `size` bytes: the count, 0 once the other side has
// closed, -1 on a failure. Interrupted reads are tried again.
std::ptrdiff_t receive(SocketHandle socket, char* data, std::size_t size);

// Sends what the socket takes of `data`: the count, or -1 on a failure (a peer that
// went away never ends the process). Interrupted sends are tried again.
std::ptrdiff_t send(SocketHandle socket, const char* data, std::size_t size);

// The address and port of one end of the socket (the other side's when `peer`);
// false, leaving both unchanged, when the socket has none.
bool socket_address(SocketHandle socket, bool peer, std::string& ip, int& port);

// Ends the connection both ways and closes the socket.
void close_socket(SocketHandle socket);

}  // namespace velmora::platform
