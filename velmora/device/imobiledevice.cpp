// Device services over libimobiledevice: the usbmux listing and lockdown connections
// (the file service is in afc.cpp).
//
// Threading: the listing may be called from any thread. One lockdown connection
// serialises its own calls with a mutex; separate connections are independent.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <usbmuxd.h>

#include "velmora/device/afc_status.h"
#include "velmora/device/imobiledevice_internal.h"
#include "velmora/device/pairing_failures.h"
#include "platform/environment.h"
#include "velmora/threads.h"

namespace velmora::device {
namespace {

using namespace detail;

// Passed to libimobiledevice with every lockdown client opened here, for pairing and for sessions
// alike.
constexpr const char* kLabel = "velmora";

// Only the words for a message: lockdown_failure prints the number beside them, so statuses that
// share the default text can still be told apart.
const char* lockdown_text(lockdownd_error_t err) {
    switch (err) {
    case LOCKDOWN_E_INVALID_ARG: return "invalid argument";
    case LOCKDOWN_E_INVALID_CONF: return "no pairing record for this iPhone";
    case LOCKDOWN_E_PLIST_ERROR: return "unreadable answer";
    case LOCKDOWN_E_PAIRING_FAILED: return "pairing failed";
    case LOCKDOWN_E_SSL_ERROR: return "secure session failed";
    case LOCKDOWN_E_DICT_ERROR: return "malformed answer";
    case LOCKDOWN_E_RECEIVE_TIMEOUT: return "no answer in time, connection lost";
    case LOCKDOWN_E_MUX_ERROR: return "connection to the iPhone failed";
    case LOCKDOWN_E_NO_RUNNING_SESSION: return "no session";
    case LOCKDOWN_E_INVALID_RESPONSE: return "invalid answer";
    case LOCKDOWN_E_MISSING_KEY: return "missing key";
    case LOCKDOWN_E_MISSING_VALUE: return "no such value";
    case LOCKDOWN_E_GET_PROHIBITED: return "reading this value is not permitted";
    case LOCKDOWN_E_INVALID_HOST_ID: return "the iPhone does not know this computer";
    case LOCKDOWN_E_SESSION_INACTIVE: return "session inactive";
    case LOCKDOWN_E_INVALID_SERVICE: return "unknown service";
    case LOCKDOWN_E_SERVICE_LIMIT: return "too many services running";
    case LOCKDOWN_E_MISSING_PAIR_RECORD: return "no pairing record for this iPhone";
    case LOCKDOWN_E_INVALID_PAIR_RECORD: return "invalid pairing record";
    case LOCKDOWN_E_SERVICE_PROHIBITED: return "service not permitted";
    case LOCKDOWN_E_ESCROW_LOCKED: return "the iPhone is locked";
    case LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION: return "pairing not permitted over this connection";
    default: return "unexpected error";
    }
}

// The failure for a lockdown status, the three pairing answers told apart.
Failure lockdown_failure(lockdownd_error_t err, const std::string& action) {
    // `action` has to read on from "Could not ", as in "pair with the iPhone". The pairing answers
    // get failures of their own because the user can act on them, and a mux error is reported
    // under usbmux since the link is at fault, not lockdown.
    switch (err) {
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return trust_pending_failure();
    case LOCKDOWN_E_PASSWORD_PROTECTED: return passcode_failure();
    case LOCKDOWN_E_USER_DENIED_PAIRING: return trust_denied_failure();
    case LOCKDOWN_E_MUX_ERROR:
        return Failure(FailureSource::usbmux, FailureKind::link_lost, "Could not " + action + " (connection to the iPhone failed)");
    default: {
        // Locked since it was switched on: the same wait for an unlock as any lock.
        FailureKind kind = err == LOCKDOWN_E_ESCROW_LOCKED ? FailureKind::locked : FailureKind::protocol;
        return Failure(FailureSource::lockdown, kind,
                       "Could not " + action + " (lockdown error " + std::to_string(err) + ": " + lockdown_text(err) + ")");
    }
    }
}

// Answers of the handshake that mean "not paired (any more)".
bool needs_pairing(lockdownd_error_t err) {
    // The last three are answers about the Trust prompt and the passcode; counting them here sends
    // connect into its pairing loop, where a fresh request decides what is reported. Any other
    // status ends connect at once.
    switch (err) {
    case LOCKDOWN_E_INVALID_CONF:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_PASSWORD_PROTECTED:
    case LOCKDOWN_E_USER_DENIED_PAIRING:
        return true;
    default:
        return false;
    }
}

struct LockdownClientDeleter {
    void operator()(lockdownd_client_t c) const { lockdownd_client_free(c); }
};
using LockdownClientPtr = std::unique_ptr<lockdownd_client_private, LockdownClientDeleter>;

// One lockdown session with a phone. The device handle is shared with the file and backup services
// started from it, so they can outlive this object.
class ImdLockdown final : public Lockdown {
public:
    ImdLockdown(std::shared_ptr<DeviceHandle> device, LockdownClientPtr client, std::string udid)
        : device_(std::move(device)), client_(std::move(client)), udid_(std::move(udid)) {}

