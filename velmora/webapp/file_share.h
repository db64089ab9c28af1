#pragma once
// Read-only browsing of the user's backup folders from a browser tab (headless mode,
// where no desktop file manager serves the user). Only folders the application
// itself names are shared, by a short name in the address: /files/NAME/PATH. Every
// path from a request is taken apart here and must stay inside its folder.
//
// Threading: plain functions; the folder lookup is the caller's and runs on the
// server's threads.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::webapp {

// What the application shares now: the folder a name stands for (nullopt for an
// unknown name or one with nothing to share), and folders that are never served
// even when they lie inside a shared one (the application's own data folder).
struct FileShare {
    std::function<std::optional<std::filesystem::path>(const std::string& name)> folder;
    std::function<std::vector<std::filesystem::path>()> never;
};

// Where a request for /files/... leads.
struct SharedPath {
    enum class Kind { file, folder, refused, missing } kind = Kind::refused;
    std::filesystem::path path;  // the resolved file or folder (file, folder)
    std::string name;            // the shared folder's name
    std::string relative;        // the path below it as asked, "/"-separated, decoded
};

// Resolves `target` (the request target after "/files/", still percent-encoded and
// without its query). Refused: encoded or plain "." and ".." segments, empty
// segments, backslashes, NUL and other control characters, bad escapes, absolute
// paths, anything whose real path (symbolic links followed) leaves the folder or
// enters a never-served one, and anything that is neither a regular file nor a folder.
SharedPath resolve_shared(const FileShare& share, const std::string& target);

// A plain HTML index of `folder` (folders first, then files, by name), every name
// escaped, links relative and percent-encoded. Hidden entries (a leading dot) and
// entries that resolve outside the shared folder are left out.
std::string folder_index_html(const SharedPath& folder, const FileShare& share);

// The content type for a file name's extension; "application/octet-stream" for
// unknown ones.
const char* content_type_of(const std::filesystem::path& file);

// Percent-encodes one path segment for an address.
std::string encode_segment(const std::string& segment);

// "/files/NAME/" followed by the encoded segments of `relative` (a folder ends with "/").
std::string shared_url(const std::string& name, const std::filesystem::path& relative, bool folder);

}  // namespace velmora::webapp
