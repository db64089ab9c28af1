#include "velmora/backend/phone_link.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/failure.h"
#include "velmora/errors.h"

namespace velmora::backend::detail {

namespace {

const char* const DCIM = "/DCIM";
constexpr std::chrono::milliseconds LISTING_TIMEOUT{5000};
constexpr std::chrono::milliseconds STOP_LOOK{250};

void report(const ProgressCallback& progress, const std::string& message, LogIcon icon) {
    if (progress) progress(std::nullopt, message, with_icon(icon));
}

}  // namespace

bool is_lock_refusal(const std::exception& failure) { return failure_kind(failure) == FailureKind::locked; }

PhoneLink::PhoneLink(device::DeviceServices& services, std::string udid)
    : services_(services), udid_(std::move(udid)) {
    device::ConnectOptions options;
    options.autopair = true;
    lockdown_ = services_.connect(udid_, options);
    afc_ = lockdown_->start_afc();
}

void PhoneLink::reopen() {
    // The dead connection goes first: its handles cannot be closed on the phone anyway.
    afc_.reset();
    lockdown_.reset();
    device::ConnectOptions options;
    options.autopair = true;
    lockdown_ = services_.connect(udid_, options);
    afc_ = lockdown_->start_afc();
}

bool PhoneLink::listed() {
    try {
        for (const auto& d : services_.list_devices(LISTING_TIMEOUT))
            if (d.udid == udid_) return true;
    } catch (const std::exception&) {
        // no listing: the phone cannot be reached either
    }
    return false;
}

PhoneLink::Wait PhoneLink::wait_until_back(const ProgressCallback& progress, const StopPredicate& should_stop,
                                           const UnlockPolicy& unlock) {
    bool dead = !afc_;
    bool was_gone = false;
    bool present = true;
    Waiting said = Waiting::nothing;  // the wait the activity log was last told of
    for (int probe = 1; probe <= unlock.tries; ++probe) {
        if (should_stop && should_stop()) throw BackupCancelled();
        present = listed();
        if (!present) was_gone = dead = true;
        // The status line counts the seconds; the log hears of each kind of wait once.
        const Waiting what = present ? Waiting::unlock : Waiting::plug_back_in;
        const std::string seconds = std::to_string(probe * UNLOCK_WAIT_SECONDS) + "s";
        const std::string text = present ? "iPhone locked - waiting for you to unlock it (" + seconds + ")"
                                         : "iPhone disconnected - plug it back in to continue (" + seconds + ")";
        if (progress) progress(std::nullopt, text, waiting_for(what, what == said));
        said = what;
        // Slept in short steps: Stop must not wait for the next probe.
        for (auto slept = std::chrono::milliseconds(0); slept < unlock.wait; slept += STOP_LOOK) {
            if (should_stop && should_stop()) throw BackupCancelled();
            std::this_thread::sleep_for(std::min(STOP_LOOK, unlock.wait - slept));
        }
        try {
            if (dead) reopen();
            dead = false;
            afc_->list(DCIM);
        } catch (const std::exception& e) {
            // A lock leaves the connection usable; anything else may have killed it.
            if (!is_lock_refusal(e)) dead = true;
            continue;
        }
        report(progress, was_gone ? "iPhone reconnected - resuming backup." : "iPhone unlocked - resuming backup.",
               LogIcon::done);
        return Wait::back;
    }
    return listed() ? Wait::still_locked : Wait::still_gone;
}

}  // namespace velmora::backend::detail
