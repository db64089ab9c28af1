// The choice of phone client where libimobiledevice is not built (Windows): the
// own client is the only one. Built instead of imobiledevice.cpp, afc.cpp and
// backup_service.cpp, which hold the libimobiledevice client and the choice
// between the two.
#include "velmora/device/device_services.h"

namespace velmora::device {

std::shared_ptr<DeviceServices> open_device_services() { return open_own_device_services(); }

}  // namespace velmora::device
