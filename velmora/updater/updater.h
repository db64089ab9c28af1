#pragma once
// Self-update: the signed update manifest and its daily check, the installer
// download proven by SHA-256, and the hand-off to the platform's installer.
//
// A manifest is trusted only through its Ed25519 signature over `canonical_bytes`;
// the installer must come over HTTPS from the update host and hash to the signed
// checksum before it gets its final name.
//
// Threading: every function is safe from any thread. `download` and the fetches run
// to completion on the caller's thread; `check_in_background` starts its own daemon
// thread and calls back on it. No lock guards the stamp file (the later write wins).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "velmora/json_text.h"

namespace velmora::updater {

// The one failure kind of the update subsystem; its message is shown unchanged.
class UpdateError : public Failure {
public:
    explicit UpdateError(const std::string& message) : Failure(FailureSource::updater, FailureKind::other, message) {}
};

// The downloaded installer no longer hashes to the checksum it was proven against
// (or a link now stands in its place): it has to be downloaded again.
class InstallerChanged : public UpdateError {
public:
    InstallerChanged();
};

inline constexpr const char* SIGN_PREFIX = "velmora-update-v1:";
inline constexpr double CHECK_EVERY = 86400.0;
inline constexpr std::size_t MANIFEST_MAX_BYTES = 65536;
inline constexpr std::size_t DOWNLOAD_READ_SIZE = 262144;
// The most an installer may be when the manifest signs no size.
inline constexpr std::int64_t DOWNLOAD_MAX_BYTES = std::int64_t{1} << 30;
inline constexpr const char* INSTALLER_PREFIX = "Velmora-Setup-";

// Where updates come from and whom they must be signed by. Built once from the build
// settings and VELMORA_UPDATE_URL; tests replace it in-process. A build still carrying
// the placeholder key also takes the test settings from the environment (README).
struct UpdateConfig {
    std::string host;               // the vendor's update host; ALLOWED_HOSTS adds "www."
    std::string public_key_hex;     // 64 hexadecimal characters
    std::string manifest_url;       // MANIFEST_URL
    std::string ca_file;            // trust only this CA file for update requests (tests)
    std::string installer_command;  // program started in front of the hand-off (tests)
    // Limits that end a hostile or stalled server's hold on a check or a download;
    // tests shorten them.
    double manifest_deadline_seconds = 30;  // the whole manifest fetch, redirects included
    std::int64_t download_low_speed_bytes = 1024;  // a download slower than this a second...
    double download_low_speed_seconds = 30;        // ...on average over this long fails
    std::int64_t download_max_bytes = DOWNLOAD_MAX_BYTES;  // without a signed size
};

const UpdateConfig& config();
void set_config_for_tests(const UpdateConfig& config);
// The build's own settings, before any environment override.
UpdateConfig build_config();
// True while the build still carries the placeholder key (nothing verifies).
bool build_key_is_placeholder();

std::string manifest_url();
std::vector<std::string> allowed_hosts();
std::string user_agent();  // "Velmora/{version}"
std::filesystem::path stamp_file();
std::filesystem::path download_dir();

// ---- Versions ----

// The first four runs of decimal digits as numbers; (0) when there is none.
std::vector<std::uint64_t> parse_version(const std::string& text);
// True when `candidate` is strictly newer than `current` (default: this version).
// Versions that differ only in trailing zero parts are equal ("1.0.2.0", "1.0.2").
bool is_newer(const std::string& candidate, const std::string& current);
bool is_newer(const std::string& candidate);

// ---- The manifest ----

// Reads manifest text: strict UTF-8 JSON, plus the words NaN, Infinity and
// -Infinity; a repeated key keeps its last value. Integers too large for 64 bits are
// kept exactly (see canonical_bytes). Throws UpdateError("The update server returned
// something unreadable.") for anything else, a byte-order mark included.
Json read_manifest_text(const std::string& text);

// SIGN_PREFIX followed by the manifest without its top-level "signature", written
// without whitespace, keys sorted by code point at every depth, strings as ASCII
// with \uXXXX escapes, integers exactly, other numbers in their shortest form.
std::string canonical_bytes(const Json& manifest);

// True when the manifest's "signature" is a valid Ed25519 signature over
// canonical_bytes for `public_key_hex` (default: the configured key). Never throws.
bool verify_manifest(const Json& manifest, const std::string& public_key_hex);
bool verify_manifest(const Json& manifest);

// Throws UpdateError unless `url` is https on one of ALLOWED_HOSTS.
void check_url(const std::string& url);

// Fetches over HTTPS only, redirects included (at most 64 KiB, 12 s of network
// silence at most, all of it within UpdateConfig::manifest_deadline_seconds), parses,
// verifies the signature, refuses an expired offer and an installer address off the
// update host.
Json fetch_manifest(const std::string& url, double timeout_seconds = 12.0);
Json fetch_manifest();

// The verified manifest when it names a version newer than `current`, nullopt when
// up to date. An offer older than the newest one already accepted (the stamp's
// "latest") is refused, so a replayed manifest cannot hide a newer release.
std::optional<Json> check(const std::string& url, const std::string& current);
std::optional<Json> check();

// ---- Stamp file ----

Json stamp_read();
void stamp_write(const Json& keys);
bool due_for_check();

// Receives (manifest or nullopt, error message or nullopt) on the check's thread.
using CheckCallback = std::function<void(std::optional<Json> manifest, std::optional<std::string> error)>;
// Runs a check on a new daemon thread and returns at once. Not forced and not due:
// calls back with neither manifest nor error without any request.
void check_in_background(CheckCallback callback, const std::string& url, bool force = false);
void check_in_background(CheckCallback callback, bool force = false);

// ---- Download and hand-off ----

// (percent done, bytes received, bytes expected). Bytes expected is 0 when neither
// the manifest nor the server gave a size: percent then stays 0 and only the bytes
// received tell the progress.
using DownloadProgress = std::function<void(double pct, std::int64_t received, std::int64_t total)>;

// The installer's final path for a manifest: INSTALLER_PREFIX + version + the
// platform's installer ending, in DOWNLOAD_DIR. Throws UpdateError for a version that
// cannot name a file.
std::filesystem::path installer_path(const Json& manifest);

// Downloads the manifest's installer into DOWNLOAD_DIR (".part" while receiving,
// hashed on the way), proves its SHA-256 and only then renames it into place.
// Redirects must stay on the update host. The body may not pass the signed size, or
// UpdateConfig::download_max_bytes when none is signed, and a server slower than
// UpdateConfig's lowest speed fails. Reuses an installer file already there that
// hashes right. Throws UpdateError.
std::filesystem::path download(const Json& manifest, const DownloadProgress& progress = {},
                               const std::function<bool()>& should_stop = {});

// SHA-256 of a file as 64 lower-case hexadecimal digits. Throws on read failures.
std::string sha256_file(const std::filesystem::path& path, std::size_t block_size = 1048576);

// The command line that hands over `copy`, a proven copy of an installer of
// `size` bytes hashing to `sha256` (without the test override).
std::vector<std::string> installer_command(const std::filesystem::path& copy, const std::string& sha256,
                                           std::uint64_t size, bool silent = true);

// Proves `installer` again at the last moment and hands over exactly what it proved:
// the file is opened once without following a link and copied, hashed on the way,
// into a fresh folder only this user can write; only a copy that hashes to `sha256`
// is handed to the platform's installer, started detached, and the call returns at
// once. `restart` names the program to start again where the installer does not do
// it itself (Linux), empty for none. Throws UpdateError("The downloaded installer has
// gone missing.") for a missing file, InstallerChanged for one that no longer
// hashes right or is a link, UpdateError otherwise.
void install(const std::filesystem::path& installer, const std::string& sha256, bool silent = true,
             const std::filesystem::path& restart = {});

// Deletes downloaded installers except the one of `keep_version`; ".part" files stay.
// Also removes hand-off copies left in the temporary folder for more than an hour.
void cleanup(const std::optional<std::string>& keep_version = std::nullopt);

}  // namespace velmora::updater
