#pragma once
// Direct TCP for Network phones. libimobiledevice does not reach a network phone
// through usbmux: it connects to the listing's NetworkAddress itself, lockdown on
// 62078 and then each started service on its port. So every Network phone gets
// its own loopback address 127.A.B.C (random per run, so parallel simulators do
// not meet) with lockdown and every service of the table listening on it.

#include "tools/phone-sim/phone.h"

namespace velmora::phonesim {

// Environment variable: comma-separated 127.x.y.z addresses tried before the
// random ones (lets a test show that a taken address is skipped).
constexpr const char* kFirstAddressesVariable = "VELMORA_PHONE_SIM_TRY_ADDRESSES";

// Gives every Network phone its address and binds all its ports there; an
// address where any port is taken is given up for another. Then serves them on
// detached threads, one per listening socket and one per connection. Throws
// std::runtime_error when no address could be bound or the variable is bad.
void serve_network_phones(Simulator& sim);

}  // namespace velmora::phonesim
