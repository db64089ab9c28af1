#pragma once
// Pre-flight checks: the device service, free space at the destination, a
// connected phone and the phone's trust in this computer. Plain functions without
// shared state; each blocks on the calling thread (a worker, never the page's).
// Nothing here touches the application state, the log or the page.
//
// Checks never throw for what they find: a missing driver, a full or missing
// destination, an absent phone or a refused pairing each become a failing
// CheckResult. Only an unexpected fault leaves run_all_checks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/device/device_services.h"
#include "velmora/json_text.h"

namespace velmora::syscheck {

inline constexpr int USBMUXD_PORT = 27015;
inline constexpr int MIN_FREE_GB = 5;
// Kept for the Windows probes (HKEY_LOCAL_MACHINE paths, tried in order).
inline const std::vector<std::string> ITUNES_REG_KEYS = {
    "SOFTWARE\\Apple Inc.\\Apple Mobile Device Support",
    "SOFTWARE\\WOW6432Node\\Apple Inc.\\Apple Mobile Device Support",
    "SOFTWARE\\Apple Inc.\\Apple Application Support",
};
inline constexpr const char* APPLE_DEVICES_STORE_URL = "ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K";

// The four row names, as shown to the user and compared by the check runner.
inline constexpr const char* DRIVER_CHECK = "Apple iPhone driver & device service";
inline constexpr const char* DISK_CHECK = "Free disk space";
inline constexpr const char* CONNECTED_CHECK = "iPhone connected";
inline constexpr const char* TRUST_CHECK = "iPhone trusts this PC";

struct CheckResult {
    std::string name;
    bool ok = false;
    std::string detail;
    std::string fix;  // empty when there is nothing to do
};

// The trusted phone's identity.
struct DeviceInfo {
    std::string name;
    std::string ios;
    std::string model;
    std::string udid;
};

struct SystemStatus {
    std::vector<CheckResult> checks;
    std::vector<device::DeviceEntry> devices;  // those the device check kept
    std::optional<DeviceInfo> device_info;     // only when the trust check passed
    std::string udid;                          // the phone the trust check asked; empty when none
    bool trust_awaits_user = false;            // its Trust prompt waits, or it must be unlocked first
    // With several phones kept, the names of the others that trust this computer
    // already (asked without pairing, so no phone shows a prompt for it).
    std::map<std::string, std::string> names;

    bool all_ok() const;
};

struct TrustResult {
    bool ok = false;
    std::string detail;
    std::string fix;
    std::optional<DeviceInfo> device_info;
    // Not trusted yet, but the user is on the way: the Trust prompt is up, or the
    // phone must be unlocked to show it. Denied and other failures are no wait.
    bool awaits_user = false;
};

// The driver check's probes, over the platform layer (on Linux: the usbmuxd
// socket, the usbmuxd program, its systemd unit). Never throw.
bool _usbmuxd_port_open(double timeout = 2.0);  // seconds; the connection is closed at once
bool _itunes_registry_present();
bool _amds_service_exists();

// Tests replace these to reach each outcome of check_apple_driver.

struct DriverProbes {
    std::function<bool()> port_open = [] { return _usbmuxd_port_open(); };
    std::function<bool()> registry_present = _itunes_registry_present;
    std::function<bool()> service_exists = _amds_service_exists;
};

// Makes the destination folder (check_destination) before measuring its free space.
// `services` null means the real device services (open_device_services()); one
// run opens them once for both device checks. The caller must not use the same
// services object from another thread meanwhile. The device listing waits at most
// 10 seconds and the pairing 1 second.
// `preferred` is the UDID of the phone the user chose: it gets the trust check when
// it is among the phones kept; otherwise the first kept does.
SystemStatus run_all_checks(const std::string& dest_folder,
                            std::shared_ptr<device::DeviceServices> services = nullptr,
                            const std::string& preferred = "");

// The phones the device check keeps from a listing: those on USB (or of no stated
// connection), else all of them (a phone seen only over the network still counts).
std::vector<device::DeviceEntry> kept_devices(const std::vector<device::DeviceEntry>& listed);

// The name of a phone that already trusts this computer, asked without pairing;
// nullopt for any other phone or when it does not answer.
std::optional<std::string> paired_name(const std::string& udid, std::shared_ptr<device::DeviceServices> services);

CheckResult check_apple_driver(const DriverProbes& probes = {});
CheckResult check_disk_space(const std::string& dest_folder);
// Makes the destination folder exist as common::make_destination does (its own last
// folder only, and only when the folder above it is there). A failing "Free disk
// space" row naming the destination when its drive is not connected; nullopt when
// the folder is there now. A folder that cannot be made throws (the OS failure).
std::optional<CheckResult> check_destination(const std::string& dest_folder);
std::pair<CheckResult, std::vector<device::DeviceEntry>> check_device_connected(
    std::shared_ptr<device::DeviceServices> services = nullptr);
TrustResult check_trust(const std::string& udid, std::shared_ptr<device::DeviceServices> services = nullptr);

// The disk row for a measured amount of free bytes (the pure half of check_disk_space).
CheckResult disk_space_result(std::uint64_t free_bytes);

// Records in this member order: {name, ok, detail, fix} and {name, ios, model, udid}.
void to_json(Json& j, const CheckResult& r);
void to_json(Json& j, const DeviceInfo& d);

}  // namespace velmora::syscheck
