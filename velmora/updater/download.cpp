// The installing half of the updater: the installer download proven by SHA-256,
// the hand-off and the clean-up of old installers.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/failure.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/stream.h"
#include "velmora/format.h"
#include "velmora/updater/crypto.h"
#include "velmora/updater/http.h"
#include "velmora/updater/updater.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace velmora::updater {
namespace {

const char* const CANCELLED = "Update cancelled.";
const char* const GONE_MISSING = "The downloaded installer has gone missing.";

// The start of the names of the folders that hold copies being handed over.
const char* const HAND_OFF_PREFIX = "velmora-update-";
// A hand-off folder this old belongs to no hand-off still under way.
constexpr auto HAND_OFF_STALE_AFTER = std::chrono::hours(1);

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A version from outside names a file: letters, digits and . _ + ~ - only, so it
// can never leave the download folder or break a file name.
bool usable_in_file_name(const std::string& version) {
    if (version.empty() || version.size() > 64 || version.front() == '.') return false;
    for (unsigned char c : version)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '+' && c != '~' && c != '-') return false;
    return true;
}

bool usable_checksum(const std::string& sha256) {
    return sha256.size() == 64 && std::all_of(sha256.begin(), sha256.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A fresh folder only this user can write, in the system's temporary folder (whose
// sticky bit keeps others from renaming it), for the copy that is handed over.
// Removed on every way out until released to the hand-off.
class HandOffFolder {
public:
    HandOffFolder() : path_(platform::make_temp_dir(HAND_OFF_PREFIX)) {}
    HandOffFolder(const HandOffFolder&) = delete;
    HandOffFolder& operator=(const HandOffFolder&) = delete;
    ~HandOffFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// Copies `installer` into `folder` through one open that follows no link, hashing
// what it copies, so the copy is exactly what was hashed.
platform::ProvenInstaller copy_and_hash(const fs::path& installer, const fs::path& folder) {
    platform::InFile source = platform::InFile::open_below(installer.parent_path(), installer.filename());
    platform::ProvenInstaller copy;
    copy.file = folder / installer.filename();
    platform::NewFile out(copy.file);
    crypto::Sha256 hash;
    for (std::string piece; !(piece = source.read_some(1048576)).empty();) {
        hash.update(piece.data(), piece.size());
        out.write(piece.data(), piece.size());
        copy.size += piece.size();
    }
    out.close();
    copy.sha256 = hash.hex_digest();
    return copy;
}

// The signed size when the manifest gives a positive whole number.
std::int64_t signed_size(const Json& manifest) {
    auto it = manifest.find("size");
    if (it == manifest.end()) return 0;
    if (it->is_number_unsigned() || it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
    return 0;
}

// The transfer steps' own failure texts, before they become user messages.
struct TooLong {};

}  // namespace

fs::path installer_path(const Json& manifest) {
    std::string version = "new";
    if (auto it = manifest.find("version"); it != manifest.end() && !it->is_null()) {
        version = it->is_string() ? it->get<std::string>() : it->dump();
        if (!usable_in_file_name(version))
            throw UpdateError("The update names a version that cannot be used as a file name. Nothing was downloaded.");
    }
    return download_dir() / platform::utf8_path(INSTALLER_PREFIX + version + platform::installer_extension());
}

std::string sha256_file(const fs::path& path, std::size_t block_size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    crypto::Sha256 hash;
    std::vector<char> block(block_size ? block_size : 1048576);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        hash.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return hash.hex_digest();
}

fs::path download(const Json& manifest, const DownloadProgress& progress, const std::function<bool()>& should_stop) {
    auto member = [&](const char* key) -> std::string {
        auto it = manifest.find(key);
        return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string url = member("url");
    check_url(url);
    std::string expected = lower(member("sha256"));
    if (expected.size() != 64) throw UpdateError("The update manifest has no usable checksum.");

    fs::path target = installer_path(manifest);
    fs::path part = fs::path(target).replace_extension(".part");
    try {
        fs::create_directories(target.parent_path());
        std::error_code ec;
        if (fs::is_regular_file(target, ec) && sha256_file(target) == expected) return target;
        // Never write through whatever is under the partial name.
        fs::remove(part);
    } catch (const std::exception& e) {
        throw UpdateError(std::string("The download failed: ") + e.what());
    }

    const std::int64_t signed_bytes = signed_size(manifest);
    // Without a signed size nothing tells a large installer from an endless body.
    const std::int64_t size_cap = signed_bytes > 0 ? signed_bytes : config().download_max_bytes;
    platform::Stream file;
    crypto::Sha256 hash;
    std::int64_t received = 0;
    std::int64_t total = 0;

    http::Get request;
    request.url = url;
    request.headers = {"User-Agent: " + user_agent()};
    request.timeout_seconds = 30;
    // A server that trickles would otherwise hold the download open for ever.
    request.low_speed_bytes = config().download_low_speed_bytes;
    request.low_speed_seconds = config().download_low_speed_seconds;
    request.buffer_size = DOWNLOAD_READ_SIZE;
    request.max_size = size_cap;
    request.ca_file = config().ca_file;
    request.should_stop = should_stop;
    // A redirect must stay on the update host, as the signed address does.
    request.check_redirect = [](const std::string& next) { check_url(next); };
    request.on_start = [&](std::int64_t content_length) {
        total = content_length >= 0 ? content_length : signed_bytes;
    };
    request.on_data = [&](std::string_view piece) {
        if (received + static_cast<std::int64_t>(piece.size()) > size_cap) throw TooLong{};
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size())
            throw std::system_error(os_error_code(platform::stream_error()), "cannot write " + part.string());
        hash.update(piece.data(), piece.size());
        received += static_cast<std::int64_t>(piece.size());
        if (progress)
            progress(total > 0 ? static_cast<double>(received) * 100.0 / static_cast<double>(total) : 0.0, received,
                     total);
        return http::Take::more;
    };

    auto discard = [&] {
        file.reset();
        std::error_code ec;
        fs::remove(part, ec);
    };
    const std::string too_large =
        signed_bytes > 0 ? "The download was larger than the " + format::thousands(size_cap) +
                               " bytes the update announced, so it was thrown away. Nothing was installed."
                         : "The update did not say how large it is and its download passed " +
                               format::size_text(size_cap) + ", so it was thrown away. Nothing was installed.";
    try {
        file = platform::open_stream(part, platform::StreamMode::write_new);
        if (!file) throw std::system_error(os_error_code(platform::stream_error()), "cannot create " + part.string());
        if (should_stop && should_stop()) throw http::Stopped();
        http::get(request);
        if (std::fflush(file.get()) != 0)
            throw std::system_error(os_error_code(platform::stream_error()), "cannot write " + part.string());
        file.reset();
    } catch (const http::Stopped&) {
        discard();
        throw UpdateError(CANCELLED);
    } catch (const TooLong&) {
        discard();
        throw UpdateError(too_large);
    } catch (const http::TooLarge&) {
        discard();
        throw UpdateError(too_large);
    } catch (const UpdateError&) {
        discard();
        throw;
    } catch (const std::exception& e) {
        discard();
        throw UpdateError(std::string("The download failed: ") + e.what());
    }

    if (hash.hex_digest() != expected) {
        discard();
        throw UpdateError(
            "The downloaded file did not match its checksum, so it was thrown away. Nothing was installed.");
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
        discard();
        throw UpdateError("The download failed: " + ec.message());
    }
    return target;
}

InstallerChanged::InstallerChanged()
    : UpdateError("The downloaded installer has changed since it was checked, so it was not installed. "
                  "Download the update again.") {}

std::vector<std::string> installer_command(const fs::path& copy, const std::string& sha256, std::uint64_t size,
                                           bool silent) {
    return platform::installer_command_line({copy, sha256, size}, silent);
}

void install(const fs::path& installer, const std::string& sha256, bool silent, const fs::path& restart) {
    const std::string expected = lower(sha256);
    if (!usable_checksum(expected)) throw UpdateError("The update manifest has no usable checksum.");
    if (platform::entry_kind(installer) == platform::EntryKind::none) throw UpdateError(GONE_MISSING);
    std::optional<HandOffFolder> folder;
    platform::ProvenInstaller copy;
    try {
        folder.emplace();
        copy = copy_and_hash(installer, folder->path());
    } catch (const fs::filesystem_error& e) {
        // A link or something other than a file now bears the installer's name.
        if (e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::invalid_argument)
            throw InstallerChanged();
        if (e.code() == std::errc::no_such_file_or_directory) throw UpdateError(GONE_MISSING);
        throw UpdateError(std::string("The installer could not be handed over: ") + e.what());
    }
    if (copy.sha256 != expected) throw InstallerChanged();
    std::vector<std::string> command = platform::installer_command_line(copy, silent);
    if (!config().installer_command.empty()) command.insert(command.begin(), config().installer_command);
    try {
        platform::start_installer(command, restart, folder->path());
    } catch (const std::exception& e) {
        throw UpdateError(std::string("The installer could not be started: ") + e.what());
    }
    folder->release();  // the hand-off removes it once the installer has ended
}

void cleanup(const std::optional<std::string>& keep_version) {
    std::error_code ec;
    fs::path dir = download_dir();
    const std::string ending = platform::installer_extension();
    const std::string kept = keep_version ? *keep_version + ending : std::string();
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(INSTALLER_PREFIX) || !name.ends_with(ending)) continue;
        if (keep_version && name.ends_with(kept)) continue;
        doomed.push_back(it->path());
    }

    // Copies that earlier hand-offs could not remove (an installer that runs from
    // its copy, a hand-off that never finished).
    fs::path temp = fs::temp_directory_path(ec);
    const auto stale = fs::file_time_type::clock::now() - HAND_OFF_STALE_AFTER;
    for (fs::directory_iterator it(temp, ec), end; !temp.empty() && !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(HAND_OFF_PREFIX)) continue;
        std::error_code entry_ec;
        bool folder = fs::is_directory(it->symlink_status(entry_ec));
        if (folder && !entry_ec && fs::last_write_time(it->path(), entry_ec) < stale && !entry_ec)
            doomed.push_back(it->path());
    }
    for (const auto& path : doomed) fs::remove_all(path, ec);  // failures (another user's copy) are ignored
}

}  // namespace velmora::updater
