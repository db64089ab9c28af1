#pragma once
// The services the application's threads share: the device services (the real ones
// over libimobiledevice unless a test installs others) and the phones' manifest
// stores. Safe from any thread.
#include <memory>

#include "velmora/device/device_services.h"
#include "velmora/manifest.h"
#include "velmora/threads.h"

namespace velmora::webapp {

std::shared_ptr<device::DeviceServices> device_services();
void set_device_services(std::shared_ptr<device::DeviceServices> services);

// The manifest stores of the phones this process has opened: the run, the checks
// (the archive summary) and the start-up (a run cut off) read and write the same
// store of a phone. Made at first use; `set_manifest_stores(nullptr)` starts anew
// (tests: from the files on disk again).
std::shared_ptr<manifest::ManifestStores> manifest_stores();
void set_manifest_stores(std::shared_ptr<manifest::ManifestStores> stores);

}  // namespace velmora::webapp
