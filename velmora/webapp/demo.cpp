/*
 * Feeds the page a scripted photo backup. One locked step publishes a ready phone, passed checks
 * and a run in progress; after that a loop overwrites the percentage, status and stats and adds
 * one activity line per round. The position in the run lives in the loop's local variables, so
 * STATE is written here but not read back.
 */
#include "velmora/webapp/demo.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <thread>

#include "platform/device_service_probe.h"
#include "velmora/device_names.h"
#include "velmora/format.h"
#include "velmora/syscheck/syscheck.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/state.h"

namespace velmora::webapp {
namespace {

// `icon` does double duty: it is the kind given to log_line, and "done" also selects the "Already
// backed up" wording.
struct SampleFile {
    const char* name;
    const char* size;
    const char* icon;
};

constexpr std::array<SampleFile, 8> kSampleFiles{{
    {"IMG_3388.HEIC", "3.8 MB", "done"},
    {"IMG_3389.HEIC", "3.8 MB", "copy"},
    {"IMG_3390.MOV", "48.1 MB", "copy"},
    {"IMG_3391.HEIC", "4.2 MB", "copy"},
    {"IMG_3392.HEIC", "2.9 MB", "copy"},
    {"IMG_3393.MOV", "22.4 MB", "copy"},
    {"IMG_3394.HEIC", "4.0 MB", "done"},
    {"IMG_3395.HEIC", "3.1 MB", "copy"},
}};

constexpr const char* kPhoneName = "Tovik's iPhone";
constexpr const char* kPhoneIos = "18.6";
constexpr double kStartPct = 62.0;
constexpr int kStartItem = 1203;
constexpr double kPretendElapsedSeconds = 514.0;
constexpr double kSampleGb = 284.3;

// Rows have the same four keys as those run_checks_once publishes, and take their names from the
// syscheck constants that other code matches rows by.
Json sample_checks() {
    Json checks = Json::array();
    auto add = [&checks](const char* name, std::string detail) {
        checks.push_back(Json{{"name", name}, {"ok", true}, {"detail", std::move(detail)}, {"fix", ""}});
    };
    // The texts a real passing run shows on this platform.
    add(syscheck::DRIVER_CHECK, platform::device_service_running_detail());
    add(syscheck::DISK_CHECK, "283.6 GB free at destination drive.");
    add(syscheck::CONNECTED_CHECK, "1 iPhone detected over USB.");
    add(syscheck::TRUST_CHECK, std::string("Trusted: ") + kPhoneName + " (iOS " + kPhoneIos + ")");
    return checks;
}

// Everything is set under one lock hold, so a reader holding the lock can't see the phone without
// its checks or the run without its mode.
void publish_sample_setting() {
    std::lock_guard lock(state_lock());
    Json& s = app_state();
    s["checks_running"] = false;
    s["checks"] = sample_checks();
    s["device"] = Json{{"name", kPhoneName},
                       {"ios", kPhoneIos},
                       {"model", "iPhone17,2"},
                       {"udid", "00008140-001C195A3E88801E"},
                       {"connection", "USB"},
                       {"model_name", device_names::model_name("iPhone17,2")}};
    s["ready"] = true;
    s["dest_free_gb"] = kSampleGb;
    // While this is true, choose_device and start_checks_if_idle refuse, so neither replaces the
    // sample phone.
    s["running"] = true;
    s["mode"] = "photos";
    // Shown only: nothing of the demo reaches the settings file.
    s["last_backup"] = Json{{"when", "May 18, 2024 - 10:42 AM"}, {"used_gb", kSampleGb}};
}

}  // namespace

void demo_thread(DemoPacing pacing) {
    publish_sample_setting();
    log_line("spin", "Scanning camera roll on the iPhone...");

    std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> speed(38.0, 46.0);
    // Backdating the start makes the first round show about 514 seconds elapsed, and the figure
    // then grows in real time.
    const auto pretend_start =
        std::chrono::steady_clock::now() - std::chrono::duration<double>(kPretendElapsedSeconds);
    double pct = kStartPct;
    int item = kStartItem;
    std::size_t position = 0;

    // The unset case is tested first, so an empty `rounds` is never dereferenced; 0 publishes the
    // setting but runs no round.
    for (long round = 0; !pacing.rounds || round < *pacing.rounds; ++round) {
        // The list wraps: the ninth round shows IMG_3388.HEIC again while the item count keeps
        // rising.
        const SampleFile& file = kSampleFiles[position % kSampleFiles.size()];
        ++position;
        item = std::min(item + 1, DEMO_ITEMS_TOTAL);
        // Count and percentage advance separately, from 1204 and 62.05 in the first round. Each
        // stops at its cap, 1912 and 99, so the pretend run never reaches 100 percent.
        pct = std::min(pct + 0.05, 99.0);
        const std::string verb = std::string(file.icon) == "done" ? "Already backed up" : "Copying";
        const std::string what = verb + ": 104APPLE/" + file.name;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                              pretend_start);
        {
            std::lock_guard lock(state_lock());
            Json& s = app_state();
            s["pct"] = pct;
            s["status"] = "[" + format::thousands(item) + "/" + format::thousands(DEMO_ITEMS_TOTAL) + "] " + what;
            s["stats"] = Json{{"items_done", item},
                              {"items_total", DEMO_ITEMS_TOTAL},
                              {"found", DEMO_ITEMS_TOTAL},
                              {"elapsed", elapsed.count()},
                              {"speed_mbps", format::round_to(speed(random), 1)}};
        }
        log_line(file.icon, what, std::string(file.size));
        std::this_thread::sleep_for(pacing.round_interval);
    }
}

}  // namespace velmora::webapp
