// Windows: the profile and local data folders, volumes by their mount path and
// serial number, free space; reads below a folder refuse reparse points (links and
// junctions) at every step, and writes go through CREATE_NEW temporary files and
// MoveFileExW. Every path reaches the API as UTF-16 with the \\?\ prefix, so long
// paths work and no name is rewritten. Failures carry the Windows error code
// (std::system_category, which compares equal to the matching std::errc).
#include <windows.h>
#include <shlobj.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/windows/text_windows.h"

namespace fs = std::filesystem;

namespace velmora::platform {

using windows::to_utf8;
using windows::to_wide;

namespace {

// A file shorter than the part that was known good; Windows' own word for a file
// changed behind an open handle.
constexpr DWORD kFileChangedBehind = ERROR_FILE_INVALID;
// A link or junction where none may be (ELOOP on Linux).
constexpr DWORD kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;

[[noreturn]] void throw_os(const std::string& what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

[[noreturn]] void throw_last(const std::string& what, const fs::path& path) { throw_os(what, path, GetLastError()); }

// The path as the API takes it: absolute, with Windows separators, behind \\?\ (or
// \\?\UNC\ for a share) so that MAX_PATH does not apply.
std::wstring api_path(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec) full = path;
    std::wstring text = full.make_preferred().native();
    if (text.rfind(LR"(\\?\)", 0) == 0 || text.rfind(LR"(\\.\)", 0) == 0) return text;
    if (text.rfind(LR"(\\)", 0) == 0) return LR"(\\?\UNC\)" + text.substr(2);
    if (text.size() >= 2 && text[1] == L':') return LR"(\\?\)" + text;
    return text;
}

// The path without the prefix api_path adds, for what goes back to the program.
std::wstring plain_path(std::wstring text) {
    if (text.rfind(LR"(\\?\UNC\)", 0) == 0) return LR"(\\)" + text.substr(8);
    if (text.rfind(LR"(\\?\)", 0) == 0) return text.substr(4);
    return text;
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_int(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The entry itself, never what a reparse point leads to; folders too. The folder
// stays open without FILE_SHARE_DELETE, so it cannot be renamed or replaced while
// a walk below it holds it.
Handle open_entry(const fs::path& path, DWORD access, DWORD share) {
    return Handle(CreateFileW(api_path(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool entry_info(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) { return GetFileInformationByHandle(h, &info) != 0; }

// A name that stays in its folder: not empty, ".", "..", nor one with a stream (":").
bool is_plain(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L":\\/") == std::wstring::npos;
}

// Opens each folder of `relative` below `root` (creating it when `create` is set),
// refusing a reparse point or anything but a folder; returns the handles, outermost
// first, which keep the chain in place while they are open.
std::vector<Handle> open_folders(const fs::path& root, const fs::path& relative, bool create) {
    std::vector<Handle> chain;
    Handle top(CreateFileW(api_path(root).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!top.valid()) throw_last("cannot open folder", root);
    chain.push_back(std::move(top));
    if (relative.has_root_name() || relative.has_root_directory())
        throw_os("not a relative path", root / relative, ERROR_INVALID_NAME);
    fs::path reached = root;
    for (const auto& part : relative) {
        const std::wstring name = part.native();
        if (name.empty()) continue;  // a trailing separator
        reached /= part;
        if (!is_plain(name)) throw_os("not a plain name", reached, ERROR_INVALID_NAME);
        if (create && !CreateDirectoryW(api_path(reached).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            throw_last("cannot create folder", reached);
        Handle next = open_entry(reached, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (!next.valid()) throw_last("cannot open folder", reached);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!entry_info(next.get(), info)) throw_last("cannot open folder", reached);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw_os("a link in the way", reached, kLinkRefused);
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) throw_os("not a folder", reached, ERROR_DIRECTORY);
        chain.push_back(std::move(next));
    }
    return chain;
}

// A short name no one else picks: the temporary file sits beside the user's files.
// Creates `path` for writing; fails when any entry (a link included) bears the name.
HANDLE create_new(const fs::path& path) {
    return CreateFileW(api_path(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

void write_all(HANDLE h, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size), written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr)) throw_last("cannot write file", path);
        if (written == 0) throw_os("cannot write file", path, ERROR_WRITE_FAULT);
        data += written;
        size -= written;
    }
}

// Removes the entry at `path` (a link itself, not its target); absent is fine.
void remove_entry(const fs::path& path, const char* what) {
    if (!DeleteFileW(api_path(path).c_str())) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) throw_os(what, path, error);
    }
}

std::optional<std::wstring> env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    if (value.empty()) return std::nullopt;
    return value;
}

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR found = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found)) && found) out = fs::path(found);
    CoTaskMemFree(found);
    return out;
}

// The nearest existing entry at or above `path`, as an absolute path.
std::optional<fs::path> nearest_existing(const fs::path& path) {
    std::error_code ec;
    fs::path current = fs::absolute(path, ec);
    if (ec) current = path;
    current = current.lexically_normal();
    while (GetFileAttributesW(api_path(current).c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (!current.has_relative_path()) return std::nullopt;
        current = current.parent_path();
    }
    return current;
}

}  // namespace

// ---- Folders, volumes, names ----

fs::path home_dir() {
    if (auto profile = env(L"USERPROFILE")) return fs::path(*profile);
    fs::path found = known_folder(FOLDERID_Profile);
    return found.empty() ? fs::path(L"C:\\") : found;
}

fs::path data_base_dir() {
    if (auto local = env(L"LOCALAPPDATA")) return fs::path(*local);
    fs::path found = known_folder(FOLDERID_LocalAppData);
    return found.empty() ? home_dir() / "AppData" / "Local" : found;
}

std::string volume_of(const fs::path& path) {
    auto existing = nearest_existing(path);
    if (!existing) return "C:\\";
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(api_path(*existing).c_str(), volume, MAX_PATH)) return "C:\\";
    std::wstring text = plain_path(volume);
    if (text.empty() || text.back() != L'\\') text += L'\\';
    return to_utf8(text);
}

