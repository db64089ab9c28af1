#pragma once
// Shared pieces of the libimobiledevice implementation: owners of the library's
// handles and the plist reader. Not part of the device-services contract.
#include <memory>
#include <string>
#include <string_view>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "velmora/device/device_plist.h"
#include "velmora/device/device_services.h"

namespace velmora::device::detail {

// Owns an idevice_t. Shared by the lockdown connection and every service started
// over it, so the device outlives the last of them.
class DeviceHandle {
public:
    explicit DeviceHandle(idevice_t device) : device_(device) {}
    ~DeviceHandle() { idevice_free(device_); }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    idevice_t get() const { return device_; }

private:
    idevice_t device_;
};

struct ServiceDescriptorDeleter {
    void operator()(lockdownd_service_descriptor_t s) const { lockdownd_service_descriptor_free(s); }
};
using ServiceDescriptorPtr = std::unique_ptr<lockdownd_service_descriptor, ServiceDescriptorDeleter>;

// The AFC client over a started service; takes ownership of `afc`.
std::unique_ptr<AfcClient> make_afc_client(std::shared_ptr<DeviceHandle> device, afc_client_t afc);

// The backup service over a lockdown connection (backup_service.cpp); the caller
// serialises use of `lockdown` for the duration of the call.
std::unique_ptr<BackupService> make_backup_service(std::shared_ptr<DeviceHandle> device, lockdownd_client_t lockdown,
                                                   const std::string& udid);

}  // namespace velmora::device::detail
