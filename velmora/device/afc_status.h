#pragma once
// AFC status codes in words, shared by the real file service and the in-memory fake
// so that both fail with the same texts.
//
// Engines recognise a locked phone by hint words in a failure's kind and message
// ("locked", "denied", "connection", "closed", ...). So the texts below carry such a
// word only when the status really means a lock or a lost link, and a failure never
// quotes a path from the phone (a file named "locked.jpg" must not look like a lock).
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

// "Could not <action> on the iPhone: AFC error 8: object not found".
inline Failure afc_failure(int code, const std::string& action) {
    return Failure("AfcError", "Could not " + action + " on the iPhone: AFC error " + std::to_string(code) + ": " +
                                   afc_status_text(code));
}

// The AFC status a failure made by afc_failure carries; 0 for any other failure.
inline int afc_status_of(const std::exception& failure) {
    const auto* f = dynamic_cast<const Failure*>(&failure);
    if (!f || f->kind() != "AfcError") return 0;
    const std::string text = f->what();
    auto at = text.find(": AFC error ");
    if (at == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + 12);
}

// The phone has no such file (AFC_E_OBJECT_NOT_FOUND).
inline constexpr int AFC_NOT_FOUND = 8;

}  // namespace velmora::device
