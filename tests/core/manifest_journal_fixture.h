#pragma once
// The manifest journal tests' fixture: a store read afresh as a new process reads it.
#include <string>
#include <vector>

#include "tests/core/core_fixture.h"
#include "velmora/manifest.h"

namespace velmora::testing {

inline std::vector<std::string> keys(const manifest::ManifestStore& m) {
    std::vector<std::string> out;
    m.for_each([&](const std::string& k, const manifest::ManifestEntry&) { out.push_back(k); });
    return out;
}

inline std::string path_of(int i) { return "/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG"; }

class ManifestJournal : public CoreTest {
protected:
    // A process starting afresh: only the files are left.
    manifest::ManifestStore& reload(const std::string& udid) {
        manifests.clear();
        return store(udid);
    }
};

}  // namespace velmora::testing
