/*
 * Carries the shared backup session over services that are already started: its bytes go through
 * the backup connection, notifications through `post`, and the sync lock through AFC. A lost
 * backup connection is thrown as backup_link_lost(), while trouble with a notification is dropped
 * and a Failure from the lock becomes a plain result. The lock methods share lock_handle_, so the
 * order is open, lock, release.
 */
#include "velmora/device/own_backup_transport.h"

#include "velmora/device/backup_protocol.h"

namespace velmora::device::detail {
namespace {

constexpr const char* kSyncLockFile = "/com.apple.itunes.lock_sync";
constexpr int kWouldBlock = 19;

class OwnBackupTransport final : public BackupTransport {
public:
    // `backup` and `afc` must be set, as they are used without a test; `post` may be empty.
    explicit OwnBackupTransport(OwnBackupServices services) : s_(std::move(services)) {}

    void send(const char* data, std::size_t size) override {
        try {
            s_.backup->send(data, size);
        } catch (const LinkError&) {
            throw backup_link_lost();
        }
    }

    std::size_t receive_some(char* data, std::size_t size, std::chrono::milliseconds wait) override {
        try {
            return s_.backup->receive_some(data, size, wait);
        } catch (const LinkError&) {
            throw backup_link_lost();
        }
    }

    void post_notification(const char* name) override {
        try {
            if (s_.post) s_.post(name);
        } catch (...) {
            // The phone's other services hear of the sync if they can; the backup goes on.
        }
    }

    bool open_sync_lock() override {
        try {
            lock_handle_ = s_.afc->open(kSyncLockFile, "r+");
        } catch (const Failure&) {
            // Zero stands for no open file, here and in release_sync_lock().
            lock_handle_ = 0;
        }
        return lock_handle_ != 0;
    }

    LockAttempt lock_sync() override {
        try {
            int status = s_.afc->lock(lock_handle_, AfcLock::exclusive);
            if (status == 0) return LockAttempt::locked;
            // Busy is told apart from failed, so the caller can tell a lock held elsewhere from
            // one it cannot get.
            return status == kWouldBlock ? LockAttempt::busy : LockAttempt::failed;
        } catch (const Failure&) {
            return LockAttempt::failed;
        }
    }

    void release_sync_lock(bool locked) override {
        // Covers a failed open and a second call, as the handle is cleared below even after a
        // Failure.
        if (!lock_handle_) return;
        try {
            if (locked) s_.afc->lock(lock_handle_, AfcLock::unlock);
            s_.afc->close(lock_handle_);
        } catch (const Failure&) {
        }
        lock_handle_ = 0;
    }

private:
    OwnBackupServices s_;
    std::uint64_t lock_handle_ = 0;
};

}  // namespace

std::unique_ptr<BackupService> make_own_backup_service(OwnBackupServices services, const std::string& udid) {
    // Taken out first: arguments are evaluated in no fixed order, so `services` could already be
    // moved from when its values are read.
    PlistPtr values = std::move(services.values);
    return make_backup_session(std::make_unique<OwnBackupTransport>(std::move(services)), std::move(values), udid);
}

}  // namespace velmora::device::detail
