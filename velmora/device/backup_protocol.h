#pragma once
// The host side of a device backup, shared by both phone clients: DeviceLink's
// messages and file streams, the folder work and the proofs, over a small
// transport that each client gives (its backup-service connection, the
// notification proxy and the sync lock through AFC).
//
// Threading: a transport and its session are used by one thread (the backup run).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "velmora/device/device_plist.h"
#include "velmora/device/device_services.h"

namespace velmora::device::detail {

class BackupTransport {
public:
    virtual ~BackupTransport() = default;

    // Sends all of `data` on the backup service's connection; a Failure
    // (backup_link_lost) when the connection is gone.
    virtual void send(const char* data, std::size_t size) = 0;
    // What has arrived, up to `size` bytes, waiting at most `wait`: 0 when nothing
    // came in that time; backup_link_lost when the connection closed.
    virtual std::size_t receive_some(char* data, std::size_t size, std::chrono::milliseconds wait) = 0;

    // Tells the phone's other services about the sync; best effort, never throws.
    virtual void post_notification(const char* name) = 0;

    // The phone's sync lock file (AFC): false when it cannot be opened.
    virtual bool open_sync_lock() = 0;
    enum class LockAttempt { locked, busy, failed };
    virtual LockAttempt lock_sync() = 0;
    // Unlocks (when locked) and closes the lock file; best effort, never throws.
    virtual void release_sync_lock(bool locked) = 0;
};

// The failure of a backup whose connection to the phone went away.
Failure backup_link_lost();

// A backup service over `transport`: reads DeviceLink's greeting at once.
// `values` are the phone's lockdown values (the root domain), for Info.plist.
std::unique_ptr<BackupService> make_backup_session(std::unique_ptr<BackupTransport> transport, PlistPtr values,
                                                   const std::string& udid);

}  // namespace velmora::device::detail
