#pragma once
// The photo backup engine against the simulated iPhone over the real
// libimobiledevice: a phone folder served as /DCIM, the simulator with the phone's
// faults, and a child process with a private mount namespace for tests that mount
// their own file systems.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "velmora/device/device_services.h"
#include "tests/support/private_mounts.h"
#include "tests/backend/backend_fixture.h"
#include "tests/support/phone_sim.h"

namespace velmora::testing {

inline constexpr double MAY_2024 = 1715774400.0;  // mid-month: May in every time zone
inline const std::string UDID = "00008110-0011223344556677";

class PhotosSim : public BackendFixture {
protected:
    PhotosSim() : dcim(root / "phone" / "DCIM") { fs::create_directories(dcim); }

    // A file on the simulated phone, with its modification time.
    void add(const std::string& rel, const std::string& bytes, double mtime = MAY_2024) {
        write_file(dcim / rel, bytes);
        set_mtime(dcim / rel, mtime);
    }
    static void set_mtime(const fs::path& path, double mtime) {
        using namespace std::chrono;
        fs::last_write_time(path, file_clock::from_sys(sys_time<nanoseconds>(
                                      duration_cast<nanoseconds>(duration<double>(mtime)))));
    }

    // Starts the simulator with the phone's faults (keys of the simulator's scenario).
    // One simulator at a time: the one running stops first.
    void start(const nlohmann::json& faults = nlohmann::json::object()) {
        services.reset();
        sim.reset();
        auto device = PhoneSim::device(UDID, dcim, device_name);
        for (auto& [k, v] : faults.items()) device[k] = v;
        sim = std::make_unique<PhoneSim>(nlohmann::json{{"devices", {device}}});
        services = device::open_device_services();
    }

    backend::PhotoBackupResult run(const Options& o = {}) { return run_with(*services, UDID, o); }

    // What is wrong with the copies: every entry of the manifest (in memory and in
    // its file) and every file under a final name in the device folder must hold
    // exactly the bytes of its phone file, byte for byte. "" when all is well.
    std::string wrong_copies() const {
        std::string problems;
        auto phone_bytes = [&](const std::string& dev_path) -> std::optional<std::string> {
            if (dev_path.rfind("/DCIM/", 0) != 0) return std::nullopt;
            fs::path p = dcim / dev_path.substr(6);
            if (!fs::is_regular_file(p)) return std::nullopt;
            return read_file(p);
        };
        auto check = [&](const std::string& dev_path, const std::string& dest, const char* where) {
            auto want = phone_bytes(dev_path);
            std::error_code ec;
            if (!want) problems += std::string(where) + ": " + dev_path + " is not on the phone\n";
            else if (!fs::is_regular_file(fs::symlink_status(dest, ec)))
                problems += std::string(where) + ": " + dev_path + " -> " + dest + " is not a regular file\n";
            else if (read_file(dest) != *want)
                problems += std::string(where) + ": " + dest + " differs from " + dev_path + "\n";
        };
        store(udid).for_each([&](const std::string& dev_path, const manifest::ManifestEntry& e) {
            check(dev_path, e.dest, "manifest");
        });
        const auto items = manifest_file_items();
        for (auto& [dev_path, entry] : items.items())
            check(dev_path, entry.at("dest").get<std::string>(), "manifest file");
        // A file under a final name must be some phone file's copy (names are unique
        // in these tests, so the name tells which).
        std::map<std::string, std::string> by_name;
        for (auto& e : fs::recursive_directory_iterator(dcim))
            if (e.is_regular_file()) by_name[e.path().filename().string()] = read_file(e.path());
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(device_dir(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file() || it->path().extension() == ".part") continue;
            auto found = by_name.find(it->path().filename().string());
            if (found == by_name.end() || read_file(it->path()) != found->second)
                problems += "final file " + it->path().string() + " is no phone file's copy\n";
        }
        return problems;
    }

    fs::path dcim;
    std::unique_ptr<PhoneSim> sim;
    std::shared_ptr<device::DeviceServices> services;
};


// Runs `body` in a child process with a private mount namespace
// (tests/support/private_mounts.h), so a tmpfs it mounts is seen by nobody else and
// vanishes with it; skips where the machine cannot give one.
inline void run_in_private_mounts(const std::function<std::string()>& body) {
    ChildOutcome outcome = in_private_mounts(body);
    if (outcome.skipped) GTEST_SKIP() << outcome.problems;
    EXPECT_EQ(outcome.problems, "");
}

}  // namespace velmora::testing