bool volume_attached(const std::string& volume) {
    if (volume.empty()) return false;
    std::wstring root = to_wide(volume);
    for (auto& c : root)
        if (c == L'/') c = L'\\';
    if (root.back() != L'\\') root += L'\\';
    // Only a volume's root (a drive or a folder a volume is mounted on) names a volume.
    wchar_t name[64] = {};
    return GetVolumeNameForVolumeMountPointW(root.c_str(), name, 64) != 0;
}

std::uint64_t free_bytes(const fs::path& path) {
    ULARGE_INTEGER available{};
    fs::path folder = path;
    DWORD attributes = GetFileAttributesW(api_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) folder = path.parent_path();
    std::wstring text = api_path(folder);
    if (text.back() != L'\\') text += L'\\';
    if (!GetDiskFreeSpaceExW(text.c_str(), &available, nullptr, nullptr)) throw_last("cannot measure free space", path);
    return available.QuadPart;
}

std::string volume_identity(const fs::path& path) {
    auto existing = nearest_existing(path);
    if (!existing) return "";
    Handle h = open_entry(*existing, FILE_READ_ATTRIBUTES, kShareAll);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.valid() || !entry_info(h.get(), info)) return "";
    char text[24];
    std::snprintf(text, sizeof text, "vol:%08lX", static_cast<unsigned long>(info.dwVolumeSerialNumber));
    return text;
}

