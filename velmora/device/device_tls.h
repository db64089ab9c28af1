#pragma once
// TLS over a DeviceConnection (OpenSSL with memory buffers, so that the socket I/O
// and its bounded waits stay the connection's own). The host is the client and
// presents the pair record's host certificate; the phone's certificate is not
// checked against a CA (the phone's is made by the host at pairing) but its key
// must be the key of the device certificate the phone was paired with.
//
// Threading: used by the thread that uses its connection.
#include <chrono>
#include <cstddef>
#include <memory>

#include "velmora/device/device_connection.h"

namespace velmora::device::detail {

class TlsChannel {
public:
    // Performs the handshake over `link`; LinkError (tls) when it fails, the
    // phone's key does not match or `limit` runs out.
    TlsChannel(DeviceConnection& link, const TlsIdentity& identity, std::chrono::milliseconds limit);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Each call works on `link`, the connection the channel was made on (passed
    // again so that the connection may move).
    void send(DeviceConnection& link, const char* data, std::size_t size, std::chrono::milliseconds limit);
    // Decrypted bytes, up to `size`, waiting at most `wait`: 0 when none came in time.
    std::size_t receive_some(DeviceConnection& link, char* data, std::size_t size, std::chrono::milliseconds wait);
    // Sends close_notify; the connection carries plain bytes afterwards.
    void close_notify(DeviceConnection& link);

    struct State;

private:
    void flush_output(DeviceConnection& link, std::chrono::milliseconds limit);

    std::unique_ptr<State> state_;
};

}  // namespace velmora::device::detail
