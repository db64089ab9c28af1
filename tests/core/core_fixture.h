#pragma once
// A private data folder and home for one test, paths resolved again, with manifest
// stores of its own. Volume tests use TmpfsMount (tests/support/tmpfs_mount.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"
#include "tests/support/tmpfs_mount.h"
#include "velmora/common.h"
#include "velmora/manifest.h"

namespace velmora::testing {

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root / "home");
        set_env("LOCALAPPDATA", (root / "base").string().c_str());
        set_env("HOME", (root / "home").string().c_str());
        set_env("USERPROFILE", (root / "home").string().c_str());  // the home on Windows
        common::resolve_paths();
    }
    void TearDown() override { manifests.clear(); }

    // The store of `udid`, read from its files at first use after a clear.
    manifest::ManifestStore& store(const std::string& udid) { return *manifests.open(udid); }

    TempDir root{"velmora-core"};
    manifest::ManifestStores manifests;
};

// The copies of `name` that were kept aside as unreadable, in `folder`.
inline std::vector<std::filesystem::path> unreadable_copies(const std::filesystem::path& folder,
                                                            const std::string& name) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(name + ".unreadable-", 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace velmora::testing