std::optional<std::string> read_regular_file(const fs::path& file, bool& missing) {
    missing = false;
    // Links are followed here, as on Linux; only regular files are read.
    Handle h(CreateFileW(api_path(file).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        DWORD error = GetLastError();
        missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !entry_info(h.get(), info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    std::string text;
    char buf[1 << 16];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, n);
    }
}

void write_after(const fs::path& file, std::uint64_t keep, const std::string& data) {
    Handle h;
    if (keep == 0) {
        remove_entry(file, "cannot remove file");
        h.reset(create_new(file));
    } else {
        h.reset(CreateFileW(api_path(file).c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
    if (!h.valid()) throw_last("cannot open file", file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry_info(h.get(), info)) throw_last("cannot read the size of", file);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw_os("a link in the way", file, kLinkRefused);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw_os("not a regular file", file, ERROR_DIRECTORY);
    const std::uint64_t size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // The file lost bytes it held: whatever did that, appending would be wrong.
    if (size < keep) throw_os("file shorter than expected", file, kFileChangedBehind);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(keep);
    if (!SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN)) throw_last("cannot seek in file", file);
    if (size > keep && !SetEndOfFile(h.get())) throw_last("cannot cut file", file);
    write_all(h.get(), data.data(), data.size(), file);
    if (!CloseHandle(h.release())) throw_last("cannot close file", file);
}

fs::path make_temp_dir(const std::string& prefix) {
    wchar_t base[MAX_PATH + 2] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) throw_last("cannot find the temporary folder", fs::path());
    std::random_device rd;
    // The user's temporary folder is the user's alone; the new folder inherits that.
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t tail[16];
        std::swprintf(tail, 16, L"%08x", static_cast<unsigned>(rd()));
        fs::path dir = fs::path(base) / (to_wide(prefix) + tail);
        if (CreateDirectoryW(api_path(dir).c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) throw_last("cannot make a temporary folder", dir);
    }
    throw_os("cannot make a temporary folder", fs::path(base), ERROR_ALREADY_EXISTS);
}

void flush_to_disk(const fs::path& path) {
    Handle h(CreateFileW(api_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) throw_last("cannot open to flush", path);
    if (FlushFileBuffers(h.get())) return;
    DWORD error = GetLastError();
    // A folder's entries are committed by the file system's own journal (and renames
    // here are made with MOVEFILE_WRITE_THROUGH); not every file system flushes a
    // folder handle.
    BY_HANDLE_FILE_INFORMATION info{};
    if (entry_info(h.get(), info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_PARAMETER))
        return;
    throw_os("cannot flush to disk", path, error);
}

NewFile::NewFile(const fs::path& path) : path_(path) {
    HANDLE h = create_new(path);
    if (h == INVALID_HANDLE_VALUE) throw_last("cannot create file", path);
    handle_ = as_int(h);
}

NewFile::~NewFile() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
}

void NewFile::write(const char* data, std::size_t size) {
    if (handle_ == -1) throw_os("cannot write file", path_, ERROR_INVALID_HANDLE);
    write_all(as_handle(handle_), data, size, path_);
}

void NewFile::close() {
    HANDLE h = as_handle(handle_);
    handle_ = -1;
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) throw_last("cannot close file", path_);
}

bool set_file_times(const fs::path& path, double seconds) {
    // FILETIME counts 100 ns steps from 1601-01-01.
    const double ticks = std::floor((seconds + 11644473600.0) * 1e7 + 0.5);
    if (!(ticks >= 0)) return false;
    ULARGE_INTEGER value{};
    value.QuadPart = static_cast<std::uint64_t>(ticks);
    FILETIME when{value.LowPart, value.HighPart};
    Handle h = open_entry(path, FILE_WRITE_ATTRIBUTES, kShareAll);
    return h.valid() && SetFileTime(h.get(), nullptr, &when, &when) != 0;
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails on any entry at `to`.
    if (!MoveFileExW(api_path(from).c_str(), api_path(to).c_str(), 0)) throw_last("cannot rename file", to);
}

bool is_letter_or_digit(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // Windows' character types answer per UTF-16 unit: outside the Basic
    // Multilingual Plane nothing counts (emoji among them).
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    const wchar_t c = static_cast<wchar_t>(cp);
    WORD type = 0;
    if (!GetStringTypeW(CT_CTYPE1, &c, 1, &type)) return false;
    return (type & (C1_ALPHA | C1_DIGIT)) != 0;
}

char32_t lower_case(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
    wchar_t in[2], out[4];
    int n = 1;
    if (cp > 0xFFFF) {
        in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
        in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        n = 2;
    } else {
        in[0] = static_cast<wchar_t>(cp);
    }
    // The invariant locale's simple mapping: one character in, one out.
    int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
    if (got == 1 && n == 1) return out[0];
    if (got == 2 && n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF)
        return 0x10000 + ((char32_t(out[0]) - 0xD800) << 10) + (char32_t(out[1]) - 0xDC00);
    return cp;
}

// ---- Reading below a folder ----

Folder::Folder(const fs::path& path) : path_(path) {
    HANDLE h = CreateFileW(api_path(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last("cannot open folder", path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry_info(h, info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        throw_os("not a folder", path, ERROR_DIRECTORY);
    }
    handle_ = as_int(h);
}

Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

Folder::~Folder() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
}

namespace {

InFile open_file_below(const fs::path& root, const fs::path& relative) {
    const fs::path path = root / relative;
    const std::wstring name = relative.filename().native();
    if (!is_plain(name)) throw_os("not a plain name", path, ERROR_INVALID_NAME);
    // The folders stay open (and so in place) until the file is open.
    std::vector<Handle> chain = open_folders(root, relative.parent_path(), false);
    Handle h(CreateFileW(api_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) throw_last("cannot open", path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry_info(h.get(), info)) throw_last("cannot read", path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw_os("a link in the way", path, kLinkRefused);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h.get()) != FILE_TYPE_DISK)
        throw_os("not a regular file", path, ERROR_INVALID_PARAMETER);
    const std::uint64_t size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return InFile::adopt(as_int(h.release()), size, path);
}

}  // namespace

InFile InFile::open_below(const Folder& root, const fs::path& relative) {
    return open_file_below(root.path(), relative);
}

InFile InFile::open_below(const fs::path& root, const fs::path& relative) { return open_file_below(root, relative); }

InFile InFile::adopt(std::intptr_t handle, std::uint64_t size, fs::path path) {
    InFile file;
    file.handle_ = handle;
    file.size_ = size;
    file.path_ = std::move(path);
    return file;
}

InFile::InFile(InFile&& other) noexcept : handle_(other.handle_), size_(other.size_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

InFile& InFile::operator=(InFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(as_handle(handle_));
        handle_ = other.handle_;
        size_ = other.size_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

InFile::~InFile() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
}

std::string InFile::read_some(std::size_t max) {
    std::string out(max, '\0');
    DWORD n = 0;
    DWORD want = max > (1u << 30) ? (1u << 30) : static_cast<DWORD>(max);
    if (!ReadFile(as_handle(handle_), out.data(), want, &n, nullptr)) throw_last("cannot read", path_);
    out.resize(n);
    return out;
}

// ---- Writing ----

StagedFile::StagedFile(fs::path target, Durability durability) : target_(std::move(target)), durability_(durability) {
    fs::path folder = target_.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = folder / detail::staging_name();
        HANDLE h = create_new(temp_);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = as_int(h);
            return;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            temp_.clear();
            throw_os("cannot create", target_, error);
        }
    }
    temp_.clear();
    throw_os("cannot create", target_, ERROR_FILE_EXISTS);
}

StagedFile::StagedFile(fs::path target, fs::path temp, Durability durability)
    : target_(std::move(target)), durability_(durability) {
    // A leftover (or planted) entry at the temporary name goes; the new file is ours alone.
    remove_entry(temp, "cannot remove temporary file");
    HANDLE h = create_new(temp);
    if (h == INVALID_HANDLE_VALUE) throw_last("cannot create temporary file", temp);
    temp_ = std::move(temp);
    handle_ = as_int(h);
}

StagedFile::~StagedFile() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    if (!temp_.empty()) DeleteFileW(api_path(temp_).c_str());
}

void StagedFile::fail(const char* what, int error) {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = -1;
    DeleteFileW(api_path(temp_).c_str());
    temp_.clear();
    throw_os(what, target_, static_cast<DWORD>(error));
}

void StagedFile::write(std::string_view data) {
    if (handle_ == -1) throw_os("cannot write", target_, ERROR_INVALID_HANDLE);
    try {
        write_all(as_handle(handle_), data.data(), data.size(), temp_);
    } catch (const fs::filesystem_error& e) {
        fail("cannot write", e.code().value());
    }
}

void StagedFile::copy_from(InFile& source) {
    while (true) {
        std::string piece = source.read_some(1 << 20);
        if (piece.empty()) return;
        write(piece);
    }
}

void StagedFile::commit() {
    if (handle_ == -1) throw_os("cannot write", target_, ERROR_INVALID_HANDLE);
    HANDLE h = as_handle(handle_);
    handle_ = -1;
    if (durability_ == Durability::flushed && !FlushFileBuffers(h)) {
        DWORD error = GetLastError();
        CloseHandle(h);
        fail("cannot flush", static_cast<int>(error));
    }
    if (!CloseHandle(h)) fail("cannot write", static_cast<int>(GetLastError()));
    // Replaces whatever entry bears the target's name (a link itself, not its target);
    // WRITE_THROUGH returns once the move is on the disk.
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (durability_ == Durability::flushed ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(api_path(temp_).c_str(), api_path(target_).c_str(), flags))
        fail("cannot replace", static_cast<int>(GetLastError()));
    temp_.clear();
}

fs::path make_folders_below(const fs::path& root, const fs::path& relative) {
    open_folders(root, relative, true);
    return root / relative;
}

EntryKind entry_kind(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(api_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::none : EntryKind::other;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
    return EntryKind::file;
}

}  // namespace velmora::platform
