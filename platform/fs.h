#pragma once
// File-system facts that differ between operating systems. One implementation per
// OS (platform/linux/fs_linux.cpp). All functions are safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::platform {

// The user's home folder (the parent of the default destination).
std::filesystem::path home_dir();

// The per-user data place: LOCALAPPDATA when set, else the OS default
// ($XDG_DATA_HOME, else ~/.local/share on Linux).
std::filesystem::path data_base_dir();

// The volume root of a path, followed by the separator: on Linux the mount point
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

// Writes `data` to `target` atomically: a temporary sibling `tmp`, flushed to disk,
// then one rename. Whatever stands at `tmp` is removed first and the temporary file is
// created anew, never through a link. Throws std::filesystem::filesystem_error on
// failure, removing the temporary file and leaving `target` as it was.
void write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       const std::string& data);

// Makes `file` hold its first `keep` bytes followed by `data`; whatever stood beyond
// `keep` (a record torn by a crash) is cut off. With `keep` 0 the file is made anew:
// whatever stands at the name is removed first. Never follows a link. Not flushed to
// the disk (flush_to_disk the file, and its folder when made anew). Throws
// std::filesystem::filesystem_error carrying the OS error number (ENOSPC, EDQUOT...);
// the file then holds its first `keep` bytes and perhaps part of `data`, and a file
// shorter than `keep` is refused with ESTALE.
void write_after(const std::filesystem::path& file, std::uint64_t keep, const std::string& data);

// A new, empty folder in the system's temporary directory whose name begins with
// `prefix` (the rest chosen by the system), readable by its owner only. Throws
// std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path make_temp_dir(const std::string& prefix);

// Flushes a file, or a folder's entries, to the disk (fsync). Throws
// std::filesystem::filesystem_error when that fails.
void flush_to_disk(const std::filesystem::path& path);

// The identity of the volume holding `path` or its nearest existing parent (on
// Linux the device number, as "dev:MAJOR:MINOR"); "" when nothing of it can be
// reached. Unlike volume_of it tells a drive from the folder left behind at its
// mount point once it is unmounted.
std::string volume_identity(const std::filesystem::path& path);

// A file made anew for writing: creation fails when anything (a file, a folder, a
// link) already stands at the path, and links are never followed. Writes go
// straight to the OS; close() reports a failed final write. Closed quietly by the
// destructor on other paths out. Failures are std::filesystem::filesystem_error
// carrying the OS error number (EEXIST when the name is taken).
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
    int fd_ = -1;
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

}  // namespace velmora::platform
