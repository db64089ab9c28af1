/*
 * Runs a test's body in a forked child and carries the result back two ways: the text through a
 * pipe, the verdict in the exit code (0 for no problems, 77 for a skip, 1 for the rest).
 * ScratchMount is for use inside such a body: tmpfs is mounted by a direct system call, vfat and
 * exfat by running shell tools on an image file. A step that fails leaves its message in error_
 * and mounted_ false, and the destructor undoes the steps that were reached.
 */
#include "tests/support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

// Between single quotes the shell gives no character a meaning but the closing quote, so a quote
// in the path ends the string, adds an escaped quote and starts a new string: it's becomes
// 'it'\''s'.
std::string shell_quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its output (standard output and error) in `output`.
int run(const std::string& command, std::string& output) {
    output.clear();
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    int status = ::pclose(p);
    // A tool that is not installed gives the shell's 127, with the shell's message in output; -1
    // stands for a shell that did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ChildOutcome in_private_mounts(const std::function<std::string()>& body) {
    int fds[2];
    // Close-on-exec: a program the body starts (the simulator) must not hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {false, std::string("pipe: ") + std::strerror(errno)};
    // Empties the stdio buffers before the fork, or the child would inherit pending text and could
    // print it a second time.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string problems;
        // A new namespace keeps the propagation of the old one, so "/" is made private
        // recursively; without that, mounts below a shared tree would show up outside.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            problems = std::string("SKIP: no private mount namespace here: ") + std::strerror(errno);
        } else {
            try {
                problems = body();
            } catch (const std::exception& e) {
                problems = std::string("unexpected failure: ") + e.what();
            }
        }
        if (!problems.empty() && ::write(fds[1], problems.data(), problems.size()) < 0) {
        }
        ::_exit(problems.empty() ? 0 : problems.rfind("SKIP: ", 0) == 0 ? 77 : 1);
    }
    ::close(fds[1]);
    ChildOutcome outcome;
    char buf[4096];
    // Reads to the end before waiting for the child: text larger than the pipe's buffer would
    // block a child whose parent already sat in waitpid.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) outcome.problems.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) {
        outcome.problems += "child ended by signal " + std::to_string(WTERMSIG(status));
    } else if (WEXITSTATUS(status) == 77) {
        outcome.skipped = true;
        outcome.problems = outcome.problems.substr(6);
    } else if (WEXITSTATUS(status) != 0 && outcome.problems.empty()) {
        outcome.problems = "child failed with code " + std::to_string(WEXITSTATUS(status));
    }
    return outcome;
}

ScratchMount::ScratchMount(const std::string& kind, const fs::path& dir, std::uint64_t bytes) : dir_(dir) {
    fs::create_directories(dir_);
    std::string out;
    if (kind == "tmpfs") {
        std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) error_ = std::string("cannot mount tmpfs: ") + std::strerror(errno);
        return;
    }
    // Set before the file exists, so the destructor removes the image after a failure in a later
    // step too.
    image_ = dir_.string() + ".img";
    {
        std::FILE* f = std::fopen(image_.c_str(), "wb");
        if (!f || ::ftruncate(::fileno(f), static_cast<off_t>(bytes)) != 0) {
            error_ = "cannot make the image " + image_.string();
            if (f) std::fclose(f);
            return;
        }
        std::fclose(f);
    }
    if (kind == "vfat") {
        if (run("mkfs.vfat " + shell_quoted(image_), out) != 0) {
            error_ = "mkfs.vfat: " + out;
            return;
        }
        mounted_ = run("mount -t vfat -o loop,utf8=1 " + shell_quoted(image_) + " " + shell_quoted(dir_), out) == 0;
        if (!mounted_) error_ = "cannot mount vfat: " + out;
    } else if (kind == "exfat") {
        if (run("mkfs.exfat " + shell_quoted(image_), out) != 0) {
            error_ = "mkfs.exfat: " + out;
            return;
        }
        if (run("losetup -f --show " + shell_quoted(image_), out) != 0) {
            error_ = "no loop device: " + out;
            return;
        }
        // "/dev/loop0\n" becomes "/dev/loop0". The device was attached by hand, so the destructor
        // has to detach it as well as unmount.
        loop_device_ = out.substr(0, out.find('\n'));
        mounted_ = run("mount.exfat-fuse " + shell_quoted(loop_device_) + " " + shell_quoted(dir_), out) == 0;
        if (!mounted_) error_ = "cannot mount exfat: " + out;
    } else {
        error_ = "unknown file system kind " + kind;
    }
}

ScratchMount::~ScratchMount() {
    std::string out;
    // The order matters: the file system leaves the device, then the device leaves the image, then
    // the image is deleted.
    if (mounted_) run("umount " + shell_quoted(dir_), out);
    if (!loop_device_.empty()) run("losetup -d " + shell_quoted(loop_device_), out);
    std::error_code ec;
    if (!image_.empty()) fs::remove(image_, ec);
}

}  // namespace velmora::testing