    const std::string& udid() const override { return udid_; }

    nlohmann::json get_value(const std::string& key, const std::string& domain) override {
        std::lock_guard lock(mutex_);
        plist_t raw = nullptr;
        // A null domain or key is how libimobiledevice is asked for the whole set, so empty
        // strings are turned into null.
        lockdownd_error_t err = lockdownd_get_value(client_.get(), domain.empty() ? nullptr : domain.c_str(),
                                                    key.empty() ? nullptr : key.c_str(), &raw);
        // Takes ownership before the status is checked, so the node is freed on the throwing path
        // as well as after the conversion.
        PlistPtr value(raw);
        if (err != LOCKDOWN_E_SUCCESS) {
            // An empty key with the domain com.apple.mobile.battery gives "Could not read the
            // values of com.apple.mobile.battery from the iPhone", followed by the status.
            std::string what = key.empty() ? "the values" : "'" + key + "'";
            if (!domain.empty()) what += " of " + domain;
            throw lockdown_failure(err, "read " + what + " from the iPhone");
        }
        return plist_to_json(raw);
    }

    std::unique_ptr<AfcClient> start_afc() override {
        std::lock_guard lock(mutex_);
        lockdownd_service_descriptor_t raw = nullptr;
        // Lockdown only starts the service and says where it listens; afc_client_new then opens a
        // separate connection to it through the device handle. A failure of the first step is
        // therefore a lockdown failure, one of the second an AFC failure.
        lockdownd_error_t err = lockdownd_start_service(client_.get(), "com.apple.afc", &raw);
        ServiceDescriptorPtr service(raw);
        if (err != LOCKDOWN_E_SUCCESS) throw lockdown_failure(err, "start the iPhone's file service");
        afc_client_t afc = nullptr;
        afc_error_t aerr = afc_client_new(device_->get(), service.get(), &afc);
        if (aerr != AFC_E_SUCCESS) throw afc_failure(aerr, "open the file service");
        return make_afc_client(device_, afc);
    }

    std::unique_ptr<BackupService> start_backup_service() override {
        // Held for the whole start, because the client lent here is the one get_value and
        // start_afc send their requests on.
        std::lock_guard lock(mutex_);
        return make_backup_service(device_, client_.get(), udid_);
    }

private:
    // Declared before client_ on purpose: members are destroyed in reverse order, so the lockdown
    // client is freed while this reference still keeps the device handle alive.
    std::shared_ptr<DeviceHandle> device_;
    std::mutex mutex_;  // one request at a time on this connection
    LockdownClientPtr client_;
    std::string udid_;
};

// One pairing request over a fresh, session-less lockdown connection.
lockdownd_error_t pair_once(idevice_t device) {
    lockdownd_client_t raw = nullptr;
    lockdownd_error_t err = lockdownd_client_new(device, &raw, kLabel);
    LockdownClientPtr client(raw);
    if (err != LOCKDOWN_E_SUCCESS) return err;
    // With a null record libimobiledevice pairs with this computer's own pairing record.
    return lockdownd_pair(client.get(), nullptr);
}

// The listing's result, shared with the worker that may outlive a timed-out caller.
struct ListJob {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int status = 0;
    std::vector<DeviceEntry> devices;
};

class ImdDeviceServices final : public DeviceServices {
public:
    std::vector<DeviceEntry> list_devices(std::chrono::milliseconds timeout) override {
        // libusbmuxd waits up to 5 s for each answer and takes no limit of its own, so
        // the call runs on a worker that is abandoned when the caller's wait runs
        // out; it ends on its own once libusbmuxd gives up.
        auto job = std::make_shared<ListJob>();
        // Captures the shared_ptr by value: after a timeout the caller's stack is gone while the
        // worker still writes its result.
        start_daemon([job] {
            usbmuxd_device_info_t* list = nullptr;
            int count = usbmuxd_get_device_list(&list);
            std::vector<DeviceEntry> devices;
            // A negative count is an error code, so the loop does not run and the code travels on
            // in `status`.
            for (int i = 0; i < count && list; ++i) {
                const auto& d = list[i];
                // The field is a fixed array; strnlen stops at its end should no NUL be there.
                std::string udid(d.udid, strnlen(d.udid, sizeof d.udid));
                devices.push_back({udid, d.conn_type == CONNECTION_TYPE_NETWORK ? "Network" : "USB"});
            }
            if (list) usbmuxd_device_list_free(&list);
            // Locked only to publish the result. Holding it during the slow listing would keep the
            // caller from returning on time, since wait_for must take the mutex again before it
            // returns.
            std::lock_guard lock(job->mutex);
            job->status = count;
            job->devices = std::move(devices);
            job->done = true;
            job->done_cv.notify_all();
        });

        // Declared after `job`, so it unlocks before the caller's reference goes, which may be the
        // last one to the mutex.
        std::unique_lock lock(job->mutex);
        // The predicate covers a worker that finished before the wait began, as well as spurious
        // wakeups.
        if (!job->done_cv.wait_for(lock, timeout, [&] { return job->done; }))
            throw Failure(FailureSource::usbmux, FailureKind::timeout, "The Apple device service did not list the devices within " +
                                              std::to_string(timeout.count()) + " ms");
        // The status is used as a negated errno: -2 is reported with the text of errno 2. A count
        // of 0 is no error and returns an empty list.
        if (job->status < 0)
            throw Failure(FailureSource::usbmux, FailureKind::link_lost, std::string("Could not reach the Apple device service (usbmuxd): ") +
                                          std::strerror(-job->status));
        return std::move(job->devices);
    }

