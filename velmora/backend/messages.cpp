// The device backup over the phone's backup service and the messages export that
// reads it: the engine of a run's messages phase.
//
// Threading: backup_messages runs on the run thread; the folder watcher reports
// through the same progress callback from its own thread (the callback locks).
#include <stack>
#include <thread>

#include "velmora/device_backup/device_backup.h"
#include "velmora/backend/backend.h"
#include "velmora/common.h"
#include "velmora/errors.h"
#include "velmora/format.h"
#include "velmora/threads.h"
#include "platform/utf8_path.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;

// Binary gigabyte, 1024 cubed: 5368709120 bytes divided by this is 5.0 in the closing backup
// message.
constexpr double GB = 1073741824.0;

// Whatever the callback throws is swallowed, so a failing listener cannot abort the backup. In the
// watcher thread an escaping exception would end the whole process. An empty `pct` means the
// report carries no percentage.
void report(const ProgressCallback& progress, std::optional<double> pct, const std::string& message,
            const ProgressStats& stats = {}) {
    if (!progress) return;
    try {
        progress(pct, message, stats);
    } catch (...) {
    }
}

// Totals stay 0 because a folder walk knows only what is on disk so far, not how much is still to
// come.
ProgressStats folder_stats(const DirStats& stats) {
    ProgressStats s;
    s.items_done = stats.files;
    s.items_total = 0;
    s.bytes_done = stats.bytes;
    s.bytes_total = 0;
    return s;
}

// Both tests must hold: a disk_full failure from another source must not be blamed on the drive of
// the backup folder.
bool is_disk_full(const std::exception& e) {
    return failure_source(e) == FailureSource::system && failure_kind(e) == FailureKind::disk_full;
}

}  // namespace

// Const because only the state behind the pointer changes. The flag is written under the mutex, so
// a waiter that has just checked it cannot miss the notification.
void StopSignal::set() const {
    std::lock_guard lock(state_->mutex);
    state_->set = true;
    state_->cv.notify_all();
}

bool StopSignal::is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

// Returns true as soon as the flag is set, at once if it already was, and false when the time runs
// out. The predicate absorbs spurious wake-ups.
bool StopSignal::wait(std::chrono::duration<double> wait) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, wait, [&] { return state_->set; });
}

// Walks the tree with an explicit stack and tolerates errors, since the backup may be changing the
// folder meanwhile; the result is a snapshot. A missing folder gives zeros. A 10-byte file beside
// a subfolder holding a 5-byte file gives 2 files and 15 bytes.
DirStats dir_stats(const fs::path& path) {
    DirStats stats;
    std::stack<fs::path> folders;
    folders.push(path);
    while (!folders.empty()) {
        fs::path folder = std::move(folders.top());
        folders.pop();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // An error on opening or advancing ends this folder only; those still on the stack are
        // walked.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code sec;
            // Links are not followed, so a link to a parent folder cannot make the walk endless. A
            // link counts as one file of 0 bytes.
            auto status = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_directory(status)) {
                folders.push(it->path());
                continue;
            }
            std::int64_t size = 0;
            if (fs::is_regular_file(status)) {
                auto n = it->file_size(sec);
                // A file that vanished since it was listed is left out of both the count and the
                // bytes.
                if (sec) continue;
                size = static_cast<std::int64_t>(n);
            }
            stats.files += 1;
            stats.bytes += size;
        }
    }
    return stats;
}

namespace detail {

// The thread takes everything by copy because nothing here joins it and it may outlive the
// caller's arguments. The caller must set the returned signal, or the loop keeps running. A walk
// already under way can still report once after that.
StopSignal start_backup_watcher(const fs::path& folder, const ProgressCallback& progress, double interval) {
    StopSignal signal;
    start_daemon([signal, folder, progress, interval] {
        while (!signal.is_set()) {
            DirStats stats = dir_stats(folder);
            if (stats.files > 0) report(progress, std::nullopt, "", folder_stats(stats));
            // Serves as the pause between walks, in seconds, and ends early when the signal is
            // set.
            if (signal.wait(std::chrono::duration<double>(interval))) break;
        }
    });
    return signal;
}

}  // namespace detail

// A failed connection throws, but a failed read or a value that is not boolean gives false, so
// false does not prove that encryption is off.
bool messages_backup_is_encrypted(device::DeviceServices& services, const std::string& udid) {
    device::ConnectOptions options;
    options.autopair = true;
    auto lockdown = services.connect(udid, options);
    try {
        auto value = lockdown->get_value("WillEncrypt", "com.apple.mobile.backup");
        return value.is_boolean() && value.get<bool>();
    } catch (const std::exception&) {
        return false;
    }
}

