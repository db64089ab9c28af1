#pragma once
// The three answers of a phone asked to trust this computer, in the same words
// from either phone client.
#include "platform/failure.h"

namespace velmora::device {

inline Failure trust_pending_failure() {
    return Failure(FailureSource::lockdown, FailureKind::trust_pending,
                   "The iPhone is asking whether to trust this computer - tap 'Trust' on the iPhone");
}

inline Failure passcode_failure() {
    return Failure(FailureSource::lockdown, FailureKind::locked,
                   "The iPhone is locked with a passcode - unlock it so that it can trust this computer");
}

inline Failure trust_denied_failure() {
    return Failure(FailureSource::lockdown, FailureKind::trust_denied,
                   "The iPhone was told not to trust this computer ('Don't Trust')");
}

inline Failure not_paired_failure() {
    return Failure(FailureSource::lockdown, FailureKind::protocol,
                   "Could not connect to the iPhone (it has not been paired with this computer)");
}

}  // namespace velmora::device
