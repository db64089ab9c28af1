/*
 * Builds the pre-flight rows in a fixed order: driver, disk, connected phone, trust.
 * run_all_checks drives the rest: the disk row is made whatever the driver check says, the two
 * phone rows need a working driver, and the trust question needs a listed phone. A phone or driver
 * problem becomes a row with a detail and a fix, while a destination fault that is neither a
 * missing drive nor a system failure goes up to the caller. The phone checks of one run share a
 * single device services object, and no state outlives the call.
 */
#include "velmora/syscheck/syscheck.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

#include "platform/device_service_probe.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "velmora/common.h"
#include "velmora/errors.h"
#include "velmora/format.h"
#include "platform/utf8_path.h"

namespace velmora::syscheck {
namespace {

constexpr std::chrono::milliseconds kListingLimit{10'000};
constexpr std::chrono::milliseconds kPairingWait{1'000};
// The failure's own text; a failure without one (a bare time-out) says what it is.
std::string error_text(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty()) return text;
    return failure_kind(e) == FailureKind::timeout ? "no answer in time" : "no details given";
}

// Each call with null opens the services anew, so a caller making several device calls resolves
// the pointer once and passes the result on.
std::shared_ptr<device::DeviceServices> or_real(std::shared_ptr<device::DeviceServices> services) {
    return services ? std::move(services) : device::open_device_services();
}

// One entry per pairing answer with wording of its own; a kind not listed gets the general text at
// the end of trust_failure.
struct TrustFailureText {
    FailureKind kind;
    const char* detail;
    const char* fix;
};

constexpr TrustFailureText kTrustFailures[] = {
    {FailureKind::trust_pending, "Waiting for you to tap 'Trust' on the iPhone.",
     "Unlock your iPhone and tap 'Trust' on the popup, then re-run checks."},
    {FailureKind::locked, "The iPhone is locked.", "Unlock your iPhone with its passcode, then re-run checks."},
    {FailureKind::trust_denied, "'Don't Trust' was tapped on the iPhone.", "Reconnect the cable and tap 'Trust' this time."},
};

// A match sets awaits_user for trust_pending and locked but not for trust_denied, where the user
// has already answered. device_info stays empty on every path.
TrustResult trust_failure(const std::exception& e) {
    // The phone's answers to pairing only: a locked phone's file service is no answer to it.
    if (failure_source(e) == FailureSource::lockdown) {
        for (const auto& t : kTrustFailures)
            if (failure_kind(e) == t.kind) return {false, t.detail, t.fix, std::nullopt, t.kind != FailureKind::trust_denied};
    }
    // awaits_user is left out of this list and so keeps its default, false.
    return {false, "Could not talk to the iPhone: " + error_text(e), "Reconnect the USB cable and unlock the phone.",
            std::nullopt};
}

// Throws on a value that is not text. The callers have their own fallback for that: check_trust
// shows placeholders, paired_name returns nullopt.
std::string string_value(device::Lockdown& lockdown, const char* key) {
    nlohmann::json value = lockdown.get_value(key);
    if (!value.is_string()) throw runtime_error(std::string(key) + " is not text");
    return value.get<std::string>();
}

}  // namespace

// An empty list counts as ok, so the answer means something only once the rows are filled. Skipped
// rows are stored as not ok and count as failures.
bool SystemStatus::all_ok() const {
    for (const auto& c : checks)
        if (!c.ok) return false;
    return true;
}

// Seconds become whole milliseconds with the remainder cut off: 2.0 gives 2000, 0.0005 gives 0.
bool usbmuxd_port_open(double timeout) {
    return platform::device_service_answers(std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
}

bool itunes_registry_present() { return platform::device_driver_present(ITUNES_REG_KEYS); }

bool amds_service_exists() { return platform::device_service_installed(); }

// The probes run in order and stop at the first yes, so an answering service passes without a look
// for the driver. The other two only choose between two failing rows: start the service, or
// install the driver.
CheckResult check_apple_driver(const DriverProbes& probes) {
    if (probes.port_open())
        return {DRIVER_CHECK, true,
                platform::device_service_running_detail(), ""};
    if (probes.registry_present() || probes.service_exists())
        return {DRIVER_CHECK, false, "The Apple driver is installed but its device service is not responding.",
                platform::device_service_start_fix()};
    return {DRIVER_CHECK, false, "No Apple iPhone driver was found on this PC.", platform::device_service_install_fix()};
}

// The limit is 5 * 1073741824 = 5368709120 bytes: exactly that many pass, one byte fewer fails.
CheckResult disk_space_result(std::uint64_t free_bytes) {
    // Judged on the exact value, so 4.96 GB shows as "5.0 GB" and still fails. The size
    // reads in the unit that fits it, as the page's chip beside it does.
    bool ok = free_bytes >= static_cast<std::uint64_t>(MIN_FREE_GB) * 1073741824ULL;
    // Clamped before the cast, since a count above INT64_MAX would turn negative as a signed
    // number. The verdict above has already used the unclamped value.
    auto shown = static_cast<std::int64_t>(std::min<std::uint64_t>(free_bytes, INT64_MAX));
    return {DISK_CHECK, ok, format::size_text(shown) + " free at destination drive.",
            ok ? "" : "Free up space or choose a destination with at least " + std::to_string(MIN_FREE_GB) +
                          " GB free."};
}

CheckResult check_disk_space(const std::string& dest_folder) {
    std::uint64_t free = 0;
    try {
        free = platform::free_bytes(platform::utf8_path(dest_folder));
    } catch (const std::exception& e) {
        // Only a failure of the operating system says something about the folder; any other is
        // passed on unchanged.
        if (failure_source(e) != FailureSource::system) throw;
        return {DISK_CHECK, false, "Could not check destination folder: " + error_text(e),
                "Choose a different destination folder."};
    }
    return disk_space_result(free);
}

// A returned row is final and takes the place of the free space measurement; nullopt means the
// measurement can go ahead.
std::optional<CheckResult> check_destination(const std::string& dest_folder) {
    try {
        common::make_destination(platform::utf8_path(dest_folder));
    } catch (const DestinationMissing&) {
        return CheckResult{DISK_CHECK, false, "The destination drive is not connected: " + dest_folder,
                           "Plug in the drive, or choose another destination folder."};
    }
    return std::nullopt;
}

// The list of phones is empty exactly when the row fails, so run_all_checks can test the list
// alone.
std::pair<CheckResult, std::vector<device::DeviceEntry>> check_device_connected(
    std::shared_ptr<device::DeviceServices> services) {
    std::vector<device::DeviceEntry> listed;
    try {
        listed = or_real(std::move(services))->list_devices(kListingLimit);
    } catch (const std::exception& e) {
        return {{CONNECTED_CHECK, false, "Could not query connected devices: " + error_text(e),
                 "Reconnect your iPhone with its USB cable."},
                {}};
    }
    std::vector<device::DeviceEntry> kept = kept_devices(listed);
    if (kept.empty())
        return {{CONNECTED_CHECK, false, "No iPhone detected.", "Plug in your iPhone with its USB cable and unlock it."},
                {}};
    // The count is read before `kept` is moved from, because a braced list evaluates its elements
    // left to right.
    return {{CONNECTED_CHECK, true, format::counted(static_cast<std::int64_t>(kept.size()), "iPhone", "iPhones") + " detected over USB.", ""},
            std::move(kept)};
}

// Trust is decided by the connect call alone, made with pairing allowed. The values read
// afterwards are only for display.
TrustResult check_trust(const std::string& udid, std::shared_ptr<device::DeviceServices> services) {
    std::unique_ptr<device::Lockdown> lockdown;
    try {
        lockdown = or_real(std::move(services))->connect(udid, {.autopair = true, .pairing_wait = kPairingWait});
    } catch (const std::exception& e) {
        return trust_failure(e);
    }
    DeviceInfo info;
    try {
        info = {string_value(*lockdown, "DeviceName"), string_value(*lockdown, "ProductVersion"),
                string_value(*lockdown, "ProductType"), udid};
    } catch (const std::exception&) {
        // All or nothing: one unreadable value replaces name, version and model together. The
        // check still passes, because the connection was made.
        info = {"iPhone", "?", "?", udid};
    }
    lockdown.reset();  // closes now; the device layer swallows failures of the close
    // The detail text must stay ahead of the move of `info` in this list, as it reads from the
    // same record.
    return {true, "Trusted: " + info.name + " (iOS " + info.ios + ")", "", std::move(info)};
}

// A phone listed both over USB and over the network is kept once, by its USB entry. As soon as one
// entry qualifies, phones seen only over the network are left out.
std::vector<device::DeviceEntry> kept_devices(const std::vector<device::DeviceEntry>& listed) {
    std::vector<device::DeviceEntry> kept;
    for (const auto& d : listed)
        if (d.connection.empty() || d.connection == "USB") kept.push_back(d);
    // A phone seen only over the network still counts.
    if (kept.empty()) kept = listed;
    return kept;
}

std::optional<std::string> paired_name(const std::string& udid, std::shared_ptr<device::DeviceServices> services) {
    try {
        auto lockdown = or_real(std::move(services))->connect(udid, {.autopair = false});
        return string_value(*lockdown, "DeviceName");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SystemStatus run_all_checks(const std::string& dest_folder, std::shared_ptr<device::DeviceServices> services,
                            const std::string& preferred) {
    SystemStatus status;
    const CheckResult driver = check_apple_driver();
    status.checks.push_back(driver);
    // Must come before the measurement, which needs the folder to exist. A missing drive supplies
    // the disk row itself, so there is one disk row either way.
    std::optional<CheckResult> drive_missing = check_destination(dest_folder);
    status.checks.push_back(drive_missing ? *drive_missing : check_disk_space(dest_folder));
    // Both phone rows are still added, so the list has four rows here too, and no device call is
    // made.
    if (!driver.ok) {
        status.checks.push_back({CONNECTED_CHECK, false, "Skipped - install the Apple driver first.", ""});
        status.checks.push_back({TRUST_CHECK, false, "Skipped - install the Apple driver first.", ""});
        return status;
    }
    // Resolved once here; passing null on would make the listing, the trust check and each name
    // query open services of their own.
    services = or_real(std::move(services));
    auto [connected, devices] = check_device_connected(services);
    status.checks.push_back(std::move(connected));
    status.devices = std::move(devices);
    // With no phone kept, no trust row is added: the list ends at three rows, and the failing
    // connection row already makes all_ok false.
    if (!status.devices.empty()) {
        // With several phones, only the chosen one (else the first listed) is asked
        // for its trust: the others are not made to show a prompt.
        status.udid = status.devices.front().udid;
        for (const auto& d : status.devices)
            if (!preferred.empty() && d.udid == preferred) status.udid = preferred;
        TrustResult trust = check_trust(status.udid, services);
        status.checks.push_back({TRUST_CHECK, trust.ok, std::move(trust.detail), std::move(trust.fix)});
        status.device_info = std::move(trust.device_info);
        status.trust_awaits_user = trust.awaits_user;
        // The phone asked for trust is left out, as its name is in device_info when it passed. A
        // phone that gives no name simply has no entry.
        if (status.devices.size() > 1) {
            for (const auto& d : status.devices)
                if (d.udid != status.udid)
                    if (auto name = paired_name(d.udid, services)) status.names[d.udid] = *name;
        }
    }
    return status;
}

void to_json(Json& j, const CheckResult& r) {
    j = Json{{"name", r.name}, {"ok", r.ok}, {"detail", r.detail}, {"fix", r.fix}};
}

void to_json(Json& j, const DeviceInfo& d) {
    j = Json{{"name", d.name}, {"ios", d.ios}, {"model", d.model}, {"udid", d.udid}};
}

}  // namespace velmora::syscheck
