#pragma once
// The scan of the camera roll: every file under /DCIM with its size and time, in
// the order of the phone's walk, asked over a few file-service connections at once.
// Internal to the photo engine.
// Threading: runs on the caller's thread, which alone calls the progress callback
// and the stop test; the walk's helper threads end before it returns.
#include <string>
#include <vector>

#include "velmora/backend/backend.h"
#include "velmora/backend/phone_link.h"

namespace velmora::backend::detail {

// File-service connections a scan uses at most: the run's own and up to three more.
// Enough to hide most of the phone's answer time, few enough to keep its load small.
inline constexpr int SCAN_CONNECTIONS = 4;

// What the scan found: the files, and the files the phone would not describe
// (their paths below /DCIM).
struct Scan {
    std::vector<ScannedFile> files;
    std::vector<std::string> unreadable;
};

// Walks /DCIM over the link's file service and up to `connections` - 1 more opened
// over its lockdown connection for the scan alone (fewer when the phone refuses
// them; closed before it returns). The result does not depend on how many there
// were. Reports the scan's start and each folder; throws BackupCancelled when the
// stop test is true at a folder, and the walk's failure when the phone is locked or
// the link is lost.
Scan scan(PhoneLink& link, const ProgressCallback& progress, const StopPredicate& should_stop,
          int connections = SCAN_CONNECTIONS);

}  // namespace velmora::backend::detail
