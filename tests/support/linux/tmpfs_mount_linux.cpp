/*
 * Mounts a tmpfs of 4 MiB on a folder; a refused mount does not throw but is kept in mounted_.
 */
#include <sys/mount.h>

#include "tests/support/tmpfs_mount.h"

namespace velmora::testing {

TmpfsMount::TmpfsMount(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") == 0;
}

void TmpfsMount::unmount() {
    // MNT_DETACH lets the unmount succeed while files there are still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
}

const char* TmpfsMount::reason() { return "mounting a tmpfs needs root or a private mount namespace"; }

}  // namespace velmora::testing
