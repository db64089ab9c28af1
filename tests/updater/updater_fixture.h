#pragma once
// One updater test: its own data folder, a local HTTPS update server, a throwaway
// signing key, and the updater pointed at both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"
#include "tests/updater/update_server.h"
#include "velmora/common.h"
#include "velmora/updater/updater.h"

namespace velmora::testing {

// The names in a folder (not below it), sorted; none when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_env("LOCALAPPDATA", (root / "data").string().c_str());
        common::resolve_paths();
        updater::UpdateConfig config;
        config.host = "localhost";
        config.public_key_hex = key.public_hex();
        config.manifest_url = server.url("/manifest");
        config.ca_file = server.ca_file().string();
        updater::set_config_for_tests(config);
    }

public:
    // A signed offer of `version` whose installer is /files/setup with `installer`.
    Json offer(const std::string& version, const std::string& installer = "installer bytes") {
        server.set_file("setup", installer);
        Json m = {{"version", version},
                  {"url", server.url("/files/setup")},
                  {"sha256", sha256_hex(installer)},
                  {"size", static_cast<std::int64_t>(installer.size())},
                  {"notes", "Faster copies."},
                  {"mandatory", false}};
        return key.signed_manifest(m);
    }

    static std::string sha256_hex(const std::string& bytes);

    TempDir root{"velmora-updater"};
    UpdateServer server{root.path()};
    SigningKey key;
};

}  // namespace velmora::testing
