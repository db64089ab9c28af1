/*
 * Keeps one shared instance of each service behind a single mutex, built by the first getter that
 * finds its slot null.
 */
#include "velmora/webapp/services.h"

#include <mutex>

namespace velmora::webapp {
namespace {
std::mutex services_mutex;
std::shared_ptr<device::DeviceServices> current;
std::shared_ptr<manifest::ManifestStores> stores_now;
}  // namespace

std::shared_ptr<device::DeviceServices> device_services() {
    std::lock_guard lock(services_mutex);
    // Opened under the lock, so racing first callers share one instance; if opening throws, the
    // next call tries again.
    if (!current) current = device::open_device_services();
    return current;
}

void set_device_services(std::shared_ptr<device::DeviceServices> services) {
    std::lock_guard lock(services_mutex);
    current = std::move(services);
}

std::shared_ptr<manifest::ManifestStores> manifest_stores() {
    std::lock_guard lock(services_mutex);
    if (!stores_now) stores_now = std::make_shared<manifest::ManifestStores>();
    return stores_now;
}

void set_manifest_stores(std::shared_ptr<manifest::ManifestStores> stores) {
    std::lock_guard lock(services_mutex);
    // Callers still holding the old stores keep them alive; if none do, they are destroyed here
    // with the mutex held.
    stores_now = std::move(stores);
}

}  // namespace velmora::webapp
