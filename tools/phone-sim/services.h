#pragma once
// The services behind a phone's usbmux ports. Lockdown sits on its fixed port;
// every other service has an entry in the table, which StartService hands out
// and usbmux Connect dispatches on. A new service (e.g. the backup service) is
// one more entry and one more serve function.
#include <cstdint>
#include <span>
#include <string>

#include "tools/phone-sim/phone.h"

namespace velmora::phonesim {

constexpr std::uint16_t kLockdownPort = 62078;

// Serves one connection on the calling thread until the peer closes or the
// phone is unplugged. `fd` stays owned by the caller.
using ServeFunction = void (*)(Simulator& sim, Phone& phone, int fd);

struct ServiceEntry {
    const char* name;
    std::uint16_t port;
    ServeFunction serve;
};

// Every entry, lockdown first.
std::span<const ServiceEntry> all_services();

// Null when no service has that name / port.
const ServiceEntry* service_by_name(const std::string& name);
const ServiceEntry* service_by_port(std::uint16_t port);

void serve_lockdown(Simulator& sim, Phone& phone, int fd);
void serve_afc(Simulator& sim, Phone& phone, int fd);
void serve_notification_proxy(Simulator& sim, Phone& phone, int fd);
void serve_backup(Simulator& sim, Phone& phone, int fd);

}  // namespace velmora::phonesim
