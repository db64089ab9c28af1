/*
 * Translates errno values into the application's own terms and back into numbers, texts and
 * std::error_code. The kind is the coarse view and merges several causes, while the condition
 * keeps nearly each cause apart. Values neither switch knows become other rather than an error.
 */
#include <cerrno>
#include <cstring>

#include "platform/failure.h"

namespace velmora {

FailureKind os_failure_kind(int os_error) {
    switch (os_error) {
        case ENOSPC:
        case EDQUOT:  // a quota running out is the same wall as a full disk
            return FailureKind::disk_full;
        case EACCES:
        case EPERM:
        // A read-only file system refuses writes just as missing rights do, so it shares their
        // kind.
        case EROFS:
            return FailureKind::permission;
        case ENOENT:
        case ENOTDIR:
        case ENODEV:
        case ENXIO:
            return FailureKind::not_found;
        default:
            return FailureKind::other;
    }
}

OsCondition os_condition(int os_error) {
    switch (os_error) {
        case ENOENT: return OsCondition::not_found;
        case ENOTDIR: return OsCondition::not_a_folder;
        case EISDIR: return OsCondition::is_a_folder;
        case EEXIST: return OsCondition::exists;
        case ELOOP: return OsCondition::link_loop;
        case ENOSPC: return OsCondition::no_space;
        case EDQUOT: return OsCondition::quota_exceeded;
        case EACCES: return OsCondition::access_denied;
        case EPERM: return OsCondition::not_permitted;
        case EROFS: return OsCondition::read_only;
        case ENODEV:
        // ENXIO shares a condition with ENODEV, so a round trip is not exact: ENXIO becomes
        // no_device, which os_error_number turns into ENODEV.
        case ENXIO: return OsCondition::no_device;
        case EIO: return OsCondition::io_error;
        default: return OsCondition::other;
    }
}

// The reverse of os_condition. A new condition needs a case in both switches, or it comes back as
// 0.
int os_error_number(OsCondition condition) {
    switch (condition) {
        case OsCondition::other: return 0;
        case OsCondition::not_found: return ENOENT;
        case OsCondition::not_a_folder: return ENOTDIR;
        case OsCondition::is_a_folder: return EISDIR;
        case OsCondition::exists: return EEXIST;
        case OsCondition::link_loop: return ELOOP;
        case OsCondition::no_space: return ENOSPC;
        case OsCondition::quota_exceeded: return EDQUOT;
        case OsCondition::access_denied: return EACCES;
        case OsCondition::not_permitted: return EPERM;
        case OsCondition::read_only: return EROFS;
        case OsCondition::no_device: return ENODEV;
        case OsCondition::io_error: return EIO;
    }
    // Reached only by a value outside the listed conditions; the switch has no default, so
    // compilers can warn about a forgotten one.
    return 0;
}

std::string os_error_text(int os_error) {
    // strerror_r's GNU form: the text may be a static string rather than the buffer.
    char buffer[256];
    // The returned pointer must be used, not the buffer, which may stay unwritten.
    return strerror_r(os_error, buffer, sizeof buffer);
}

// The generic category compares equal to std::errc values, which matches errno numbers on Linux.
std::error_code os_error_code(int os_error) { return std::error_code(os_error, std::generic_category()); }

}  // namespace velmora
