#pragma once
// Device services: the usbmux listing, lockdown connections and the AFC file
// service. Engines take these interfaces (not a client library) so pure unit tests
// may use an in-memory fake; `open_device_services()` gives the real implementation,
// which honours USBMUXD_SOCKET_ADDRESS.
//
// Every failure is a velmora::Failure, its source and kind set where the library's
// status is mapped:
//   usbmux/link_lost        usbmux listing or connection failed (phone gone, no service)
//   usbmux/timeout          the bounded usbmux listing ran out
//   lockdown/trust_pending  the Trust prompt waits for the user's answer
//   lockdown/locked         the phone is locked and must be unlocked to pair
//   lockdown/trust_denied   the user tapped "Don't Trust"
//   lockdown/protocol       any other lockdown failure
//   file_service/...        a file-service failure, its kind from the AFC status
//                           (afc_status_kind: locked, link_lost, not_found, ...)
//   backup_service/...      the backup service refused or ended a backup, or the
//                           phone broke the backup protocol
//   system/...              a file of the backup folder could not be written
//                           (os_error() holds the errno; disk_full for a full disk)
// Threading: a lockdown connection and a file-service client each serialise their
// own calls, so one may be shared between threads (calls then run one after the
// other); separate connections run independently. Destructors close connections and
// handles on every path out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "platform/failure.h"

// glibc's <sys/stat.h> makes `st_mtime` a macro for `st_mtim.tv_sec`, which would
// rename FileStat's field in any file that includes both. Including it first and
// dropping the macro keeps the field's name everywhere (its include guard stops a
// later include from bringing the macro back).
#undef st_mtime

namespace velmora::device {

// One entry of the usbmux listing.
struct DeviceEntry {
    std::string udid;        // the serial number the device service reports
    std::string connection;  // "USB" or "Network"; "USB" when the service gives none
};

// What AFC's file info says of a path.
struct FileStat {
    std::string st_ifmt;                 // "S_IFREG", "S_IFDIR", "S_IFLNK", ...
    std::int64_t st_size = 0;            // 0 when the phone gives none
    std::optional<double> st_mtime;      // seconds since the epoch; absent when the phone gives none
    // The times exactly as the phone gives them, in nanoseconds since the epoch:
    // what tells a rewritten file of the same size from the one copied earlier.
    std::optional<std::int64_t> st_mtime_ns;
    std::optional<std::int64_t> st_birthtime_ns;
};

// One folder of a walk, top-down like os.walk: its path, subfolder names, file
// names. Each file's stat is the one the walk already made (absent when it failed),
// so a scan needs no second stat per file. Never holds "." or "..".
struct WalkFolder {
    std::string path;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::vector<std::optional<FileStat>> file_stats;  // parallel to `files`
};

class AfcClient {
public:
    virtual ~AfcClient() = default;

    // Names in a folder, without "." and "..". A name holding "/" or NUL is an AfcError.
    virtual std::vector<std::string> list(const std::string& path) = 0;
    virtual FileStat stat(const std::string& path) = 0;
    // The stat a walk takes of one listed entry: absent when the phone will not
    // describe it (gone since the listing, an unreadable or garbled answer); a locked
    // phone or a lost connection is a failure.
    virtual std::optional<FileStat> entry_stat(const std::string& path) = 0;
    // Calls `visit` for `root` and then every folder below it, top-down, subfolders
    // in listing order. An entry whose stat fails is listed as a file without a
    // stat; a locked phone, a lost connection or a failing listing fails the walk. A
    // failure thrown by `visit` stops the walk and propagates.
    void walk(const std::string& root, const std::function<void(const WalkFolder&)>& visit);

