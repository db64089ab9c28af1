// Device services over Velmora's own client: the usbmux listing, lockdown
// connections (paired as needed, in TLS) and the services started over them.
//
// Threading: the listing may be called from any thread. One lockdown connection
// serialises its own calls with a mutex; separate connections are independent.
#include <mutex>

#include "velmora/device/afc_client.h"
#include "velmora/device/lockdown_client.h"
#include "velmora/device/own_backup_transport.h"
#include "velmora/device/pairing_failures.h"
#include "velmora/device/usbmux_client.h"

namespace velmora::device {
namespace {

using namespace detail;
using namespace std::chrono_literals;

// Bounds the listing that connect() makes to find a device id; list_devices() uses its caller's
// timeout instead.
constexpr auto kLookupLimit = 10s;

class OwnLockdown final : public Lockdown {
public:
    OwnLockdown(std::unique_ptr<LockdownClient> client, PairRecord record)
        : client_(std::move(client)), record_(std::move(record)) {}

    const std::string& udid() const override { return client_->udid(); }

    // The client takes the domain before the key, the reverse of this interface, so the arguments
    // are swapped. The plist stays owned by value until the JSON copy has been built.
    nlohmann::json get_value(const std::string& key, const std::string& domain) override {
        std::lock_guard lock(mutex_);
        PlistPtr value = client_->get_value(domain, key);
        return plist_to_json(value.get());
    }

    std::unique_ptr<AfcClient> start_afc() override {
        std::lock_guard lock(mutex_);
        return std::make_unique<OwnAfcClient>(start("com.apple.afc", std::nullopt));
    }

    // The lock is held over the whole sequence, so no other call on this object can put a request
    // between the steps. The record's escrow bag goes to the backup service only; AFC is started
    // without one.
    std::unique_ptr<BackupService> start_backup_service() override {
        std::lock_guard lock(mutex_);
        OwnBackupServices services;
        services.values = client_->get_value("", "");
        services.afc = std::make_unique<OwnAfcClient>(start("com.apple.afc", std::nullopt));
        services.backup.emplace(start("com.apple.mobilebackup2", record_.escrow_bag));
        // Captures copies rather than this, so the callback stays valid after this object is gone
        // and never needs mutex_.
        services.post = [device_id = client_->device_id(), udid = client_->udid(), record = record_](
                            const std::string& notification) { post_notification(device_id, udid, record, notification); };
        return make_own_backup_service(std::move(services), client_->udid());
    }

private:
    // The caller must already hold mutex_. It is not recursive, so locking again here would
    // deadlock.
    DeviceConnection start(const std::string& name, const std::optional<std::string>& escrow_bag) {
        StartedService service = client_->start_service(name, escrow_bag);
        return client_->connect_service(service, name);
    }

    // Tells the phone's other services about a sync over a lockdown connection of
    // its own (the notification proxy ends its connection after each post).
    static void post_notification(std::uint32_t device_id, const std::string& udid, const PairRecord& record,
                                  const std::string& notification) {
        LockdownClient client(device_id, udid);
        // When no session can be started the notification is dropped silently; exceptions from the
        // other steps reach the caller.
        if (!client.start_session(record)) return;
        const std::string name = "com.apple.mobile.notification_proxy";
        DeviceConnection link = client.connect_service(client.start_service(name, std::nullopt), name);
        post_to_notification_proxy(link, notification);
    }

    std::mutex mutex_;  // one request at a time on this connection
    std::unique_ptr<LockdownClient> client_;
    // Kept after the session has started, for the escrow bag and for the sessions that
    // post_notification opens.
    PairRecord record_;
};

class OwnDeviceServices final : public DeviceServices {
public:
    std::vector<DeviceEntry> list_devices(std::chrono::milliseconds timeout) override {
        std::vector<DeviceEntry> entries;
        // The usbmux device id is left out of the entries, which is why connect() lists the
        // devices again to find it from the UDID.
        for (const auto& d : usbmux_list_devices(timeout)) entries.push_back({d.udid, d.connection});
        return entries;
    }

    std::unique_ptr<Lockdown> connect(const std::string& udid, const ConnectOptions& options) override {
        if (udid.empty()) throw Failure(FailureSource::usbmux, FailureKind::link_lost, "Could not connect to the iPhone (no serial number given)");
        // The loop below does not stop at a match, so if a phone is listed twice, say over USB and
        // over the network, the last entry is used.
        std::optional<std::uint32_t> device_id;
        for (const auto& d : usbmux_list_devices(kLookupLimit))
            if (d.udid == udid) device_id = d.device_id;
        if (!device_id) throw Failure(FailureSource::usbmux, FailureKind::link_lost, "Could not connect to the iPhone (device not found)");

        auto client = std::make_unique<LockdownClient>(*device_id, udid);
        // Stays empty when the service holds no record. An empty record and a session refused with
        // an existing one take the same path: a not-paired failure, or a new pairing if autopair
        // is set.
        std::optional<PairRecord> record;
        if (auto bytes = usbmux_read_pair_record(udid)) record = read_pair_record(*bytes);
        if (record && client->start_session(*record)) return std::make_unique<OwnLockdown>(std::move(client), *record);
        if (!options.autopair) throw not_paired_failure();

        // Pairs over the same client that may just have refused a session, then proves the new
        // record by starting a session with it before handing out a connection.
        PairRecord paired = client->pair(options.pairing_wait);
        if (!client->start_session(paired))
            throw Failure(FailureSource::lockdown, FailureKind::protocol,
                          "Could not connect to the iPhone (it refused the pairing it had just accepted)");
        return std::make_unique<OwnLockdown>(std::move(client), std::move(paired));
    }
};

}  // namespace

std::shared_ptr<DeviceServices> open_own_device_services() { return std::make_shared<OwnDeviceServices>(); }

}  // namespace velmora::device
