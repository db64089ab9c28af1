#pragma once
// Probes of the phone's device service on this computer (usbmuxd on Linux, the
// Apple Mobile Device Service on Windows), for the pre-flight checks. One
// implementation per OS (platform/linux/device_service_probe_linux.cpp). None of
// them throws; every OS failure reads as "no". All are safe from any thread.
#include <chrono>
#include <string>
#include <vector>

namespace velmora::platform {

// True when the device service accepts a connection within `timeout`; the
// connection is closed at once. Linux: the socket that libusbmuxd uses, i.e.
// USBMUXD_SOCKET_ADDRESS ("HOST:PORT" or "UNIX:/path") when set and well formed,
// else /var/run/usbmuxd.
bool device_service_answers(std::chrono::milliseconds timeout);

// True when the driver software's own files or records are present. Windows reads
// `registry_keys` under HKEY_LOCAL_MACHINE, in order; Linux ignores them and looks
// for the usbmuxd program.
bool device_driver_present(const std::vector<std::string>& registry_keys);

// True when the device service is registered with the system's service manager,
// running or not (Windows: `sc query`; Linux: a systemd unit file usbmuxd.service).
bool device_service_installed();

// What to tell the user when no driver is found, and when it is installed but its
// service does not answer. Each ends with "then click Check again.".
const std::string& device_service_install_fix();
const std::string& device_service_start_fix();
// Where a working device service comes from on this OS, for the passing row.
const std::string& device_service_running_detail();

}  // namespace velmora::platform
