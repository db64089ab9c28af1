#pragma once
// The device services the application's threads use: the real ones over
// libimobiledevice unless a test installs others. Safe from any thread.
#include <memory>

#include "platform/device/device_services.h"

namespace velmora::webapp {

std::shared_ptr<device::DeviceServices> device_services();
void set_device_services(std::shared_ptr<device::DeviceServices> services);

// Starts `fn` on a background thread that never keeps the process alive.
template <typename Fn>
void start_daemon(Fn&& fn);

}  // namespace velmora::webapp

#include <thread>

template <typename Fn>
void velmora::webapp::start_daemon(Fn&& fn) {
    std::thread(std::forward<Fn>(fn)).detach();
}
