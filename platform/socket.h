#pragma once
// Connected stream sockets: those of the loopback server, which the HTTP library
// accepts and hands over, and those this process opens itself (the phone's device
// service). One implementation per OS (platform/linux/socket_linux.cpp).
//
// Threading: any thread may use a socket; one connection is used by one thread at a
// time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// A socket of this process's own, connected to `address`: "host:port" or
// "[v6]:port" over TCP, or "UNIX:/path" (a local socket, where the OS has them).
// Waits at most `limit` for the connection; the socket it returns blocks, and a
// send to a peer that went away fails rather than ending the process. nullopt, with
// `error` saying why, when the address is malformed or nothing accepts in time.
std::optional<SocketHandle> connect_socket(const std::string& address, std::chrono::milliseconds limit,
                                           std::string& error);

// Where the phone's device service listens when nothing else is configured:
// "UNIX:/var/run/usbmuxd" on Linux, "127.0.0.1:27015" on Windows.
std::string default_device_service_address();

}  // namespace velmora::platform
