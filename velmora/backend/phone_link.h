#pragma once
// The phone's connection during a photo backup: a lockdown connection and its file
// service, opened anew when the link is lost. A pulled cable leaves a connection
// dead for good, so waiting on it would never see the phone come back.
// Threading: used by the run thread only.
#include <memory>
#include <string>

#include "velmora/device/device_services.h"
#include "velmora/backend/backend.h"

namespace velmora::backend::detail {

class PhoneLink {
public:
    // Opens the lockdown connection (automatic pairing) and the file service.
    PhoneLink(device::DeviceServices& services, std::string udid);

    // The current connection; one lost and not yet replaced is opened again here
    // (a failure to do so propagates).
    device::Lockdown& lockdown() {
        if (!lockdown_ || !afc_) reopen();
        return *lockdown_;
    }
    device::AfcClient& afc() {
        if (!lockdown_ || !afc_) reopen();
        return *afc_;
    }

    enum class Wait { back, still_locked, still_gone };

    // After a failure that looks like a lock or a lost link: up to `unlock.tries`
    // probes of /DCIM, `unlock.wait` apart. Each probe first reports why it waits:
    // "iPhone disconnected - plug it back in to continue ({s}s)" while the phone is
    // not in the device listing, else "iPhone locked - waiting for you to unlock it
    // ({s}s)". A probe on a connection that failed other than by a lock opens a new
    // one. Reports the resumption and answers `back` once /DCIM answers; after the
    // last probe, `still_gone` when the phone is not listed, else `still_locked`.
    // Throws BackupCancelled when the stop test is true before a probe.
    Wait wait_until_back(const ProgressCallback& progress, const StopPredicate& should_stop,
                         const UnlockPolicy& unlock);

    // True while the device listing holds the phone.
    bool listed();

private:
    void reopen();

    device::DeviceServices& services_;
    std::string udid_;
    std::unique_ptr<device::Lockdown> lockdown_;
    std::unique_ptr<device::AfcClient> afc_;
};

// True when a failure means the phone refused because it is locked (not a lost link).
bool is_lock_refusal(const std::exception& failure);

}  // namespace velmora::backend::detail
