#pragma once
// An in-memory iPhone behind the device-services interfaces, for unit tests of the
// engines that need no simulator: a file tree with bytes and times, lockdown values,
// and the faults engines must survive (a locked phone, a failing stat or read, an
// unplug after N bytes). Failures carry the same kinds and AFC texts as the real layer.
//
// Threading: every operation takes the phone's mutex, so a test may flip `locked`
// or add files from another thread while an engine runs.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/device/device_services.h"

namespace velmora::testing {

struct FakeFile {
    std::string bytes;
    std::optional<double> mtime = 1700000000.0;  // absent: the phone gives no time
    bool fail_stat = false;                      // stat answers "input/output error"
    bool fail_read = false;                      // read answers "read error"
};

class FakePhone {
public:
    explicit FakePhone(std::string udid = "00008030-000A1B2C3D4E5F60") : udid(std::move(udid)) {}

    // Adds a file and any missing parent folders; returns it for further setup.
    FakeFile& add_file(const std::string& path, std::string bytes, std::optional<double> mtime = 1700000000.0);
    void add_folder(const std::string& path);
    bool exists(const std::string& path) const;

    // Lock-guarded setters for use while an engine runs on another thread.
    void set_locked(bool value);
    std::vector<std::string> removed_paths() const;
    int open_handles() const;  // handles opened and not yet closed

    std::string udid;
    std::string connection = "USB";
    // Lockdown values without a domain, and per domain.
    nlohmann::json values = {{"DeviceName", "Test iPhone"}, {"ProductVersion", "17.5"}, {"ProductType", "iPhone15,2"}};
    nlohmann::json domains = {{"com.apple.mobile.backup", {{"WillEncrypt", false}}}};
    // A failure kind that connect() raises ("PairingDialogResponsePending",
    // "PasswordProtected", "UserDeniedPairing", "LockdownError"); empty connects.
    std::string connect_failure;
    // After this many bytes were read in all, the phone is gone: every later call
    // fails as a lost connection does.
    std::optional<std::uint64_t> unplug_after_bytes;
    bool locked = false;  // file-service calls answer "permission denied"

private:
    friend class FakeAfcClient;
    friend class FakeLockdown;
    friend class FakeDeviceServices;
    mutable std::mutex mutex_;
    std::map<std::string, FakeFile> files_;
    std::set<std::string> folders_{"/"};
    std::vector<std::string> removed_;
    std::uint64_t bytes_read_ = 0;
    bool gone_ = false;
    int open_handles_ = 0;
};

class FakeDeviceServices : public device::DeviceServices {
public:
    explicit FakeDeviceServices(std::vector<std::shared_ptr<FakePhone>> phones = {}) : phones(std::move(phones)) {}

    std::vector<device::DeviceEntry> list_devices(std::chrono::milliseconds timeout) override;
    std::unique_ptr<device::Lockdown> connect(const std::string& udid, const device::ConnectOptions& options) override;

    std::vector<std::shared_ptr<FakePhone>> phones;
    bool listing_times_out = false;
    int connects = 0;  // connect() calls so far
};

}  // namespace velmora::testing
