#pragma once
// Velmora's own client of the device service (usbmuxd on Linux, the Apple Mobile
// Device Service on Windows): plist protocol version 1, one connection per request
// as libusbmuxd does. The service's address is USBMUXD_SOCKET_ADDRESS ("host:port"
// or "UNIX:/path") when set, else the platform's own.
//
// Every call waits a bounded time and fails with a Failure of source usbmux.
// Threading: safe from any thread (each call has its own connection).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/device/device_connection.h"

namespace velmora::device::detail {

struct UsbmuxDevice {
    std::uint32_t device_id = 0;
    std::string udid;
    std::string connection;  // "USB" or "Network"
};

// The attached phones; usbmux/timeout when the service has not answered by `timeout`.
std::vector<UsbmuxDevice> usbmux_list_devices(std::chrono::milliseconds timeout);

// A pipe to `port` (host order) on the phone; usbmux/link_lost when refused.
DeviceConnection usbmux_connect(std::uint32_t device_id, std::uint16_t port);

// The pair record the service keeps for `udid` (plist bytes); nullopt when none.
std::optional<std::string> usbmux_read_pair_record(const std::string& udid);
void usbmux_save_pair_record(const std::string& udid, std::uint32_t device_id, const std::string& record);
// The service's own identifier (SystemBUID of new pair records).
std::string usbmux_read_buid();

}  // namespace velmora::device::detail
