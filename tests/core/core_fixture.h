#pragma once
// A private data folder and home for one test, paths resolved again, with manifest
// stores of its own; and a tmpfs mount for volume tests (skipped where mounting is
// not allowed).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "velmora/common.h"
#include "velmora/manifest.h"

namespace velmora::testing {

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root / "home");
        setenv("LOCALAPPDATA", (root / "base").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        common::resolve_paths();
    }
    void TearDown() override { manifests.clear(); }

    // The store of `udid`, read from its files at first use after a clear.
    manifest::ManifestStore& store(const std::string& udid) { return *manifests.open(udid); }

    TempDir root{"velmora-core"};
    manifest::ManifestStores manifests;
};

// A small tmpfs at `dir`, unmounted at the end unless the test did it already.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") == 0;
    }
    ~TmpfsMount() { unmount(); }
    bool mounted() const { return mounted_; }
    void unmount() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

#define VELMORA_REQUIRE_MOUNT(m) \
    if (!(m).mounted()) GTEST_SKIP() << "mounting a tmpfs needs root or a private mount namespace"

}  // namespace velmora::testing
