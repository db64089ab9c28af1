#include <cerrno>

#include "platform/failure.h"

namespace velmora {

FailureKind os_failure_kind(int os_error) {
    switch (os_error) {
        case ENOSPC:
        case EDQUOT:  // a quota running out is the same wall as a full disk
            return FailureKind::disk_full;
        case EACCES:
        case EPERM:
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

}  // namespace velmora
