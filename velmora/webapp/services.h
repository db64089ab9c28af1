#pragma once
// The device services the application's threads use: the real ones over
// libimobiledevice unless a test installs others. Safe from any thread.
#include <memory>

#include "velmora/device/device_services.h"
#include "velmora/threads.h"

namespace velmora::webapp {

std::shared_ptr<device::DeviceServices> device_services();
void set_device_services(std::shared_ptr<device::DeviceServices> services);

}  // namespace velmora::webapp
