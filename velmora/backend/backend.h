#pragma once
// The USB device engine: the camera-roll copy over the device file service, and the
// device backup with the messages export (the messages phase of a run).
//
// Threading: every operation runs to completion on the calling thread (the backup
// run thread); the progress callback is called on that thread only. The phone's
// manifest is the store the caller passes in (velmora/manifest.h, its own lock): the
// run thread is its only writer while the run lasts.
#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/device/device_services.h"
#include "velmora/manifest.h"
#include "velmora/messages_export/messages_export.h"
#include "velmora/progress.h"

namespace velmora::backend {

// Largest number of bytes asked of the phone per read.
inline constexpr std::size_t CHUNK_SIZE = 1048576;
inline constexpr int UNLOCK_WAIT_SECONDS = 10;
inline constexpr int UNLOCK_MAX_TRIES = 60;

// One regular file found under /DCIM, in scan order.
struct ScannedFile {
    std::string dev_path;          // "/DCIM/100APPLE/IMG_0001.HEIC"
    std::string rel;               // "100APPLE/IMG_0001.HEIC"; the bare name outside /DCIM
    std::int64_t size = 0;
    std::optional<double> mtime;   // seconds since the epoch; absent when the phone gave none
    manifest::PhoneTimes times;    // exactly as the phone gave them, for telling versions apart
};

// An item whose own content is safely on the PC after the copy loop.
struct VerifiedCopy {
    std::string dev_path;
    std::filesystem::path out_path;
    std::int64_t size = 0;
};

struct PhotoBackupResult {
    std::int64_t copied = 0;
    std::int64_t skipped = 0;
    std::int64_t failed = 0;
    std::int64_t deleted = 0;
    std::string dest;  // the device folder
    // "{file}: {why}" for the first FAILURES_LISTED files that could not be saved.
    std::vector<std::string> failures;
    // Of the skipped: files whose copies are all on other drives, none in `dest`.
    std::int64_t elsewhere = 0;
    // Why nothing left the phone although freeing it up was asked for and it held
    // items (DeletionOutcome::not_freed); "" otherwise.
    std::string not_freed;
};
inline constexpr std::size_t FAILURES_LISTED = 20;

struct DeviceInfo {
    std::string name;
    std::string ios;
    std::string udid;
};

// How long to wait for a locked phone. The shipped values are the constants above;
// tests pass milliseconds. The "({seconds}s)" of the waiting message always counts
// in UNLOCK_WAIT_SECONDS steps.
struct UnlockPolicy {
    std::chrono::milliseconds wait{UNLOCK_WAIT_SECONDS * 1000};
    int tries = UNLOCK_MAX_TRIES;
};

// What the deletion-after-copy step works from. It runs after the copy loop, with
// the file service still open, and owns the last tenth of the progress bar.
struct DeletionRequest {
    const std::string& udid;
    manifest::ManifestStore& manifest;  // the run's; the step drops copies it proves wrong
    device::AfcClient& afc;
    const std::vector<ScannedFile>& selected;
    const std::vector<VerifiedCopy>& verified;
    std::int64_t total = 0;  // number of selected files
    const ProgressCallback& progress;
    const StopPredicate& should_stop;
};

// Items, not files: a Live Photo deleted is one.
struct DeletionOutcome {
    std::int64_t deleted = 0;
    std::int64_t kept = 0;
    bool stopped = false;  // the stop test turned true: nothing more was removed
    // When nothing was deleted although the phone held items to free: why, and what
    // the user can do, as one sentence for the user ("its photo library could not be
    // reached. Unlock the iPhone, ..."). "" otherwise.
    std::string not_freed;
};

using DeletionStep = std::function<DeletionOutcome(const DeletionRequest&)>;

// The deletion step of a run with `delete_after`; provided by the deletion unit.
DeletionOutcome run_deletion_step(const DeletionRequest& request);

// Copies the phone `manifest.udid()`'s /DCIM tree into <dest_root>/Photos/<device
// name> in `layout` ("one", "iphone" or "date"; anything else means "one"),
// incrementally through `manifest`, which it puts on record as it goes. `recent` > 0 limits the run to the newest N items (a trial).
// A copy is kept and recorded only when exactly the scanned size came from the phone
// without an error; a PC file the manifest does not give to that very item is never
// replaced. A lost connection is opened anew while the run waits for the phone.
// With `here_only`, copies on other drives than the destination's count as absent:
// the run makes a copy here too, and the manifest keeps both.
// Throws BackupCancelled, DiskFull, a plain failure ("iPhone stayed locked - unlock
// it and try again.", "iPhone disconnected - plug it back in and start the backup
// again.", the destination drive gone (DestinationMissing, before anything is made),
// the manifest not saved), or a failure of the device layer or the file system.
PhotoBackupResult backup_photos(device::DeviceServices& services, manifest::ManifestStore& manifest,
                                const std::filesystem::path& dest_root, const ProgressCallback& progress = {},
                                const StopPredicate& should_stop = {}, const std::string& layout = "one",
                                bool delete_after = false, std::optional<bool> flatten = std::nullopt,
                                int recent = 0, const UnlockPolicy& unlock = {},
                                const DeletionStep& deletion = run_deletion_step, bool here_only = false);

// Name and iOS version of the phone, over its own lockdown connection.
DeviceInfo get_device_info(device::DeviceServices& services, const std::string& udid);

// Free bytes of the volume holding `path`; 0 when it cannot be measured.
std::int64_t dest_free_bytes(const std::filesystem::path& path);

// Internal operations of the photo run, reachable for its tests.
namespace detail {

// The device folder name: the phone's name without the characters Windows forbids
// in file names (and control characters), trimmed; "iPhone" when nothing usable is
// left, including a name made only of dots.
std::string safe_name(const std::string& device_name);
// "2024/2024-05" from the local time of `mtime`; "Undated" when absent or 0.
std::string date_folder(std::optional<double> mtime);
bool disk_is_full(const std::exception& failure);
bool looks_locked(const std::exception& failure);
// Probes /DCIM on `afc` up to `unlock.tries` times, `unlock.wait` apart; true once
// it answers. Throws BackupCancelled when the stop test is true before a probe. (The
// run itself waits through its connection, which it reopens when the link is lost.)
bool wait_for_unlock(device::AfcClient& afc, const ProgressCallback& progress, const StopPredicate& should_stop,
                      const UnlockPolicy& unlock = {});
// The stem of a phone file: its name without the last extension, lower-cased.
std::string stem_of(const std::string& name);

}  // namespace detail

// ---- device backup and messages phase -----------------------------------------

// The export's result with the export folder added.
struct MessagesBackupResult : messages_export::ExportResult {
    std::string dest;
};

// Number of files below a folder and their total size in bytes.
struct DirStats {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// A flag one thread sets and another waits on. Copies share the same flag.
class StopSignal {
public:
    StopSignal() : state_(std::make_shared<State>()) {}
    void set() const;
    bool is_set() const;
    // Waits up to `wait`; true when the signal was set.
    bool wait(std::chrono::duration<double> wait) const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool set = false;
    };
    std::shared_ptr<State> state_;
};

// Asks the user for the device-backup password once more, after the one given did
// not open the backup; nullopt when the user gave up or stopped. Called on the run
// thread, which it may hold for as long as the user takes.
using PasswordAgain = std::function<std::optional<std::string>()>;

// Makes (full the first time, then incremental) the phone's device backup into
// <backup_dir>/<udid> and exports its messages into <dest_root>/Messages/<device
// name>. Runs on the calling thread; a stop ends the device backup within a second
// (the earlier backup is put back). A new backup replaces the earlier one only once
// it is proven whole. Throws BackupCancelled, a device-layer failure (the earlier
// backup is then kept as it was), a plain failure for a full disk or a backup that
// is not whole, or a failure of the export. A password that does not open the new
// backup is asked for again through `ask_again` (when given) until one does or the
// user gives up, so the backup the phone just made is not thrown away.
MessagesBackupResult backup_messages(device::DeviceServices& services, const std::string& udid,
                                     const std::filesystem::path& dest_root, const std::filesystem::path& backup_dir,
                                     const ProgressCallback& progress = {}, const std::string& backup_password = {},
                                     const StopPredicate& should_stop = {}, bool split_attachments = true,
                                     const std::optional<std::string>& media_layout = std::nullopt,
                                     const PasswordAgain& ask_again = {});

// True when the phone reports that its backups will be encrypted; a failed query is
// false, a failed connection throws.
bool messages_backup_is_encrypted(device::DeviceServices& services, const std::string& udid);

// Everything below `path`, links not followed; what cannot be read is skipped.
DirStats dir_stats(const std::filesystem::path& path);

// Internal operations of the messages run, reachable for its tests.
namespace detail {

// Starts a background thread that reports the folder's statistics every `interval`
// seconds (the first at once) while it holds files; setting the returned signal ends it.
StopSignal start_backup_watcher(const std::filesystem::path& folder, const ProgressCallback& progress,
                                 double interval = 3.0);

}  // namespace detail

}  // namespace velmora::backend
