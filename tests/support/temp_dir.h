#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes out of scope.
#include <filesystem>
#include <map>
#include <string>

#include "platform/utf8_path.h"

namespace velmora::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "velmora-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& child) const { return path_ / velmora::platform::utf8_path(child); }

private:
    std::filesystem::path path_;
};

// Writes `contents` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& contents);
std::string read_file(const std::filesystem::path& path);
// Every regular file below `dir` (links not followed): its path relative to `dir`,
// with '/' between names, and its contents. Empty when `dir` does not exist.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir);

}  // namespace velmora::testing