    // mode: "r", "r+", "w", "w+", "a", "a+". Returns a handle (never 0).
    virtual std::uint64_t open(const std::string& path, const std::string& mode) = 0;
    // Reads up to `length` bytes into `buffer`; returns the count, 0 at the end of the file.
    virtual std::size_t read(std::uint64_t handle, char* buffer, std::size_t length) = 0;
    virtual void close(std::uint64_t handle) = 0;
    virtual void remove(const std::string& path) = 0;
};

// An open file on the phone, closed when it goes out of scope (quietly) or by
// close() (which reports a failure).
class AfcFile {
public:
    AfcFile(AfcClient& afc, const std::string& path, const std::string& mode = "r")
        : afc_(afc), handle_(afc.open(path, mode)) {}
    ~AfcFile() {
        if (!open_) return;
        try { afc_.close(handle_); } catch (...) {}
    }
    AfcFile(const AfcFile&) = delete;
    AfcFile& operator=(const AfcFile&) = delete;
    std::size_t read(char* buffer, std::size_t length) { return afc_.read(handle_, buffer, length); }
    // A link lost in the middle of a read can let that read return unfilled bytes
    // without an error; the close that follows then fails. A reader that must know
    // its bytes are good closes here and takes the failure.
    void close() {
        open_ = false;
        afc_.close(handle_);
    }

private:
    AfcClient& afc_;
    std::uint64_t handle_;
    bool open_ = true;
};

// The walk of AfcClient::walk - the same folders in the same order, with the same
// entries and stats - with its listings and stats spread over `afc` and `more`
// (further file-service connections to the same phone), one request in flight on
// each. `visit` runs on the calling thread only, which works on `afc`; each of
// `more` is used by a helper thread of its own that ends before the call returns.
// A request that fails on one of `more` is made again on `afc`, whose answer counts
// (that connection is not used again); a failure on `afc` fails the walk.
void walk_overlapped(AfcClient& afc, const std::vector<AfcClient*>& more, const std::string& root,
                     const std::function<void(const WalkFolder&)>& visit);

// The service's overall percentage of a backup, 0 to 100.
using BackupPercent = std::function<void(double percent)>;
// True once the user asked to stop.
using BackupStop = std::function<bool()>;
// Proves a finished backup in the UDID folder whole (its index readable, every
// file it lists present) before it replaces the earlier one; throws when it is not.
using BackupCheck = std::function<void(const std::filesystem::path& udid_folder)>;

// The phone's backup service (MobileBackup2) with the host side of its message
// loop. Closing it (the destructor) releases the phone's sync lock and the service.
class BackupService {
public:
    virtual ~BackupService() = default;
    // Backs the phone up into <backup_dir>/<udid>: a full backup when `full`, else an
    // incremental one over what that folder holds. Returns once the phone reported
    // the backup finished and it proved whole (`check`, when given, included);
    // `percent` is called on this thread while it works (a failure it throws is
    // ignored). Paths from the phone never leave the UDID folder. On any failure the
    // UDID folder is put back as it was before the call, so an earlier backup stays
    // usable. A true `should_stop` ends it within a second with a Failure of kind
    // "BackupCancelled"; a phone silent for 2 minutes fails it.
    virtual void backup(bool full, const std::filesystem::path& backup_dir, const BackupPercent& percent,
                        const BackupStop& should_stop = {}, const BackupCheck& check = {}) = 0;
};

class Lockdown {
public:
    virtual ~Lockdown() = default;
    virtual const std::string& udid() const = 0;
    // A lockdown value; an empty key asks for the whole domain as an object.
    // Strings, booleans, integers, data (base64 text) and dictionaries map to JSON.
    virtual nlohmann::json get_value(const std::string& key, const std::string& domain = "") = 0;
    // Starts the AFC service over this connection.
    virtual std::unique_ptr<AfcClient> start_afc() = 0;
    // Starts the backup service over this connection (and the services a backup
    // needs beside it). The connection may be closed afterwards.
    virtual std::unique_ptr<BackupService> start_backup_service() {
        throw Failure(FailureSource::lockdown, FailureKind::protocol, "Could not start the iPhone's backup service (not available)");
    }
};

struct ConnectOptions {
    bool autopair = true;
    // How long to wait for the user to answer the Trust prompt; zero answers at
    // once with PairingDialogResponsePending.
    std::chrono::milliseconds pairing_wait{0};
};

class DeviceServices {
public:
    virtual ~DeviceServices() = default;
    // The usbmux listing, bounded by `timeout` (usbmux/timeout when it runs out).
    virtual std::vector<DeviceEntry> list_devices(std::chrono::milliseconds timeout) = 0;
    // A lockdown connection to the phone whose serial number is `udid`.
    virtual std::unique_ptr<Lockdown> connect(const std::string& udid, const ConnectOptions& options = {}) = 0;
};

// The real device services, through the system's (or USBMUXD_SOCKET_ADDRESS's)
// usbmux service: over libimobiledevice, or over Velmora's own client when the
// environment says VELMORA_DEVICE_CLIENT=own (the only client on Windows).
std::shared_ptr<DeviceServices> open_device_services();
// Velmora's own client: usbmux, lockdown with TLS and pairing, AFC, the backup
// service; portable C++ over OpenSSL and libplist.
std::shared_ptr<DeviceServices> open_own_device_services();
// libimobiledevice's client (not built for Windows).
std::shared_ptr<DeviceServices> open_imobiledevice_services();

}  // namespace velmora::device
