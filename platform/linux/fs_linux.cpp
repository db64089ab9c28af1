// Linux file-system facts: the home and data folders, mount points as volumes,
// free space and atomic file replacement.
#include <optional>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/fs.h"

namespace fs = std::filesystem;

namespace velmora::platform {

namespace {

// An unset variable and an empty one both come back as an empty string, so callers need a single
// empty() test.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The error number is passed in rather than read here, so a caller can save errno before cleanup
// calls that may change it.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The parent of a path as the kernel sees it ("/" is its own parent).
bool stat_parent(const std::string& path, struct stat& out) {
    // The kernel resolves "/..", so for a link to a folder this reaches the parent of the link's
    // target, which trimming the text would not.
    return ::stat((path + "/..").c_str(), &out) == 0;
}

// A mount point differs in device from its parent; the root is its own parent.
bool is_mount_point(const std::string& path, const struct stat& self) {
    struct stat parent{};
    if (!stat_parent(path, parent)) return false;
    // On "/" both stats describe the same inode, so the second test is what makes the root count
    // as a mount point.
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace

// HOME wins when it is set and not empty; next comes the user's password record, and "/" is the
// last resort, so the result is never empty.
fs::path home_dir() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    // getpwuid_r with a local buffer: getpwuid's static record is not thread-safe.
    struct passwd record{};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no record, leaving `found` null, so both must be
    // tested. The strings live in `buffer`, and the path copies them before it goes away.
    if (::getpwuid_r(::getuid(), &record, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    return fs::path("/");
}

fs::path data_base_dir() {
    std::string local = env("LOCALAPPDATA");
    if (!local.empty()) return local;
    std::string xdg = env("XDG_DATA_HOME");
    // The XDG rules ignore a relative value.
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    return home_dir() / ".local" / "share";
}

// The nearest existing folder at or above `path` (a copy or folder not made yet lies
// on its parent's volume), with its stat; nullopt when not even the root answers.
static std::optional<fs::path> nearest_existing(const fs::path& path, struct stat& st) {
    std::error_code ec;
    fs::path current = fs::absolute(path, ec);
    if (ec) current = path;
    // Folding ".." away first matters because the loop climbs by dropping the last name: the
    // textual parent of "/a/b/.." would be "/a/b", which is deeper, not higher.
    current = current.lexically_normal();
    while (::stat(current.c_str(), &st) != 0) {
        // "/" has no relative part left and is its own parent_path, so without this test a failing
        // root would loop forever.
        if (!current.has_relative_path()) return std::nullopt;
        current = current.parent_path();
    }
    return current;
}

// Gives the mount point that holds `path`, with a trailing slash, and falls back to "/" when a
// stat fails. For /mnt/usb/photos/a.jpg with a disk mounted at /mnt/usb, the walk goes from the
// file to photos, then to /mnt/usb, where the device differs from /mnt, and returns "/mnt/usb/".
std::string volume_of(const fs::path& path) {
    std::error_code ec;
    struct stat st{};
    auto existing = nearest_existing(path, st);
    if (!existing) return "/";
    fs::path current = *existing;
    // Resolve links so the walk below follows the real tree.
    fs::path real = fs::canonical(current, ec);
    if (!ec) current = real;
    if (::stat(current.c_str(), &st) != 0) return "/";
    // The mount test looks up "/.." below the path, which fails on a plain file, so the walk has
    // to start from its folder.
    if (!S_ISDIR(st.st_mode)) {
        current = current.parent_path();
        if (::stat(current.c_str(), &st) != 0) return "/";
    }
    // On each round `st` must describe `current`, since is_mount_point compares it with the
    // parent; that is why every step up stats again.
    while (current.has_relative_path()) {
        if (is_mount_point(current.string(), st)) break;
        current = current.parent_path();
        if (::stat(current.c_str(), &st) != 0) return "/";
    }
    std::string text = current.string();
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

// Takes the form volume_of returns, trailing slash included. After an unmount the empty folder
// often remains, but it then shares its parent's device, so existence alone is not enough.
bool volume_attached(const std::string& volume) {
    if (volume.empty()) return false;
    std::string path = volume;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return true;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return is_mount_point(path, st);
}

std::uint64_t free_bytes(const fs::path& path) {
    struct statvfs info{};
    if (::statvfs(path.c_str(), &info) != 0) throw_errno("cannot measure free space", path, errno);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // before multiplying: 2,000,000 blocks of 4096 bytes make 8,192,000,000, more than 32 bits
    // hold.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// Returns nullopt on every failure; `missing` tells a file that does not exist from one that is
// there but cannot be read or is not regular.
std::optional<std::string> read_regular_file(const fs::path& file, bool& missing) {
    missing = false;
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here, before fstat
    // can turn it down. Checking the open descriptor also ensures that the file tested is the file
    // read.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    // The size is just a hint to save reallocations; the loop reads until end of file, so a file
    // that grows or shrinks meanwhile is still handled.
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Readers of `target` see either the old content or the new, never a part. `tmp` must be on the
// same file system as `target`, because rename cannot cross from one to another.
void write_file_atomic(const fs::path& target, const fs::path& tmp, const std::string& data) {
    // A leftover (or planted) entry at the temporary name goes; the new file is ours alone.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove temporary file", tmp, errno);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("cannot create temporary file", tmp, errno);
    auto fail = [&](const char* what, const fs::path& path) {
        // errno is saved first, since close and unlink may overwrite it. The lambda always throws,
        // so code after a call to it does not run.
        int error = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw_errno(what, path, error);
    };
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write temporary file", tmp);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename does; otherwise a crash could leave the
    // target's name on a file with missing content.
    if (::fsync(fd) != 0) fail("cannot flush temporary file", tmp);
    int closed = ::close(fd);
    // Cleared before the result is checked, so that `fail` does not close the same number twice.
    fd = -1;
    if (closed != 0) fail("cannot close temporary file", tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace file", target);
    // Make the rename itself durable; the file is already whole either way.
    fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Failures from here on are not reported, because the target has already been replaced.
    int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Keeps the first `keep` bytes and puts `data` after them, dropping what followed. With keep 100,
// a file of 160 bytes and 20 bytes of data, the file is cut to 100 and ends at 120. With keep 0
// the old entry is removed and a new file made.
void write_after(const fs::path& file, std::uint64_t keep, const std::string& data) {
    int fd = -1;
    if (keep == 0) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove file", file, errno);
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } else {
        // No O_CREAT: when bytes are to be kept, a file that does not exist is an error.
        fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) throw_errno("cannot open file", file, errno);
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        throw_errno(what, file, error);
    };
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail("cannot read the size of", errno);
    if (!S_ISREG(st.st_mode)) fail("not a regular file", EINVAL);
    // The file lost bytes it held: whatever did that, appending would be wrong.
    if (static_cast<std::uint64_t>(st.st_size) < keep) fail("file shorter than expected", ESTALE);
    if (static_cast<std::uint64_t>(st.st_size) > keep && ::ftruncate(fd, static_cast<off_t>(keep)) != 0)
        fail("cannot cut file", errno);
    const char* p = data.data();
    std::size_t left = data.size();
    off_t at = static_cast<off_t>(keep);
    while (left > 0) {
        ssize_t n = ::pwrite(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno and would repeat endlessly, so it is reported as
        // EIO.
        if (n <= 0) fail("cannot write file", n < 0 ? errno : EIO);
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    // Linux has released the descriptor even when close reports EINTR, so it is neither retried
    // nor treated as a failure. `fail` is not used here because it would close again.
    if (::close(fd) != 0 && errno != EINTR) throw_errno("cannot close file", file, errno);
}

// Builds the identity from the device number of the nearest existing folder, so the path itself
// need not exist: major 8, minor 1 gives "dev:8:1". Empty when nothing on the way up answers.
std::string volume_identity(const fs::path& path) {
    struct stat st{};
    if (!nearest_existing(path, st)) return "";
    return "dev:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

NewFile::NewFile(const fs::path& path) : path_(path) {
    // O_EXCL makes this fail if the name is taken, even by a dangling link, so an existing file is
    // not overwritten.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_errno("cannot create file", path, errno);
}

NewFile::~NewFile() {
    // Errors are dropped here, as a destructor must not throw; a caller who needs to hear of them
    // calls close() first. The file stays on disk.
    if (fd_ >= 0) ::close(fd_);
}

void NewFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write file", path_, errno);
        }
        if (n == 0) throw_errno("cannot write file", path_, EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void NewFile::close() {
    int fd = fd_;
    // Cleared before closing, so a second close() does nothing and the destructor leaves the
    // number alone even when this throws.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno("cannot close file", path_, errno);
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // EINVAL and ENOSYS mean the flag or the call is unsupported; other errors, such as EEXIST for
    // a taken name, are final.
    if (errno != EINVAL && errno != ENOSYS) throw_errno("cannot rename file", to, errno);
    // A file system without the no-replace flag: test, then rename.
    struct stat st{};
    // lstat rather than stat, so a link whose target is gone still counts as a taken name.
    if (::lstat(to.c_str(), &st) == 0) throw_errno("cannot rename file", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("cannot rename file", to, errno);
}

bool set_file_times(const fs::path& path, double seconds) {
    // floor keeps the nanoseconds from going negative for times before 1970: -1.25 becomes -2
    // seconds plus 750,000,000 ns.
    double whole = std::floor(seconds);
    struct timespec at{};
    at.tv_sec = static_cast<time_t>(whole);
    at.tv_nsec = static_cast<long>(std::llround((seconds - whole) * 1e9));
    // Rounding can reach a full second, which utimensat rejects: 0.9999999999 rounds to
    // 1,000,000,000 ns and is carried to 1 second, 0 ns.
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    const struct timespec times[2] = {at, at};
    // Access and modification time get the same value, and a link is stamped itself rather than
    // its target.
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// glibc's built-in UTF-8 locale carries the Unicode classes, whatever the process locale.
locale_t utf8_locale() {
    // Made once, on first use, and kept for the life of the process. If neither spelling exists
    // the null is kept too, and the callers below then handle ASCII alone.
    static locale_t utf8 = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    }();
    return utf8;
}

}  // namespace

bool is_letter_or_digit(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    locale_t utf8 = utf8_locale();
    if (!utf8 || cp > 0x10FFFF) return false;
    return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Maps one code point to one. ASCII needs no locale: 'Q' is 81 - 65 + 97 = 113, 'q'. A value
// beyond Unicode's range comes back unchanged.
char32_t lower_case(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    locale_t utf8 = utf8_locale();
    if (!utf8 || cp > 0x10FFFF) return cp;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
}

fs::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the X's inside the string itself, so `pattern` must be writable and
    // afterwards holds the real name. The folder is open to its owner alone.
    if (!::mkdtemp(pattern.data())) throw_errno("cannot make a temporary folder", pattern, errno);
    return pattern;
}

void flush_to_disk(const fs::path& path) {
    // fsync accepts a read-only descriptor on Linux, which lets this flush a folder as well as a
    // file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open to flush", path, errno);
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        throw_errno("cannot flush to disk", path, error);
    }
    ::close(fd);
}

}  // namespace velmora::platform
