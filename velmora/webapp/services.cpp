#include "velmora/webapp/services.h"

#include <mutex>

namespace velmora::webapp {
namespace {
std::mutex services_mutex;
std::shared_ptr<device::DeviceServices> current;
}  // namespace

std::shared_ptr<device::DeviceServices> device_services() {
    std::lock_guard lock(services_mutex);
    if (!current) current = device::open_device_services();
    return current;
}

void set_device_services(std::shared_ptr<device::DeviceServices> services) {
    std::lock_guard lock(services_mutex);
    current = std::move(services);
}

}  // namespace velmora::webapp
