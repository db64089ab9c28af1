#include "platform/failure.h"

namespace velmora {
namespace {

// System error codes (winerror.h), by number so that this table reads without the
// Windows headers.
struct CodeKind {
    int code;
    FailureKind kind;
};
constexpr CodeKind kCodes[] = {
    {2, FailureKind::not_found},     // ERROR_FILE_NOT_FOUND
    {3, FailureKind::not_found},     // ERROR_PATH_NOT_FOUND
    {5, FailureKind::permission},    // ERROR_ACCESS_DENIED
    {15, FailureKind::not_found},    // ERROR_INVALID_DRIVE
    {19, FailureKind::permission},   // ERROR_WRITE_PROTECT
    {21, FailureKind::not_found},    // ERROR_NOT_READY
    {39, FailureKind::disk_full},    // ERROR_HANDLE_DISK_FULL
    {112, FailureKind::disk_full},   // ERROR_DISK_FULL
    {1295, FailureKind::disk_full},  // ERROR_DISK_QUOTA_EXCEEDED
};

}  // namespace

FailureKind os_failure_kind(int os_error) {
    for (const auto& c : kCodes)
        if (c.code == os_error) return c.kind;
    return FailureKind::other;
}

}  // namespace velmora
