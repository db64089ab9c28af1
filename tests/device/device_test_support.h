#pragma once
// The phones of the device tests: one camera roll (kTree) served by the simulated
// iPhone and loadable into the fake, and small helpers.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/device/device_services.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::device {

struct PhoneFile {
    std::string path;
    std::string bytes;
    std::optional<double> mtime;
    bool fail_stat = false;
    bool fail_read = false;
};

// Bytes that differ at every offset, so a misplaced chunk shows.
inline std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

inline const char* kPaired = "00008030-0000000000000A01";
inline const char* kFailStat = "/DCIM/100APPLE/IMG_0004.JPG";
inline const char* kFailRead = "/DCIM/100APPLE/IMG_0005.JPG";

inline const std::vector<PhoneFile> kTree = {
    {"/DCIM/100APPLE/IMG_0001.JPG", pattern(1234, 1), 1700000000.0},
    // Larger than one read, not a multiple of it.
    {"/DCIM/100APPLE/IMG_0002.MOV", pattern(3 * 1024 * 1024 + 17, 2), 1700000100.5},
    {"/DCIM/100APPLE/IMG_0003.JPG", "", 1690000000.0},
    {kFailStat, pattern(10, 4), 1700000200.0, true, false},
    {kFailRead, pattern(2000, 5), 1700000300.0, false, true},
    {"/DCIM/101APPLE/IMG_0100.HEIC", pattern(4096, 6), 1710000000.25},
    {"/DCIM/101APPLE/IMG_0101.PNG", pattern(50, 7), std::nullopt},
};

inline const char* kNetwork = "00008030-0000000000000A02";
inline const char* kPrompt = "00008030-0000000000000A03";
inline const char* kPasscode = "00008030-0000000000000A04";
inline const char* kDenied = "00008030-0000000000000A05";
inline const char* kLocked = "00008030-0000000000000A06";   // locked for its first 2 file-service calls; encrypts
inline const char* kUnplugs = "00008030-0000000000000A07";  // gone after 1.5 MiB were read
inline const std::vector<std::string> kSimulatedUdids = {kPaired, kNetwork, kPrompt, kPasscode,
                                                         kDenied, kLocked,  kUnplugs};

// The simulated iPhone with one phone per udid above, each serving kTree as /DCIM
// from its own copy (so removals stay within one test).
class SimulatedPhones {
public:
    SimulatedPhones() : sim_(scenario()) {}
    std::string command(const std::string& line) { return sim_.command(line); }
    const std::string& address() const { return sim_.address(); }

private:
    nlohmann::json scenario() {
        auto devices = nlohmann::json::array();
        for (const std::string& udid : kSimulatedUdids) {
            auto dcim = dir_ / udid;
            nlohmann::json fail_stat = nlohmann::json::array(), fail_read = fail_stat, no_mtime = fail_stat;
            for (const auto& f : kTree) {
                auto host = dcim / f.path.substr(std::string("/DCIM/").size());
                testing::write_file(host, f.bytes);
                auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(f.mtime.value_or(1e9)));
                std::filesystem::last_write_time(
                    host, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since_epoch)));
                if (f.fail_stat) fail_stat.push_back(f.path);
                if (f.fail_read) fail_read.push_back(f.path);
                if (!f.mtime) no_mtime.push_back(f.path);
            }
            std::filesystem::create_directories(dcim / "102EMPTY");
            auto d = testing::PhoneSim::device(udid, dcim);
            d["fail_stat"] = fail_stat;
            d["fail_read"] = fail_read;
            d["no_mtime"] = no_mtime;
            if (udid == kNetwork) d["connection"] = "Network";
            if (udid == kPrompt) d["trust"] = "prompt";
            if (udid == kPasscode) d["trust"] = "passcode";
            if (udid == kDenied) d["trust"] = "denied";
            if (udid == kLocked) {
                d["locked_for_first_n_afc_calls"] = 2;
                d["will_encrypt"] = true;
            }
            if (udid == kUnplugs) d["disappear_after_bytes"] = 3 << 19;
            devices.push_back(d);
        }
        return {{"devices", devices}};
    }

    testing::TempDir dir_{"velmora-device-test"};
    testing::PhoneSim sim_;
};

// The two real clients, by the names the parameterised tests use.
inline const std::vector<std::string> kClients = {"libimobiledevice", "own"};
inline std::shared_ptr<DeviceServices> open_client(const std::string& name) {
    return name == "own" ? open_own_device_services() : open_imobiledevice_services();
}

// The engines' test for a phone to wait for: locked, or its link lost.
inline bool looks_locked(const Failure& e) {
    return e.kind() == FailureKind::locked || e.kind() == FailureKind::link_lost;
}

// Reads to the end in 1 MiB reads, as the backup engine does.
inline std::string read_all(AfcFile& file) {
    std::string out;
    std::vector<char> buffer(1 << 20);
    while (std::size_t n = file.read(buffer.data(), buffer.size())) out.append(buffer.data(), n);
    return out;
}

}  // namespace velmora::device
