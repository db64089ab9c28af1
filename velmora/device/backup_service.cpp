// The backup service over libimobiledevice: the transport of the shared backup
// protocol (backup_protocol.cpp) on a MobileBackup2 connection, the notification
// proxy and the sync lock through AFC.
//
// Threading: used by one thread (the backup run).
#include <chrono>

#include <libimobiledevice/mobilebackup2.h>
#include <libimobiledevice/notification_proxy.h>
#include <libimobiledevice/service.h>

#include "velmora/device/backup_protocol.h"
#include "velmora/device/imobiledevice_internal.h"

namespace velmora::device::detail {
namespace {

// A read that ends sooner than this with nothing was not a wait but a closed
// connection.
constexpr auto CLOSED_READ = std::chrono::milliseconds(100);

// A service that would not start: the link to the phone failed, or lockdown refused.
Failure service_start_failure(lockdownd_error_t err, const std::string& message) {
    // A mux error means usbmux could not carry the request to the phone, so it counts as a lost
    // link. Every other code becomes a lockdown protocol failure, and the callers put its number
    // in the message.
    if (err == LOCKDOWN_E_MUX_ERROR) return Failure(FailureSource::usbmux, FailureKind::link_lost, message);
    return Failure(FailureSource::lockdown, FailureKind::protocol, message);
}

// These deleters let unique_ptr own the library's C handles. unique_ptr skips the deleter for
// null, so an owner that was never filled frees nothing.
struct NpDeleter {
    void operator()(np_client_t c) const { np_client_free(c); }
};
struct AfcDeleter {
    void operator()(afc_client_t c) const { afc_client_free(c); }
};
struct ConnectionDeleter {
    void operator()(idevice_connection_t c) const { idevice_disconnect(c); }
};

// The constructor either leaves both connections open or throws, so the other methods use afc_ and
// connection_ without checking them. The sync lock is separate: open_sync_lock comes first, then
// lock_sync, then release_sync_lock.
class ImdBackupTransport final : public BackupTransport {
public:
    // `lockdown` is borrowed for the constructor only and not stored, which is why
    // post_notification makes a client of its own later.
    ImdBackupTransport(std::shared_ptr<DeviceHandle> device, lockdownd_client_t lockdown)
        : device_(std::move(device)) {
        afc_ = start<afc_client_private, AfcDeleter>(lockdown, "com.apple.afc", [&](auto service, afc_client_t* out) {
            return afc_client_new(device_->get(), service, out) == AFC_E_SUCCESS;
        });
        lockdownd_service_descriptor_t raw_service = nullptr;
        // The escrow bag from the pairing record goes with this request, so that the service can
        // work with protected data while the phone is locked.
        lockdownd_error_t err = lockdownd_start_service_with_escrow_bag(lockdown, MOBILEBACKUP2_SERVICE_NAME, &raw_service);
        // Owned before the error check, so the throw below releases the descriptor too.
        ServiceDescriptorPtr service(raw_service);
        if (err != LOCKDOWN_E_SUCCESS)
            throw service_start_failure(err,
                          "Could not start the iPhone's backup service (lockdown error " + std::to_string(err) + ")");
        idevice_connection_t connection = nullptr;
        if (idevice_connect(device_->get(), service->port, &connection) != IDEVICE_E_SUCCESS)
            throw Failure(FailureSource::usbmux, FailureKind::link_lost, "Could not open the iPhone's backup service (connection failed)");
        // Owned before SSL is tried: if the next step throws, the members already built are
        // destroyed and the connection is closed.
        connection_.reset(connection);
        if (service->ssl_enabled && idevice_connection_enable_ssl(connection) != IDEVICE_E_SUCCESS)
            throw Failure(FailureSource::usbmux, FailureKind::link_lost, "Could not open the iPhone's backup service (secure connection failed)");
    }

    void send(const char* data, std::size_t size) override {
        std::size_t sent = 0;
        while (sent < size) {
            std::uint32_t n = 0;
            // The library counts in 32 bits, so a call takes at most 1 GiB (1u << 30). With full
            // sends, 2 GiB + 5 bytes go out as 1 GiB, 1 GiB and 5 bytes.
            auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(size - sent, 1u << 30));
            // A send may take only part of the chunk, and the loop goes on from there. Success
            // with 0 bytes counts as a lost link, since the loop would otherwise never end.
            if (idevice_connection_send(connection_.get(), data + sent, chunk, &n) != IDEVICE_E_SUCCESS || n == 0)
                throw backup_link_lost();
            sent += n;
        }
    }

    std::size_t receive_some(char* data, std::size_t size, std::chrono::milliseconds wait) override {
        // The start time separates silence from a closed connection when the error code alone does
        // not. With a wait of 500 ms, a result without data or timeout code throws after 3 ms but
        // returns 0 after 500 ms.
        auto began = std::chrono::steady_clock::now();
        std::uint32_t n = 0;
        auto request = static_cast<std::uint32_t>(std::min<std::size_t>(size, 1u << 30));
        idevice_error_t err = idevice_connection_receive_timeout(connection_.get(), data, request, &n,
                                                                 static_cast<unsigned>(wait.count()));
        // Bytes that arrived are handed over even when the call also reports an error.
        if (n > 0) return n;
        // Nothing came: a read that ran its time is a wait, one that ended at once a
        // closed connection.
        if (err != IDEVICE_E_TIMEOUT && std::chrono::steady_clock::now() - began < CLOSED_READ) throw backup_link_lost();
        return 0;
    }