MessagesBackupResult backup_messages(device::DeviceServices& services, const std::string& udid,
                                     const fs::path& dest_root, const fs::path& backup_dir_in,
                                     const ProgressCallback& progress, const std::string& backup_password,
                                     const StopPredicate& should_stop, bool split_attachments,
                                     const std::optional<std::string>& media_layout, const PasswordAgain& ask_again) {
    device::ConnectOptions options;
    options.autopair = true;
    auto lockdown = services.connect(udid, options);

    // A missing, non-string or empty name falls back to "iPhone", so the export folder always has
    // a name to build on.
    auto name_value = lockdown->get_value("DeviceName");
    std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
    std::string device_folder = detail::safe_name(name.empty() ? "iPhone" : name);

    // The export goes into the destination, and the device backup may too.
    common::make_destination(dest_root);
    fs::path backup_dir = fs::absolute(backup_dir_in).lexically_normal();
    fs::create_directories(backup_dir);
    fs::path udid_folder = backup_dir / platform::utf8_path(udid);
    std::error_code ec;
    // Without a regular Manifest.db in the phone's folder there is nothing to build on, so a full
    // backup is asked for. The error code keeps a missing path from throwing.
    bool full = !fs::is_regular_file(fs::symlink_status(udid_folder / "Manifest.db", ec));

    // Only a first, full backup is the long one.
    report(progress, 0.0,
           full ? "Full device backup starting - keep the iPhone plugged in and unlocked. The first backup can take a while."
                : "Incremental device backup starting - keep the iPhone plugged in and unlocked.",
           with_icon(LogIcon::spin));

    // The password that opened the new backup, once a re-asked one did.
    std::string password = backup_password;
    auto service = lockdown->start_backup_service();
    StopSignal watcher = detail::start_backup_watcher(backup_dir, progress);
    std::exception_ptr failure;
    try {
        // The new backup replaces the earlier one only when its index opens (with
        // the password when encrypted) and every file it lists is there.
        auto prove_whole = [&](const fs::path& udid_root) {
            // Leaves by return or throw. Only a bad password leads to another round, for as long
            // as `ask_again` supplies one; an empty answer gives up. Throwing tells the backup
            // service not to accept the new backup.
            while (true) {
                try {
                    device_backup::Backup::open(udid_root, password)->check_whole();
                    return;
                } catch (const std::exception& e) {
                    if (!device_backup::failed_with(e, device_backup::BAD_PASSWORD))
                        throw runtime_error(std::string("The new device backup is not whole (") + e.what() +
                                            ") - the earlier one was kept.");
                }
                if (ask_again) {
                    if (auto again = ask_again()) {
                        password = std::move(*again);
                        continue;
                    }
                }
                throw runtime_error("The backup password is not right: the new device backup cannot be opened "
                                    "with it, so the earlier one was kept. Enter the iPhone's backup password "
                                    "and try again.");
            }
        };
        // The backup fills 0 to 90 percent of the bar, so 50 becomes 45; the export has the rest.
        service->backup(full, backup_dir, [&](double percent) { report(progress, percent * 0.9, ""); }, should_stop,
                        prove_whole);
    } catch (...) {
        // Held back so that the teardown and the final count below run on failure too.
        failure = std::current_exception();
    }
    service.reset();
    // Must come on both paths, since it is what ends the watcher's loop.
    watcher.set();
    DirStats stats = dir_stats(backup_dir);
    ProgressStats s;
    s.items_done = stats.files;
    s.items_total = 0;
    s.bytes_done = stats.bytes;
    report(progress, std::nullopt,
           "Device backup holds " + format::thousands(stats.files) + " files (" +
               format::fixed(static_cast<double>(stats.bytes) / GB, 1) + " GB) in " + backup_dir.string(),
           s);
    lockdown.reset();
    // Stop is checked first because a stopped backup may also surface as an exception, and must
    // count as cancelled rather than failed.
    if (failure) {
        // Stopped: the backup service has put the earlier backup back.
        if (should_stop && should_stop()) throw BackupCancelled();
        // Rethrown to look at its type. Anything but a full disk goes on unchanged.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            if (is_disk_full(e))
                throw runtime_error("The drive of the device-backup folder " + backup_dir.string() +
                                    " is full. The earlier device backup was kept; free some space and try again.");
            throw;
        }
    }

    // Stop may also come once the backup has succeeded: the export is then skipped.
    if (should_stop && should_stop()) throw BackupCancelled();

    report(progress, 90.0, "Backup finished. Reading the messages database...");
    fs::path export_dir = (fs::absolute(dest_root) / "Messages" / platform::utf8_path(device_folder)).lexically_normal();
    MessagesBackupResult result;
    // Fills only the base part of the result; `dest` is set separately below. `password` is the
    // one that opened the backup, which may differ from the one passed in.
    static_cast<messages_export::ExportResult&>(result) = messages_export::export_messages(
        udid_folder, export_dir, password, progress, split_attachments, media_layout);
    report(progress, 100.0,
           "Messages done: " + std::to_string(result.messages) + " messages in " + std::to_string(result.conversations) +
               " conversations exported.");
    result.dest = export_dir.string();
    return result;
}

}  // namespace velmora::backend
