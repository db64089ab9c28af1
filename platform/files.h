#pragma once
// Files and folders as the operating system keeps them: where the user's and the
// program's folders are, volumes and their free space, and every way this program
// reads and writes a file. One implementation per OS (platform/linux/files_linux.cpp,
// platform/windows/files_windows.cpp).
//
// The ways of writing, each for its own need; none writes through a link and none
// leaves a half-written file under a final name:
//   StagedFile         a file replaced whole by one rename (pages, settings,
//                      manifests; write_file_atomic for a string in one call);
//   NewFile            a file made anew under a name that must not exist yet (a
//                      photo's part file, renamed later with rename_no_replace);
//   write_after        a journal: the bytes after a known good length.
// Reads below a folder that outside data fills (a device backup, an export folder)
// never follow a link below that folder (Folder, InFile).
//
// Threading: the functions are safe from any thread; an object is used by one
// thread at a time, separate objects are independent. Failures are
// std::filesystem::filesystem_error carrying the OS error number.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// ---- Folders, volumes, names ----
// The user's home folder (the parent of the default destination): $HOME on Linux,
// %USERPROFILE% on Windows, else what the system records for the user.
std::filesystem::path home_dir();

// The per-user data place: LOCALAPPDATA when set, else the OS default
// ($XDG_DATA_HOME, else ~/.local/share on Linux; the Local AppData known folder on
// Windows).
std::filesystem::path data_base_dir();

// The volume root of a path, followed by the separator: on Windows its drive root
// ("D:\\") or the folder its volume is mounted on; on Linux the mount point
// of the filesystem holding the path (or its nearest existing parent) plus "/".
std::string volume_of(const std::filesystem::path& path);

// True while `volume` (as volume_of returned it) is attached: on Linux while the
// path is still a mount point, not merely a folder left behind.
bool volume_attached(const std::string& volume);

// Free bytes of the volume holding `path`. Throws std::filesystem::filesystem_error
// when it cannot be measured (missing folder, drive gone, no access).
std::uint64_t free_bytes(const std::filesystem::path& path);

// The contents of `file` when it is a regular file (after links) that can be read
// whole. nullopt otherwise, with `missing` telling a file that does not exist from
// one that is something else (a folder, a FIFO, a device) or cannot be read. Never
// blocks on a FIFO.
std::optional<std::string> read_regular_file(const std::filesystem::path& file, bool& missing);

// Makes `file` hold its first `keep` bytes followed by `data`; whatever stood beyond
// `keep` (a record torn by a crash) is cut off. With `keep` 0 the file is made anew:
// whatever stands at the name is removed first. Never follows a link. Not flushed to
// the disk (flush_to_disk the file, and its folder when made anew). Throws
// std::filesystem::filesystem_error carrying the OS error number (ENOSPC, EDQUOT...);
// the file then holds its first `keep` bytes and perhaps part of `data`, and a file
// shorter than `keep` is refused with ESTALE (ERROR_FILE_INVALID on Windows).
void write_after(const std::filesystem::path& file, std::uint64_t keep, const std::string& data);

// A new, empty folder in the system's temporary directory whose name begins with
// `prefix` (the rest chosen by the system), readable by its owner only. Throws
// std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path make_temp_dir(const std::string& prefix);

// Flushes a file, or a folder's entries, to the disk (fsync). Throws
// std::filesystem::filesystem_error when that fails.
void flush_to_disk(const std::filesystem::path& path);

// The identity of the volume holding `path` or its nearest existing parent (on
// Linux the device number, as "dev:MAJOR:MINOR"; on Windows the volume serial
// number, as "vol:XXXXXXXX"); "" when nothing of it can be
// reached. Unlike volume_of it tells a drive from the folder left behind at its
// mount point once it is unmounted.
std::string volume_identity(const std::filesystem::path& path);

// A file made anew for writing: creation fails when anything (a file, a folder, a
// link) already stands at the path, and links are never followed. Writes go
// straight to the OS; close() reports a failed final write. Closed quietly by the
// destructor on other paths out. Failures are std::filesystem::filesystem_error
// carrying the OS error number (EEXIST when the name is taken; on Windows the
// system error code, which compares equal to std::errc::file_exists).
class NewFile {
public:
    explicit NewFile(const std::filesystem::path& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void write(const char* data, std::size_t size);
    void close();

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE
};

// Sets the access and the modification time of the file at `path` to `seconds` since
// the Unix epoch (fractions kept to the nanosecond), never following a link. Returns
// false when the file system refused.
bool set_file_times(const std::filesystem::path& path, double seconds);

// Renames `from` to `to` only when nothing stands at `to` (EEXIST otherwise); never
// replaces a file. Throws std::filesystem::filesystem_error.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// True for a letter or digit of any script (Unicode classes L and N as the OS
// classifies them); used to build file names from outside text.
bool is_letter_or_digit(char32_t code_point);

// The simple Unicode lower-case mapping of a character (as .NET's invariant culture
// and the phone's library compare names); other characters unchanged.
char32_t lower_case(char32_t code_point);

// ---- Reading below a folder, writing files ----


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

// How far commit() goes: `ordinary` leaves flushing to the OS (export pages);
// `flushed` puts the file's bytes and then the rename itself on the disk before
// returning (settings, manifests: files whose loss a crash must not cause).
enum class Durability { ordinary, flushed };

// A file written under a temporary name beside its target and moved over the
// target by one rename on commit(). The temporary file is created new (never
// through a link) with ordinary permissions (rw-r--r-- less the umask); the rename
// replaces whatever entry bears the target's name, a link included, without writing
// through it. Dropped without commit() or on a failure, the temporary file is
// deleted, and the target stays as it was.
class StagedFile {
public:
    // Under a fresh name no one else picks.
    explicit StagedFile(std::filesystem::path target, Durability durability = Durability::ordinary);
    // Under the fixed name `temp`: whatever stands there (a leftover of a crash, or
    // something planted) is removed first.
    StagedFile(std::filesystem::path target, std::filesystem::path temp, Durability durability);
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
    Durability durability_;
    std::intptr_t handle_ = -1;
};

// Writes `data` to `target` whole or not at all, through StagedFile under the fixed
// temporary name `tmp`, flushed to the disk. Throws std::filesystem::filesystem_error
// on failure, leaving `target` as it was.
void write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       const std::string& data);

// Creates the folders of `relative` below `root` (root must exist), refusing any
// component that is a link or not a folder. Returns root/relative.
std::filesystem::path make_folders_below(const std::filesystem::path& root, const std::filesystem::path& relative);

// What, if anything, bears the name of `path` (a link is "other", never followed).
enum class EntryKind { none, file, folder, other };
EntryKind entry_kind(const std::filesystem::path& path);

namespace detail {
// A fresh hidden name for a file being staged (".velmora-<48 random bits>.tmp"),
// for the systems' own StagedFile code. Safe from any thread.
std::filesystem::path staging_name();
}  // namespace detail

}  // namespace velmora::platform
