#pragma once
// A small volume of its own (a 4 MiB tmpfs) at a folder, for tests of volumes and of
// full disks; unmounted at the end unless the test did it already. Only Linux makes
// one, and only as root or in a private mount namespace; elsewhere mounted() is false
// and the test skips with reason().
#include <filesystem>
#include <string>

namespace velmora::testing {

class TmpfsMount {
public:
    explicit TmpfsMount(const std::filesystem::path& dir);
    ~TmpfsMount() { unmount(); }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }
    void unmount();
    static const char* reason();

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

#define VELMORA_REQUIRE_MOUNT(m) \
    if (!(m).mounted()) GTEST_SKIP() << velmora::testing::TmpfsMount::reason()

}  // namespace velmora::testing
