#pragma once
// The services the application's threads share: the device services (the real ones
// over libimobiledevice unless a test installs others) and the phones' manifest
// stores. Safe from any thread.
#include <atomic>
#include <memory>

#include "platform/device/device_services.h"
#include "velmora/manifest.h"

namespace velmora::webapp {

std::shared_ptr<device::DeviceServices> device_services();
void set_device_services(std::shared_ptr<device::DeviceServices> services);

// The manifest stores of the phones this process has opened: the run, the checks
// (the archive summary) and the start-up (a run cut off) read and write the same
// store of a phone. Made at first use; `set_manifest_stores(nullptr)` starts anew
// (tests: from the files on disk again).
std::shared_ptr<manifest::ManifestStores> manifest_stores();
void set_manifest_stores(std::shared_ptr<manifest::ManifestStores> stores);

// Starts `fn` on a background thread that never keeps the process alive. Throws
// std::system_error when no thread can be started (then nothing runs).
template <typename Fn>
void start_daemon(Fn&& fn);

// Threads started by start_daemon whose function has not returned yet. Tests wait
// for it to reach zero, so no worker writes into the next test's state.
int workers_in_flight();

namespace detail {
std::atomic<int>& worker_count();
}

}  // namespace velmora::webapp

#include <thread>

template <typename Fn>
void velmora::webapp::start_daemon(Fn&& fn) {
    ++detail::worker_count();
    try {
        std::thread([work = std::forward<Fn>(fn)]() mutable {
            struct Done {
                ~Done() { --detail::worker_count(); }
            } done;
            work();
        }).detach();
    } catch (...) {
        --detail::worker_count();
        throw;
    }
}
