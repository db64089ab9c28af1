/*
 * Mounts nothing: the folder is created but mounted() stays false, so tests that need the volume
 * skip with reason().
 */
#include "tests/support/tmpfs_mount.h"

namespace velmora::testing {

TmpfsMount::TmpfsMount(const std::filesystem::path& dir) : dir_(dir) { std::filesystem::create_directories(dir); }

void TmpfsMount::unmount() { mounted_ = false; }

const char* TmpfsMount::reason() {
    return "no small volume of its own on Windows (nor under Wine): the volume and full-disk cases run on Linux";
}

}  // namespace velmora::testing