    std::unique_ptr<Lockdown> connect(const std::string& udid, const ConnectOptions& options) override {
        // libimobiledevice takes an empty serial number as "any phone".
        if (udid.empty()) throw Failure(FailureSource::usbmux, FailureKind::link_lost, "Could not connect to the iPhone (no serial number given)");
        idevice_t raw = nullptr;
        // Both flags are needed to find a phone attached by cable as well as one reached over the
        // network.
        auto lookup = static_cast<idevice_options>(IDEVICE_LOOKUP_USBMUX | IDEVICE_LOOKUP_NETWORK);
        if (idevice_new_with_options(&raw, udid.c_str(), lookup) != IDEVICE_E_SUCCESS || !raw)
            throw Failure(FailureSource::usbmux, FailureKind::link_lost, "Could not connect to the iPhone (device not found)");
        auto device = std::make_shared<DeviceHandle>(raw);

        lockdownd_error_t err = LOCKDOWN_E_UNKNOWN_ERROR;
        // A phone that is already paired returns here, without any pairing request.
        if (auto client = handshake(*device, err)) return std::make_unique<ImdLockdown>(device, std::move(client), udid);
        if (!needs_pairing(err)) throw lockdown_failure(err, "connect to the iPhone");
        if (!options.autopair) throw not_paired_failure();

        // The Trust prompt stays up until the user answers; ask again while it is
        // pending and the caller's wait lasts.
        auto deadline = std::chrono::steady_clock::now() + options.pairing_wait;
        // Asks at least once, whatever the wait. With pairing_wait 0 a pending answer ends the
        // loop at once and becomes trust_pending_failure. With 600 ms, and requests that take no
        // time, it asks at 0, 250, 500 and 600 ms, the last sleep being cut to the 100 ms left.
        for (;;) {
            err = pair_once(device->get());
            // Read after the request, so the time the phone took to answer counts against the
            // caller's wait.
            auto now = std::chrono::steady_clock::now();
            if (err != LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING || now >= deadline) break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250),
                                                                                      deadline - now));
        }
        if (err != LOCKDOWN_E_SUCCESS) throw lockdown_failure(err, "pair with the iPhone");
        // pair_once threw its connection away and opened no session, so the handshake is repeated
        // now that the phone should know this computer.
        if (auto client = handshake(*device, err)) return std::make_unique<ImdLockdown>(device, std::move(client), udid);
        throw lockdown_failure(err, "connect to the iPhone");
    }

private:
    // Returns null exactly when `err` is not success, so callers test the pointer and then read
    // the reason from `err`.
    static LockdownClientPtr handshake(DeviceHandle& device, lockdownd_error_t& err) {
        lockdownd_client_t raw = nullptr;
        err = lockdownd_client_new_with_handshake(device.get(), &raw, kLabel);
        if (err != LOCKDOWN_E_SUCCESS) {
            if (raw) lockdownd_client_free(raw);
            return nullptr;
        }
        return LockdownClientPtr(raw);
    }
};

}  // namespace

std::shared_ptr<DeviceServices> open_imobiledevice_services() { return std::make_shared<ImdDeviceServices>(); }

// The one place that picks the client: libimobiledevice stays the default here.
std::shared_ptr<DeviceServices> open_device_services() {
    // Only the exact text "own" selects the other client; an unset variable or any other value
    // falls through to libimobiledevice.
    if (platform::environment("VELMORA_DEVICE_CLIENT").value_or("") == "own") return open_own_device_services();
    return open_imobiledevice_services();
}

}  // namespace velmora::device
