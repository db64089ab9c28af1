#include "tools/phone-sim/services.h"

namespace velmora::phonesim {
namespace {

// Ports as a phone hands them out; any free numbers above 49151 would do.
const ServiceEntry kServices[] = {
    {"com.apple.mobile.lockdown", kLockdownPort, serve_lockdown},
    {"com.apple.afc", 49201, serve_afc},
    {"com.apple.mobile.notification_proxy", 49202, serve_notification_proxy},
    {"com.apple.mobilebackup2", 49203, serve_backup},
};

}  // namespace

std::span<const ServiceEntry> all_services() { return kServices; }

const ServiceEntry* service_by_name(const std::string& name) {
    for (const auto& s : kServices)
        if (s.port != kLockdownPort && name == s.name) return &s;
    return nullptr;
}

const ServiceEntry* service_by_port(std::uint16_t port) {
    for (const auto& s : kServices)
        if (s.port == port) return &s;
    return nullptr;
}

}  // namespace velmora::phonesim
