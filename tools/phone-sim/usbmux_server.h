#pragma once
// The usbmux service on a loopback TCP port, as libusbmuxd talks to it when
// USBMUXD_SOCKET_ADDRESS names that port.
#include <cstdint>

#include "tools/phone-sim/phone.h"

namespace velmora::phonesim {

// Binds 127.0.0.1:port (0 takes a free one); returns the listening socket and
// sets `bound_port`. Throws std::runtime_error with the reason.
int listen_loopback(std::uint16_t port, std::uint16_t& bound_port);

// Accepts forever, one detached thread per connection.
void serve_usbmux(Simulator& sim, int listen_fd);

}  // namespace velmora::phonesim