    // The notification proxy ends its connection after each post (libimobiledevice
    // sends its shutdown with it), so every post has a connection of its own.
    void post_notification(const char* notification) override {
        lockdownd_client_t raw = nullptr;
        if (lockdownd_client_new_with_handshake(device_->get(), &raw, "velmora") != LOCKDOWN_E_SUCCESS) {
            if (raw) lockdownd_client_free(raw);
            return;
        }
        std::unique_ptr<lockdownd_client_private, decltype(&lockdownd_client_free)> lockdown(raw, lockdownd_client_free);
        lockdownd_service_descriptor_t service_raw = nullptr;
        lockdownd_error_t err = lockdownd_start_service(lockdown.get(), NP_SERVICE_NAME, &service_raw);
        ServiceDescriptorPtr service(service_raw);
        if (err != LOCKDOWN_E_SUCCESS) return;
        np_client_t np = nullptr;
        if (np_client_new(device_->get(), service.get(), &np) != NP_E_SUCCESS) return;
        // Declared last, so the proxy client is freed first, then the descriptor, then the
        // lockdown client.
        std::unique_ptr<np_client_private, NpDeleter> owner(np);
        np_post_notification(np, notification);
    }

    bool open_sync_lock() override {
        // A handle of 0 stands for no open file, and release_sync_lock relies on that. Release an
        // open handle before opening again, as this call overwrites it.
        if (afc_file_open(afc_.get(), "/com.apple.itunes.lock_sync", AFC_FOPEN_RW, &lock_handle_) != AFC_E_SUCCESS)
            lock_handle_ = 0;
        return lock_handle_ != 0;
    }

    LockAttempt lock_sync() override {
        // The request does not wait for another holder: AFC answers that it would block, and this
        // becomes busy. Nothing is retried here.
        afc_error_t err = afc_file_lock(afc_.get(), lock_handle_, AFC_LOCK_EX);
        if (err == AFC_E_SUCCESS) return LockAttempt::locked;
        return err == AFC_E_OP_WOULD_BLOCK ? LockAttempt::busy : LockAttempt::failed;
    }

    void release_sync_lock(bool locked) override {
        // Makes a second call, or one after a failed open, do nothing.
        if (!lock_handle_) return;
        if (locked) afc_file_lock(afc_.get(), lock_handle_, AFC_LOCK_UN);
        afc_file_close(afc_.get(), lock_handle_);
        lock_handle_ = 0;
    }

private:
    // Starts a lockdown service and lets `make` open a client on it. The descriptor is only lent
    // to `make` and is released when this returns; `make` reports success and stores the client
    // through its second argument.
    template <typename T, typename Deleter, typename Make>
    std::unique_ptr<T, Deleter> start(lockdownd_client_t lockdown, const char* name, Make make) {
        lockdownd_service_descriptor_t raw = nullptr;
        lockdownd_error_t err = lockdownd_start_service(lockdown, name, &raw);
        ServiceDescriptorPtr service(raw);
        if (err != LOCKDOWN_E_SUCCESS)
            throw service_start_failure(err,
                          std::string("Could not start the iPhone's service ") + name + " (lockdown error " +
                              std::to_string(err) + ")");
        T* client = nullptr;
        if (!make(service.get(), &client)) throw Failure(FailureSource::usbmux, FailureKind::link_lost, std::string("Could not open the iPhone's service ") + name);
        return std::unique_ptr<T, Deleter>(client);
    }

    // Members are destroyed in reverse order, so both connections close before this reference to
    // the device they were opened on is dropped.
    std::shared_ptr<DeviceHandle> device_;
    std::unique_ptr<afc_client_private, AfcDeleter> afc_;
    std::unique_ptr<idevice_connection_private, ConnectionDeleter> connection_;
    std::uint64_t lock_handle_ = 0;
};

}  // namespace

std::unique_ptr<BackupService> make_backup_service(std::shared_ptr<DeviceHandle> device, lockdownd_client_t lockdown,
                                                   const std::string& udid) {
    plist_t raw = nullptr;
    // With neither domain nor key, lockdown returns the whole root domain as one dictionary.
    lockdownd_get_value(lockdown, nullptr, nullptr, &raw);
    PlistPtr values(raw);
    // The transport must be connected before the session is made, because the session reads from
    // it at once. A failure thrown here goes to the caller, and `values` is released on the way.
    auto transport = std::make_unique<ImdBackupTransport>(std::move(device), lockdown);
    return make_backup_session(std::move(transport), std::move(values), udid);
}

}  // namespace velmora::device::detail
