#pragma once
// Failure kinds that engines raise and the backup run tells apart.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/failure.h"

namespace velmora {

// The user asked to stop. No message. The photo engine adds what it had saved by
// then, so that a stopped run still says what it kept.
class BackupCancelled : public Failure {
public:
    BackupCancelled() : Failure(FailureSource::app, FailureKind::cancelled, "") {}

    std::optional<std::int64_t> copied;  // items saved in this run; unset when unknown
    std::string dest;                    // the folder they went to
};

// The destination ran out of space; carries what it takes to continue elsewhere.
class DiskFull : public Failure {
public:
    DiskFull(std::string dest, std::int64_t copied, std::int64_t remaining_bytes, std::int64_t free_bytes,
             std::string cause = {})
        : Failure(FailureSource::app, FailureKind::disk_full, "No space left on " + dest),
          dest(std::move(dest)), copied(copied), remaining_bytes(remaining_bytes), free_bytes(free_bytes),
          cause(std::move(cause)) {}

    std::string dest;
    std::int64_t copied;
    std::int64_t remaining_bytes;
    std::int64_t free_bytes;
    std::string cause;  // message of the failure that revealed the full disk
};

// The folder that should hold the destination is missing: its drive is not
// connected (an unplugged drive takes its mount folder with it). A plain failure for
// the user; `dest` is the destination as the user chose it.
class DestinationMissing : public Failure {
public:
    explicit DestinationMissing(const std::string& dest)
        : Failure(FailureSource::app, FailureKind::not_found, "The destination drive is not connected: " + dest +
                                      ". Plug it in, or choose another destination folder."),
          dest(dest) {}

    std::string dest;
};

// The stop of an outside tool's download.
class InterruptedError : public Failure {
public:
    explicit InterruptedError(const std::string& message = "") : Failure(FailureSource::helper, FailureKind::cancelled, message) {}
};

}  // namespace velmora
