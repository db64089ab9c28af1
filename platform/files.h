#pragma once
// Files read from and written into folders that outside data fills: a device
// backup, an export folder. Reading never follows a link below the folder it
// starts from; writing never goes through a link and never leaves a half-written
// file under its final name. One implementation per OS
// (platform/linux/files_linux.cpp).
//
// Threading: an object is used by one thread at a time; separate objects are
// independent. Failures are std::filesystem::filesystem_error.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform {

// An open folder: the starting point of reads below it, opened once for many.
class Folder {
public:
    explicit Folder(const std::filesystem::path& path);  // links on the way to it are followed
    Folder(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();
    const std::filesystem::path& path() const { return path_; }

private:
    friend class InFile;
    std::intptr_t handle_ = -1;
    std::filesystem::path path_;
};

// A regular file opened for reading.
class InFile {
public:
    // The same below an open folder; safe from several threads on one folder.
    static InFile open_below(const Folder& root, const std::filesystem::path& relative);
    // Opens root/relative. No component of `relative` may be a link ("too many
    // symbolic links" otherwise) or leave root ("." and ".." are refused), and the
    // file must be a regular file; `root` itself may be reached through links.
    static InFile open_below(const std::filesystem::path& root, const std::filesystem::path& relative);

    InFile(InFile&& other) noexcept;
    InFile& operator=(InFile&& other) noexcept;
    ~InFile();

    std::uint64_t size() const { return size_; }
    std::string read_all();
    // Up to `max` bytes from the current position; empty at the end.
    std::string read_some(std::size_t max);
    const std::filesystem::path& path() const { return path_; }

    // Takes over an open handle (used by the implementation).
    static InFile adopt(std::intptr_t handle, std::uint64_t size, std::filesystem::path path);

private:
    friend class StagedFile;
    InFile() = default;
    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
    std::filesystem::path path_;
};

// A file written under a fresh temporary name beside its target and moved over the
// target by one rename on commit(). The temporary file is created new (never
// through a link) with ordinary permissions (rw-r--r-- less the umask); the rename
// replaces whatever entry bears the target's name, a link included, without writing
// through it. Dropped without commit(), the temporary file is deleted.
class StagedFile {
public:
    explicit StagedFile(std::filesystem::path target);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    void write(std::string_view data);
    // Appends the rest of `source`, copied by the OS where it can.
    void copy_from(InFile& source);
    void commit();

    const std::filesystem::path& target() const { return target_; }

private:
    void fail(const char* what, int error);
    std::filesystem::path target_, temp_;
    std::intptr_t handle_ = -1;
};

// Creates the folders of `relative` below `root` (root must exist), refusing any
// component that is a link or not a folder. Returns root/relative.
std::filesystem::path make_folders_below(const std::filesystem::path& root, const std::filesystem::path& relative);

// What, if anything, bears the name of `path` (a link is "other", never followed).
enum class EntryKind { none, file, folder, other };
EntryKind entry_kind(const std::filesystem::path& path);

}  // namespace velmora::platform
