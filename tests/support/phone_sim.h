#pragma once
// The simulated iPhone (build/bin/velmora-phone-sim) for tests: starts it on a
// free port with a scenario, points this process's libusbmuxd at it through
// USBMUXD_SOCKET_ADDRESS, and stops it when the object goes out of scope.
//
// Scenario devices: {"udid", "name", "dcim" (give an absolute folder), and
// optionally "ios", "model", "connection", "trust", "will_encrypt", the backup keys
// ("backup_files", "backup_password", "backup_script", ...) and the fault keys of
// tools/phone-sim/README.md}.
//
// Threading: use one PhoneSim from one thread at a time. Only one PhoneSim should
// be alive per process, since USBMUXD_SOCKET_ADDRESS is process-wide (the
// destructor restores its previous value).
#include <sys/types.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::testing {

class PhoneSim {
public:
    // Writes `scenario` to a temporary file and starts the simulator with it. A
    // device's "backup_script" may be the list of steps itself (see
    // tests/support/backup_script.h): it is written to a file beside the scenario,
    // which the device then names.
    explicit PhoneSim(const nlohmann::json& scenario);
    // Starts the simulator with an existing scenario file.
    explicit PhoneSim(const std::filesystem::path& scenario_file);
    ~PhoneSim();
    PhoneSim(const PhoneSim&) = delete;
    PhoneSim& operator=(const PhoneSim&) = delete;

    // "127.0.0.1:PORT", as set in USBMUXD_SOCKET_ADDRESS.
    const std::string& address() const { return address_; }
    int port() const { return port_; }

    // Sends one control line ("unplug UDID", "plug UDID", "lock UDID",
    // "unlock UDID", "trust UDID STATE") and waits for its acknowledgement, which
    // it returns ("ok unplug UDID"). Throws std::runtime_error on an "error: ..."
    // answer or when the simulator has gone.
    std::string command(const std::string& line);

    // One device entry for a scenario, trusted and served from `dcim`.
    static nlohmann::json device(const std::string& udid, const std::filesystem::path& dcim,
                                 const std::string& name = "Test iPhone");

    // What the simulator wrote to stderr so far (for failure messages).
    std::string log() const;

private:
    void start(const std::filesystem::path& scenario_file);
    std::string read_line(int timeout_ms);

    std::filesystem::path work_dir_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffered_;
    std::string address_;
    int port_ = 0;
    bool had_previous_env_ = false;
    std::string previous_env_;
};

}  // namespace velmora::testing
