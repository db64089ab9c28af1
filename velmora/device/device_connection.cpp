/*
 * Carries one byte stream over a socket, plain or through a TlsChannel, and remembers when it
 * broke. send and receive_some choose the path by whether tls_ is set, and the channel comes back
 * to raw_send and raw_receive_some for the socket work, so those two must never route through
 * tls_. A LinkError leaving send, receive_some or start_tls sets failed_, after which check_usable
 * refuses further I/O.
 */
#include "velmora/device/device_connection.h"

#include <algorithm>

#include "velmora/device/device_tls.h"

namespace velmora::device::detail {

using Clock = std::chrono::steady_clock;

DeviceConnection::DeviceConnection(platform::SocketHandle socket) : socket_(socket) {}

DeviceConnection::~DeviceConnection() {
    tls_.reset();
    if (open_) platform::close_socket(socket_);
}

DeviceConnection::DeviceConnection(DeviceConnection&& other) noexcept
    : socket_(other.socket_), open_(other.open_), failed_(other.failed_), tls_(std::move(other.tls_)) {
    other.open_ = false;
}

void DeviceConnection::check_usable() const {
    if (failed_ || !open_) throw LinkError(LinkError::Kind::closed, "the connection was lost earlier");
}

void DeviceConnection::raw_send(const char* data, std::size_t size, std::chrono::milliseconds limit) {
    check_usable();
    auto deadline = Clock::now() + limit;
    while (size > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !platform::wait_socket(socket_, platform::SocketWait::writable, left)) {
            // Part of the data may already be with the phone, so the stream cannot be resumed at a
            // known point.
            failed_ = true;
            throw LinkError(LinkError::Kind::timeout, "the iPhone took nothing for " + std::to_string(limit.count()) + " ms");
        }
        std::ptrdiff_t n = platform::send(socket_, data, size);
        if (n <= 0) {
            failed_ = true;
            throw LinkError(LinkError::Kind::closed, "the connection closed while sending");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t DeviceConnection::raw_receive_some(char* data, std::size_t size, std::chrono::milliseconds wait) {
    check_usable();
    // 0 means only that the wait ran out; a closed socket throws, and the stream stays usable
    // after a 0.
    if (!platform::wait_socket(socket_, platform::SocketWait::readable, wait)) return 0;
    std::ptrdiff_t n = platform::receive(socket_, data, size);
    if (n <= 0) {
        failed_ = true;
        throw LinkError(LinkError::Kind::closed, n == 0 ? "the iPhone closed the connection" : "the connection broke");
    }
    return static_cast<std::size_t>(n);
}

void DeviceConnection::send(const char* data, std::size_t size, std::chrono::milliseconds limit) {
    check_usable();
    try {
        if (tls_)
            tls_->send(*this, data, size, limit);
        else
            raw_send(data, size, limit);
    } catch (const LinkError&) {
        failed_ = true;  // a broken TLS record stream is not resumed either
        throw;
    }
}

std::size_t DeviceConnection::receive_some(char* data, std::size_t size, std::chrono::milliseconds wait) {
    // A zero-byte socket read would also give 0, which raw_receive_some takes for a closed
    // connection.
    if (size == 0) return 0;
    check_usable();
    try {
        return tls_ ? tls_->receive_some(*this, data, size, wait) : raw_receive_some(data, size, wait);
    } catch (const LinkError&) {
        failed_ = true;
        throw;
    }
}

void DeviceConnection::receive_exact(char* data, std::size_t size, std::chrono::milliseconds silence) {
    while (size > 0) {
        // The silence limit starts anew for each piece: with 500 ms, 4 bytes after 400 ms and 6
        // more after another 400 ms still complete a 10-byte read.
        std::size_t n = receive_some(data, size, silence);
        if (n == 0) {
            failed_ = true;
            throw LinkError(LinkError::Kind::timeout,
                            "the iPhone sent nothing for " + std::to_string(silence.count()) + " ms");
        }
        data += n;
        size -= n;
    }
}

void DeviceConnection::start_tls(const TlsIdentity& identity, std::chrono::milliseconds limit) {
    check_usable();
    try {
        // tls_ is set only once the handshake succeeded; a failed one has used up stream bytes, so
        // there is no falling back to plain.
        tls_ = std::make_unique<TlsChannel>(*this, identity, limit);
    } catch (const LinkError&) {
        failed_ = true;
        throw;
    }
}

void DeviceConnection::stop_tls() {
    if (!tls_) return;
    try {
        tls_->close_notify(*this);
    } catch (const LinkError&) {
        tls_.reset();
        throw;
    }
    tls_.reset();
}

}  // namespace velmora::device::detail
