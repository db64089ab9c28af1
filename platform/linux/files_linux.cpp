// Linux: reads below a folder with O_NOFOLLOW at every step, writes through
// O_EXCL temporary files and rename(2).
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <random>
#include <system_error>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace velmora::platform {

namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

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

bool is_plain(const std::string& component) { return !component.empty() && component != "." && component != ".."; }

// The open folder `root`/`relative` with no link below root; creates missing
// folders when `create` is set. root_fd: root already open, or -1.
Fd open_folders(const fs::path& root, const fs::path& relative, bool create, int root_fd = -1) {
    Fd dir(root_fd >= 0 ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0) : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw_errno("cannot open folder", root, errno);
    if (relative.empty()) return dir;
    fs::path reached = root;
    for (const auto& part : relative) {
        std::string name = part.string();
        if (name.empty()) continue;  // a trailing separator
        reached /= part;
        if (!is_plain(name)) throw_errno("not a plain name", reached, EINVAL);
        if (create && ::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            throw_errno("cannot create folder", reached, errno);
        int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) throw_errno("cannot open folder", reached, errno);
        dir.reset(next);
    }
    return dir;
}

// A short name no one else picks: the temporary file sits beside the user's files.
std::string temp_name() {
    thread_local std::mt19937_64 gen = [] {
        std::random_device rd;
        return std::mt19937_64((std::uint64_t(rd()) << 32) ^ rd());
    }();
    char name[40];
    std::snprintf(name, sizeof name, ".velmora-%012llx.tmp",
                  static_cast<unsigned long long>(gen() & 0xFFFFFFFFFFFFull));
    return name;
}

}  // namespace

Folder::Folder(const fs::path& path) : path_(path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open folder", path, errno);
    handle_ = fd;
}

Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

Folder::~Folder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

namespace {

InFile open_file_below(const fs::path& root, int root_fd, const fs::path& relative) {
    fs::path folder = relative.parent_path();
    std::string name = relative.filename().string();
    fs::path path = root / relative;
    if (!is_plain(name)) throw_errno("not a plain name", path, EINVAL);
    // One folder down (the usual stored file) needs no copy of the root's handle.
    Fd dir;
    int at = root_fd;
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
    if (fd.get() < 0) throw_errno("cannot open", path, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) throw_errno("not a regular file", path, EINVAL);
    return InFile::adopt(fd.release(), static_cast<std::uint64_t>(st.st_size), std::move(path));
}

}  // namespace

InFile InFile::open_below(const Folder& root, const fs::path& relative) {
    return open_file_below(root.path(), static_cast<int>(root.handle_), relative);
}

InFile InFile::open_below(const fs::path& root, const fs::path& relative) {
    return open_file_below(root, -1, relative);
}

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

std::string InFile::read_all() {
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    while (true) {
        std::string piece = read_some(out.size() < size_ ? static_cast<std::size_t>(size_ - out.size()) : 1 << 16);
        if (piece.empty()) return out;
        out += piece;
    }
}

StagedFile::StagedFile(fs::path target) : target_(std::move(target)) {
    fs::path folder = target_.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = folder / temp_name();
        int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            handle_ = fd;
            return;
        }
        if (errno != EEXIST) throw_errno("cannot create", target_, errno);
    }
    throw_errno("cannot create", target_, EEXIST);
}

StagedFile::~StagedFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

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
        ssize_t n = ::write(static_cast<int>(handle_), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void StagedFile::copy_from(InFile& source) {
    if (handle_ < 0) throw_errno("cannot write", target_, EBADF);
    int in = static_cast<int>(source.handle_), out = static_cast<int>(handle_);
    while (true) {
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

void StagedFile::commit() {
    if (handle_ < 0) throw_errno("cannot write", target_, EBADF);
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    // Some file systems (FUSE, network) report a failed write only here.
    if (::close(fd) != 0) fail("cannot write", errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot replace", errno);
    temp_.clear();
}

fs::path make_folders_below(const fs::path& root, const fs::path& relative) {
    open_folders(root, relative, true);
    return root / relative;
}

EntryKind entry_kind(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::none : EntryKind::other;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    return EntryKind::other;
}

}  // namespace velmora::platform
