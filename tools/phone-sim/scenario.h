#pragma once
// The scenario file: which phones are attached, what they serve as /DCIM, and
// which faults they show. Loading checks everything up front so that a typo is
// an error naming the key and the device, never a silently ignored fault.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/phone-sim/backup_script.h"

namespace velmora::phonesim {

struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DeviceSetup {
    std::string udid;
    std::string name;
    std::string ios = "17.5";
    std::string model = "iPhone15,2";
    std::string connection = "USB";  // "USB" or "Network"
    std::filesystem::path dcim;      // absolute host folder served as /DCIM
    std::string trust = "paired";    // "paired", "prompt", "passcode", "denied"
    bool will_encrypt = false;

    // Faults. Device paths are normalised ("/DCIM/100APPLE/IMG_0001.JPG").
    std::uint64_t locked_for_first_n_afc_calls = 0;
    std::optional<std::uint64_t> disappear_after_bytes;
    std::set<std::string> fail_stat;
    std::set<std::string> fail_read;
    bool no_mtime_all = false;
    std::set<std::string> no_mtime;
    double throughput_mbps = 0;  // 0: no cap; MB = 1,048,576 bytes
    double latency_ms = 0;  // fractions allowed: 0.5 ms is a realistic USB round trip
    std::optional<std::uint64_t> afc_free_bytes;
    std::optional<std::uint64_t> afc_max_connections;  // file-service connections served at once

    // The backup service. `backup_files` holds DOMAIN/relative/path files (empty:
    // the phone has nothing to back up). A password makes every backup encrypted.
    std::filesystem::path backup_files;
    std::string backup_password;
    std::uint32_t backup_password_rounds = 10000000;  // PBKDF2-SHA256 rounds, as phones use
    struct Refusal {
        std::uint64_t code = 0;
        std::string text;
    };
    std::optional<Refusal> backup_refusal;
    // Played in place of the normal backup on each Backup request (backup_script.h).
    std::optional<BackupScript> backup_script;
};

struct Scenario {
    std::vector<DeviceSetup> devices;
};

// Reads and checks a scenario file; relative `dcim` folders are taken from the
// file's own folder. Throws ScenarioError with a message fit for the user.
Scenario load_scenario(const std::filesystem::path& file);

// "/DCIM//100APPLE/./x" -> "/DCIM/100APPLE/x"; absent when the path holds ".."
// or a NUL, so no client path can climb out of the served folder.
std::optional<std::vector<std::string>> split_device_path(const std::string& path);
std::string join_device_path(const std::vector<std::string>& parts);

// The UDID as libusbmuxd shows it: it puts a "-" after the 8th character of any
// 24-character serial, so the simulator uses that form everywhere.
std::string canonical_udid(const std::string& udid);

}  // namespace velmora::phonesim
