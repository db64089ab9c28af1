#pragma once
// One byte stream to the phone as Velmora's own client opens it: a socket to the
// device service (usbmux), which after Connect is a pipe to one of the phone's
// services, with TLS switched on and off over it as lockdown asks. Every wait is
// bounded; a connection that failed once stays failed.
//
// Threading: one thread at a time (the service clients above serialise their calls).
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/socket.h"

namespace velmora::device::detail {

// Why the stream stopped; the service on top turns it into its own Failure.
struct LinkError : std::runtime_error {
    enum class Kind {
        closed,   // the phone or the device service closed the connection, or it broke
        timeout,  // nothing came (or nothing could be sent) within the wait
        tls,      // the secure channel could not be set up or broke
    };
    LinkError(Kind k, const std::string& message) : std::runtime_error(message), kind(k) {}
    Kind kind;
};

// What the host presents in TLS and what it expects of the phone, all PEM from the
// pair record.
struct TlsIdentity {
    std::string host_certificate;
    std::string host_private_key;
    // The certificate the phone was paired with: the phone must present its key.
    std::string device_certificate;
};

class TlsChannel;

class DeviceConnection {
public:
    explicit DeviceConnection(platform::SocketHandle socket);
    ~DeviceConnection();
    DeviceConnection(DeviceConnection&& other) noexcept;
    DeviceConnection& operator=(DeviceConnection&&) = delete;
    DeviceConnection(const DeviceConnection&) = delete;

    // Sends all of `data`; LinkError when the phone takes nothing for `limit`.
    void send(const char* data, std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // What has arrived, up to `size` bytes, waiting at most `wait`: 0 when nothing
    // came in time. LinkError when the connection closed or broke.
    std::size_t receive_some(char* data, std::size_t size, std::chrono::milliseconds wait);
    // Exactly `size` bytes; LinkError (timeout) when the phone is silent for `silence`.
    void receive_exact(char* data, std::size_t size, std::chrono::milliseconds silence);

    // Runs the host's side of a TLS handshake (the phone is the server), bounded by
    // `limit`; later sends and receives go through it.
    void start_tls(const TlsIdentity& identity, std::chrono::milliseconds limit);
    // Ends TLS with a close_notify and goes on in plain bytes, as lockdown does
    // after StopSession.
    void stop_tls();
    bool secure() const { return tls_ != nullptr; }

    // Plain socket I/O beneath TLS (used by the TLS channel only).
    void raw_send(const char* data, std::size_t size, std::chrono::milliseconds limit);
    std::size_t raw_receive_some(char* data, std::size_t size, std::chrono::milliseconds wait);

private:
    void check_usable() const;

    platform::SocketHandle socket_;
    bool open_ = true;
    bool failed_ = false;
    std::unique_ptr<TlsChannel> tls_;
};

}  // namespace velmora::device::detail
