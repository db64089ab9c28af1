// Linux: the home and data folders, mount points as volumes, free space; reads
// below a folder with O_NOFOLLOW at every step, writes through O_EXCL temporary
// files and rename(2).
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <system_error>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace velmora::platform {

namespace {

// The error number is a parameter so that a caller can save errno before a clean-up call such as
// close overwrites it.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Sole owner of a descriptor; -1 means it holds none. Moving empties the source, so no descriptor
// is closed twice, and even a self-move keeps it, because release runs before reset.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Refuses the names that would stay in or climb out of a folder; callers pass single components.
bool is_plain(const std::string& component) { return !component.empty() && component != "." && component != ".."; }

// The open folder `root`/`relative` with no link below root; creates missing
// folders when `create` is set. root_fd: root already open, or -1.
Fd open_folders(const fs::path& root, const fs::path& relative, bool create, int root_fd = -1) {
    // A root already open is duplicated, because the result closes its descriptor and the caller's
    // must stay open. Links in the path of root itself are followed; only the parts below it are
    // held to O_NOFOLLOW.
    Fd dir(root_fd >= 0 ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0) : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw_errno("cannot open folder", root, errno);
    if (relative.empty()) return dir;
    fs::path reached = root;
    for (const auto& part : relative) {
        std::string name = part.string();
        if (name.empty()) continue;  // a trailing separator
        reached /= part;
        if (!is_plain(name)) throw_errno("not a plain name", reached, EINVAL);
        // EEXIST is no failure: the folder may have been there or just been made by someone else.
        // The openat below decides whether the entry really is a folder.
        if (create && ::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            throw_errno("cannot create folder", reached, errno);
        // Each step starts from the folder just opened, not from a path, so renaming or replacing
        // a parent meanwhile cannot lead the walk elsewhere.
        int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) throw_errno("cannot open folder", reached, errno);
        // Closes the parent only now, after the child was opened through it.
        dir.reset(next);
    }
    return dir;
}

// A short name no one else picks: the temporary file sits beside the user's files.
}  // namespace

// Keeps the folder open for the object's life, so files below it can be opened relative to the
// handle even if the path is later renamed.
Folder::Folder(const fs::path& path) : path_(path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open folder", path, errno);
    handle_ = fd;
}

// The source gets -1 so that its destructor leaves the handed-over descriptor open.
Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

Folder::~Folder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

namespace {

// Opens the parent folder link-free, then the file relative to it, and checks the opened file
// itself. With root_fd at -1 the root is opened by path first; otherwise root_fd is borrowed and
// stays open.
InFile open_file_below(const fs::path& root, int root_fd, const fs::path& relative) {
    fs::path folder = relative.parent_path();
    std::string name = relative.filename().string();
    fs::path path = root / relative;
    if (!is_plain(name)) throw_errno("not a plain name", path, EINVAL);
    // One folder down (the usual stored file) needs no copy of the root's handle.
    Fd dir;
    int at = root_fd;
    // With an open root, "a.jpg" is opened straight from root_fd, "ab/a.jpg" takes the single
    // openat below, and "ab/cd/a.jpg" walks through open_folders.
    if (root_fd < 0 || !folder.empty()) {
        auto first = folder.begin();
        if (root_fd >= 0 && std::next(first) == folder.end() && is_plain(first->string())) {
            dir.reset(::openat(root_fd, first->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir.get() < 0) throw_errno("cannot open folder", root / folder, errno);
        } else {
            dir = open_folders(root, folder, false, root_fd);
        }
        at = dir.get();
    }
    // O_NONBLOCK keeps a FIFO from stalling the open; it changes nothing for the
    // regular files that alone pass the test below.
    Fd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // A link in the last place ends here too: O_NOFOLLOW makes openat fail with ELOOP.
    if (fd.get() < 0) throw_errno("cannot open", path, errno);
    struct stat st{};
    // Asks the descriptor, not the path, so the file tested is the file later read.
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) throw_errno("not a regular file", path, EINVAL);
    // release passes ownership to the InFile; without it fd would close the descriptor on return.
    // The size is the one at opening and is not updated if the file grows.
    return InFile::adopt(fd.release(), static_cast<std::uint64_t>(st.st_size), std::move(path));
}

}  // namespace

InFile InFile::open_below(const Folder& root, const fs::path& relative) {
    return open_file_below(root.path(), static_cast<int>(root.handle_), relative);
}

InFile InFile::open_below(const fs::path& root, const fs::path& relative) {
    return open_file_below(root, -1, relative);
}

// Takes over the handle: the returned object closes it.
InFile InFile::adopt(std::intptr_t handle, std::uint64_t size, fs::path path) {
    InFile file;
    file.handle_ = handle;
    file.size_ = size;
    file.path_ = std::move(path);
    return file;
}

InFile::InFile(InFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

InFile& InFile::operator=(InFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then forget it.
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        size_ = other.size_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

InFile::~InFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Returns at most `max` bytes and may return fewer before the end. An empty result means the end
// of the file, so `max` must be above 0 for that to hold.
std::string InFile::read_some(std::size_t max) {
    std::string out(max, '\0');
    while (true) {
        ssize_t n = ::read(static_cast<int>(handle_), out.data(), max);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot read", path_, errno);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

// Creates the temporary file in the target's own folder, since rename cannot cross file systems.
// The target stays untouched until commit.
StagedFile::StagedFile(fs::path target, Durability durability)
    : target_(std::move(target)), durability_(durability) {
    fs::path folder = target_.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = folder / detail::staging_name();
        int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            handle_ = fd;
            return;
        }
        // Only a name already taken is worth another try; a full disk or missing rights would fail
        // the same way 100 times.
        if (errno != EEXIST) {
            temp_.clear();
            throw_errno("cannot create", target_, errno);
        }
    }
    temp_.clear();
    throw_errno("cannot create", target_, EEXIST);
}

// Here the caller chooses the temporary name. It must lie on the target's file system, or the
// rename in commit fails with EXDEV.
StagedFile::StagedFile(fs::path target, fs::path temp, Durability durability)
    : target_(std::move(target)), durability_(durability) {
    // A leftover (or planted) entry at the temporary name goes; the new file is ours alone.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove temporary file", temp, errno);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("cannot create temporary file", temp, errno);
    temp_ = std::move(temp);
    handle_ = fd;
}

// Without a successful commit the temporary file is removed. After one, temp_ is empty and nothing
// is deleted.
StagedFile::~StagedFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Gives the staged file up for good: the temporary file goes, and later calls to write, copy_from
// or commit throw EBADF because the handle is -1. `error` arrives by value, so close and unlink
// cannot change it.
void StagedFile::fail(const char* what, int error) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
    ::unlink(temp_.c_str());
    temp_.clear();
    throw_errno(what, target_, error);
}

void StagedFile::write(std::string_view data) {
    if (handle_ < 0) throw_errno("cannot write", target_, EBADF);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // write may take only part of the data; the loop goes on with the rest, so a large piece
        // or a signal cannot shorten the file.
        ssize_t n = ::write(static_cast<int>(handle_), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Copies from the source's current position to its end, inside the kernel where possible. Bytes
// already read from `source` are not copied.
void StagedFile::copy_from(InFile& source) {
    if (handle_ < 0) throw_errno("cannot write", target_, EBADF);
    int in = static_cast<int>(source.handle_), out = static_cast<int>(handle_);
    while (true) {
        // The null offset makes sendfile advance the source's own position. Should it stop working
        // midway, the plain reads below continue exactly there. One call moves at most 1 GiB, so
        // larger files take several rounds.
        ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) break;  // a file system without it: plain reads below
        fail("cannot copy", errno);
    }
    while (true) {
        std::string piece = source.read_some(1 << 20);
        if (piece.empty()) return;
        write(piece);
    }
}

// The order matters: flush the contents, close, rename over the target, then flush the folder.
// Readers of the target's name see the old file or the complete new one, never a half-written one.
void StagedFile::commit() {
    if (handle_ < 0) throw_errno("cannot write", target_, EBADF);
    int fd = static_cast<int>(handle_);
    // Cleared before the close calls below, so that neither fail nor the destructor closes the
    // same number again, which might by then belong to another file.
    handle_ = -1;
    // Must come before the rename; otherwise a power cut could leave the target's name on a file
    // whose contents never reached the disk.
    if (durability_ == Durability::flushed && ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        fail("cannot flush", error);
    }
    // Some file systems (FUSE, network) report a failed write only here.
    if (::close(fd) != 0) fail("cannot write", errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot replace", errno);
    // The temporary name no longer exists; forgetting it keeps the destructor from deleting a
    // later file of that name.
    temp_.clear();
    if (durability_ == Durability::flushed) {
        // The rename itself made durable; the file is already whole either way.
        fs::path parent = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
        // Failures are ignored here, because the target has already been replaced and there is
        // nothing left to undo.
        if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
}

// The root must exist already; only folders below it are created. The descriptor is closed at
// once, so the caller gets a plain path.
fs::path make_folders_below(const fs::path& root, const fs::path& relative) {
    open_folders(root, relative, true);
    return root / relative;
}

EntryKind entry_kind(const fs::path& path) {
    struct stat st{};
    // lstat looks at the entry itself, so a link is other, even when it points to a file. Errors
    // besides ENOENT also give other: something may be there that cannot be examined.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::none : EntryKind::other;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    return EntryKind::other;
}

namespace {

// Unset and empty look the same to the callers, which treat both as not given.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The parent of a path as the kernel sees it ("/" is its own parent).
bool stat_parent(const std::string& path, struct stat& out) {
    return ::stat((path + "/..").c_str(), &out) == 0;
}

// A mount point differs in device from its parent; the root is its own parent.
bool is_mount_point(const std::string& path, const struct stat& self) {
    struct stat parent{};
    if (!stat_parent(path, parent)) return false;
    // Equal inode numbers on the same device mean that path and parent are one folder, which is
    // the case for the root.
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace

fs::path home_dir() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    // getpwuid_r with a local buffer: getpwuid's static record is not thread-safe.
    struct passwd record{};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A return of 0 alone is not enough: a user without an account record gives 0 with `found`
    // null.
    if (::getpwuid_r(::getuid(), &record, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    return fs::path("/");
}

fs::path data_base_dir() {
    // Taken as it stands when set, ahead of the XDG folder.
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
    // Removes "." and ".." first, so that each parent_path below really goes one level up.
    current = current.lexically_normal();
    // For "/mnt/disk/new/a.jpg" with only "/mnt/disk" present, two steps up end the loop, and `st`
    // then describes "/mnt/disk". Any stat failure moves up, not just a missing entry.
    while (::stat(current.c_str(), &st) != 0) {
        if (!current.has_relative_path()) return std::nullopt;
        current = current.parent_path();
    }
    return current;
}

// Returns the mount point holding `path`, with a closing slash: a file under a stick mounted at
// "/media/stick" gives "/media/stick/". Whatever cannot be settled falls back to "/".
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
    // The walk compares folders with their parents, so a file is first replaced by its folder.
    if (!S_ISDIR(st.st_mode)) {
        current = current.parent_path();
        if (::stat(current.c_str(), &st) != 0) return "/";
    }
    while (current.has_relative_path()) {
        if (is_mount_point(current.string(), st)) break;
        current = current.parent_path();
        // `st` must always describe `current`, because is_mount_point compares it with the
        // parent's.
        if (::stat(current.c_str(), &st) != 0) return "/";
    }
    std::string text = current.string();
    // The root already ends in a slash and must not become "//".
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

// Takes volume_of's form. After an unmount the empty folder often remains, but it then has its
// parent's device, so its mere existence does not count as attached.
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
    // f_bavail leaves out the blocks reserved for the super user, and f_frsize is its unit: 1000
    // blocks of 4096 bytes give 4096000. Both are widened before multiplying, so the product is
    // not cut to a narrower type.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// `missing` is true only for a file that does not exist. An unreadable one also gives nullopt but
// leaves it false, so callers can avoid taking a failed read for a fresh start.
std::optional<std::string> read_regular_file(const fs::path& file, bool& missing) {
    missing = false;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the fstat below then
    // rejects it.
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
    // Only a hint that saves reallocations: the loop reads until read returns 0, even if the file
    // has grown or shrunk.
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

// Keeps the first `keep` bytes and puts `data` in place of the rest. With 130 bytes, keep 100 and
// 20 new bytes, the file is cut to 100, written at offsets 100 to 119 and ends at 120 bytes.
void write_after(const fs::path& file, std::uint64_t keep, const std::string& data) {
    int fd = -1;
    // Nothing is kept, so the old entry is removed and a new file made; O_EXCL fails if another
    // appears in between.
    if (keep == 0) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove file", file, errno);
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } else {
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
    // The old tail goes before the new data is written, since shorter data would otherwise leave
    // old bytes behind it.
    if (static_cast<std::uint64_t>(st.st_size) > keep && ::ftruncate(fd, static_cast<off_t>(keep)) != 0)
        fail("cannot cut file", errno);
    const char* p = data.data();
    std::size_t left = data.size();
    off_t at = static_cast<off_t>(keep);
    while (left > 0) {
        // The file is opened at position 0, so the offset is given explicitly; a plain write would
        // overwrite the bytes to be kept.
        ssize_t n = ::pwrite(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write file", n < 0 ? errno : EIO);
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    // On Linux the descriptor is gone even when close reports EINTR, so it is neither retried nor
    // treated as a failure.
    if (::close(fd) != 0 && errno != EINTR) throw_errno("cannot close file", file, errno);
}

// Names the device by number, for example "dev:8:17" for major 8 and minor 17, so it does not
// depend on where the volume is mounted. Empty when nothing on the path answers.
std::string volume_identity(const fs::path& path) {
    struct stat st{};
    if (!nearest_existing(path, st)) return "";
    return "dev:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// Fails with EEXIST when anything, even a dangling link, has the name. Unlike StagedFile it writes
// under the final name, and its destructor leaves a partly written file in place.
NewFile::NewFile(const fs::path& path) : path_(path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("cannot create file", path, errno);
    handle_ = fd;
}

NewFile::~NewFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void NewFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write file", path_, errno);
        }
        // No progress without an error would otherwise loop forever, so it is reported as EIO.
        if (n == 0) throw_errno("cannot write file", path_, EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Call this before relying on the contents: it reports an error that shows up only at closing,
// which the destructor drops. A second call does nothing, as the handle is already -1.
void NewFile::close() {
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno("cannot close file", path_, errno);
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    // The kernel tests and renames in one step here, so an existing `to` gives EEXIST and is never
    // overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) throw_errno("cannot rename file", to, errno);
    // A file system without the no-replace flag: test, then rename.
    struct stat st{};
    // lstat succeeds for a dangling link too, so that also counts as an existing entry.
    if (::lstat(to.c_str(), &st) == 0) throw_errno("cannot rename file", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("cannot rename file", to, errno);
}

// `seconds` counts from the Unix epoch and becomes both access and modification time. Failure is
// only reported by the result, not thrown.
bool set_file_times(const fs::path& path, double seconds) {
    // floor rather than truncation keeps the nanoseconds from going negative: -1.25 becomes -2
    // seconds plus 750000000.
    double whole = std::floor(seconds);
    struct timespec at{};
    at.tv_sec = static_cast<time_t>(whole);
    at.tv_nsec = static_cast<long>(std::llround((seconds - whole) * 1e9));
    // Rounding can reach a full second: a fraction of 0.9999999999 gives 1000000000, which
    // utimensat would refuse, so it is carried over.
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    const struct timespec times[2] = {at, at};
    // Sets the times of a link itself, not of the file it points to.
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// glibc's built-in UTF-8 locale carries the Unicode classes, whatever the process locale.
locale_t utf8_locale() {
    // Created once, on first use, and kept until the process ends; C++ makes this safe when
    // several threads arrive together. Null when neither spelling of the name is available.
    static locale_t utf8 = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    }();
    return utf8;
}

}  // namespace

bool is_letter_or_digit(char32_t cp) {
    // ASCII is decided without the locale, so it works even where no UTF-8 locale can be loaded.
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    locale_t utf8 = utf8_locale();
    if (!utf8 || cp > 0x10FFFF) return false;
    return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Maps one code point to one: U+00C9 becomes U+00E9. Characters without a lower-case form, values
// above 0x10FFFF and, with no locale, everything beyond ASCII come back unchanged.
char32_t lower_case(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    locale_t utf8 = utf8_locale();
    if (!utf8 || cp > 0x10FFFF) return cp;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
}

// The folder is open to its owner only (mode 0700), and the caller has to remove it.
fs::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp writes the chosen letters over the six X characters in `pattern`, so the string must
    // be writable and afterwards holds the real name.
    if (!::mkdtemp(pattern.data())) throw_errno("cannot make a temporary folder", pattern, errno);
    return pattern;
}

// Opening for reading is enough for fsync and also lets `path` be a folder, whose entries are then
// flushed.
void flush_to_disk(const fs::path& path) {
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
