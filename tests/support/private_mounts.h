#pragma once
// Real file systems for tests, mounted where only the test sees them: a child
// process enters a private mount namespace (root needed), mounts, runs the test's
// body and reports back. The mounts go with the child.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora::testing {

// Runs `body` in a child process inside a private mount namespace. The body
// returns its problems, one per line ("" when all is well), or a text starting
// with "SKIP: " when the machine cannot give it what it needs.
struct ChildOutcome {
    bool skipped = false;
    std::string problems;  // or the reason for the skip
};
ChildOutcome in_private_mounts(const std::function<std::string()>& body);

// A fresh file system mounted at `dir` for the life of the object, inside a
// private mount namespace. kind: "tmpfs", "vfat" (loop-mounted image, the kernel's
// driver) or "exfat" (loop device, the FUSE driver). error() says why not when
// mounting failed.
class ScratchMount {
public:
    ScratchMount(const std::string& kind, const std::filesystem::path& dir, std::uint64_t bytes);
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path dir_, image_;
    std::string loop_device_, error_;
    bool mounted_ = false;
};

}  // namespace velmora::testing
