#pragma once
// The backup service over Velmora's own client: the transport of the shared backup
// protocol on a MobileBackup2 connection, with the notification proxy and the sync
// lock through AFC.
//
// Threading: used by one thread (the backup run).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/device/afc_client.h"
#include "velmora/device/device_connection.h"
#include "velmora/device/device_plist.h"
#include "velmora/device/device_services.h"

namespace velmora::device::detail {

// What a backup needs, started by the lockdown connection.
struct OwnBackupServices {
    PlistPtr values;                        // the phone's lockdown values (root domain)
    std::unique_ptr<OwnAfcClient> afc;      // for the sync lock
    std::optional<DeviceConnection> backup; // MobileBackup2
    // Posts one notification over a connection of its own; may throw.
    std::function<void(const std::string& name)> post;
};

std::unique_ptr<BackupService> make_own_backup_service(OwnBackupServices services, const std::string& udid);

// Posts `name` on a notification-proxy connection and ends it as the proxy expects
// (Shutdown, answered by ProxyDeath). Throws LinkError or a Failure.
void post_to_notification_proxy(DeviceConnection& link, const std::string& name);

}  // namespace velmora::device::detail
