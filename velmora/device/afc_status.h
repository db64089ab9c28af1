#pragma once
// AFC status codes in words, shared by the real file service and the in-memory fake
// so that both fail with the same texts.
//
// A failure never quotes a path from the phone: its words are the action's and the
// status's only.
#include <cstdlib>
#include <string>

#include "platform/failure.h"

namespace velmora::device {

// The AFC status code's meaning; codes past the known ones read "unknown status".
inline const char* afc_status_text(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "unknown error";
    case 2: return "invalid operation header";
    case 3: return "no resources";
    case 4: return "read error";
    case 5: return "write error";
    case 6: return "unknown packet type";
    case 7: return "invalid argument";
    case 8: return "object not found";
    case 9: return "object is a directory";
    case 10: return "permission denied";
    case 11: return "service not connected";
    case 12: return "operation timed out";
    case 13: return "too much data";
    case 14: return "end of data";
    case 15: return "operation not supported";
    case 16: return "object exists";
    case 17: return "object busy";
    case 18: return "no space left";
    case 19: return "operation would block";
    case 20: return "input/output error";
    case 21: return "operation interrupted";
    case 22: return "operation in progress";
    case 23: return "internal error";
    // The client library's own codes for a broken link to the phone.
    case 30: return "connection to the iPhone lost";
    case 31: return "out of memory";
    case 32: return "connection closed before all data arrived";
    case 33: return "directory not empty";
    default: return "unknown status";
    }
}

// The AFC status code's kind: what the photo and deletion engines act on.
inline FailureKind afc_status_kind(int code) {
    switch (code) {
    case 8: return FailureKind::not_found;
    // A locked phone's data is closed to the file service until it is unlocked.
    case 10: return FailureKind::locked;
    case 11:
    case 30:
    case 32: return FailureKind::link_lost;
    case 12: return FailureKind::timeout;
    case 18: return FailureKind::disk_full;
    default: return FailureKind::protocol;
    }
}

// "Could not <action> on the iPhone: AFC error 8: object not found".
inline Failure afc_failure(int code, const std::string& action) {
    return Failure(FailureSource::file_service, afc_status_kind(code),
                   "Could not " + action + " on the iPhone: AFC error " + std::to_string(code) + ": " +
                       afc_status_text(code));
}

// The phone's file service has no such file (AFC_E_OBJECT_NOT_FOUND).
inline bool afc_not_found(const std::exception& failure) {
    return failure_source(failure) == FailureSource::file_service && failure_kind(failure) == FailureKind::not_found;
}

}  // namespace velmora::device
