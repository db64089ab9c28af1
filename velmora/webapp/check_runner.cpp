#include "velmora/webapp/check_runner.h"

#include <filesystem>
#include <optional>
#include <thread>

#include "platform/fs.h"
#include "velmora/device_names.h"
#include "velmora/format.h"
#include "velmora/syscheck/syscheck.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"

namespace velmora::webapp {
namespace {

constexpr double GB = 1073741824.0;

Json device_record(const syscheck::SystemStatus& status) {
    if (status.device_info) {
        const auto& info = *status.device_info;
        std::string model = info.model.empty() ? "?" : info.model;
        return Json{{"name", info.name},
                    {"ios", info.ios},
                    {"model", model},
                    {"udid", info.udid},
                    {"connection", "USB"},
                    {"model_name", device_names::model_name(model)}};
    }
    if (!status.devices.empty()) {
        return Json{{"name", "iPhone (trust pending)"},
                    {"ios", "?"},
                    {"model", "?"},
                    {"udid", status.devices.front().udid},
                    {"connection", "USB"},
                    {"model_name", "?"}};
    }
    return nullptr;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Guarded by the state lock. One check run at a time: a request while one is at work
// asks for one more run after it, which reads the destination afresh.
bool runner_active = false;
bool rerun_wanted = false;

void run_checks_once() {
    std::string dest;
    {
        std::lock_guard lock(state_lock());
        STATE()["checks_running"] = true;
        STATE()["status"] = "Running system check...";
        dest = STATE()["dest"].get<std::string>();
    }
    try {
        auto status = syscheck::run_all_checks(dest, device_services());

        std::optional<double> free_gb;
        Json free_bytes = nullptr;
        try {
            auto bytes = platform::free_bytes(dest);
            if (bytes > 0) free_gb = format::round_to(static_cast<double>(bytes) / GB, 1);
            if (bytes > 0) free_bytes = static_cast<std::int64_t>(bytes);
        } catch (const std::exception&) {
        }

        Json rows = Json::array();
        for (const auto& check : status.checks)
            rows.push_back(Json{{"name", check.name}, {"ok", check.ok}, {"detail", check.detail}, {"fix", check.fix}});
        Json device = device_record(status);

        std::lock_guard lock(state_lock());
        auto& state = STATE();
        state["checks"] = rows;
        state["dest_free_gb"] = free_gb ? Json(*free_gb) : Json(nullptr);
        state["dest_free_bytes"] = free_bytes;
        state["device"] = device;
        bool ready = status.all_ok() && !device.is_null();
        state["ready"] = ready;
        state["status"] = ready ? "Ready to back up." : "Fix the items marked red, then re-run checks.";
    } catch (const std::exception& e) {
        std::string text = std::string("System check failed: ") + e.what();
        {
            std::lock_guard lock(state_lock());
            STATE()["status"] = text;
        }
        _toast("error", text);
    }
}

// The runner's loop; runner_active is already set. checks_running goes false only
// with the last run, in the same lock hold that ends the runner.
void run_checks_loop() {
    while (true) {
        run_checks_once();
        std::lock_guard lock(state_lock());
        if (rerun_wanted) {
            rerun_wanted = false;
            continue;
        }
        runner_active = false;
        STATE()["checks_running"] = false;
        return;
    }
}

// Marks checks_running and either starts the runner or, while one works, asks it for
// one more run. False when `only_if_idle` and a run or check run is under way, or
// when no thread could be started.
bool request_checks(bool only_if_idle) {
    {
        std::lock_guard lock(state_lock());
        auto& state = STATE();
        if (only_if_idle && (state["running"].get<bool>() || state["checks_running"].get<bool>())) return false;
        state["checks_running"] = true;
        if (runner_active) {
            rerun_wanted = true;
            return true;
        }
        runner_active = true;
    }
    try {
        start_daemon(run_checks_loop);
    } catch (const std::exception&) {
        std::lock_guard lock(state_lock());
        runner_active = false;
        rerun_wanted = false;
        STATE()["checks_running"] = false;
        return false;
    }
    return true;
}

}  // namespace

void _run_checks_thread() {
    {
        std::lock_guard lock(state_lock());
        STATE()["checks_running"] = true;
        if (runner_active) {
            rerun_wanted = true;
            return;
        }
        runner_active = true;
    }
    run_checks_loop();
}

void start_checks() { request_checks(false); }

bool start_checks_if_idle() { return request_checks(true); }

void _device_watcher(WatcherTiming timing) {
    double last_recheck = 0.0;             // _watch.last_recheck: written by this thread only
    std::optional<bool> last_presence;     // absent before the first successful listing
    while (!(timing.stop && timing.stop->load())) {
        std::this_thread::sleep_for(timing.pass_interval);
        if (timing.stop && timing.stop->load()) break;
        if (demo()) continue;
        {
            std::lock_guard lock(state_lock());
            if (STATE()["running"].get<bool>() || STATE()["checks_running"].get<bool>()) continue;
        }
        bool present = false;
        try {
            present = !device_services()->list_devices(timing.listing_limit).empty();
        } catch (const std::exception&) {
            continue;
        }
        bool shown = false;
        {
            std::lock_guard lock(state_lock());
            shown = !STATE()["device"].is_null();
        }
        bool first_pass = !last_presence.has_value();
        last_presence = present;

        if (present && !shown) {
            double now = now_seconds();
            if (now - last_recheck < timing.recheck_seconds) continue;
            last_recheck = now;
            if (!first_pass) _toast("success", "iPhone connected - checking trust...");
            start_checks();
            continue;
        }
        if (first_pass) continue;
        if (!present && shown) {
            {
                std::lock_guard lock(state_lock());
                auto& state = STATE();
                state["device"] = nullptr;
                state["ready"] = false;
                for (auto& row : state["checks"]) {
                    auto name = row["name"].get<std::string>();
                    if (name == syscheck::CONNECTED_CHECK || name == syscheck::TRUST_CHECK) {
                        row["ok"] = false;
                        row["detail"] = "No iPhone detected.";
                        row["fix"] = "Reconnect your iPhone with its USB cable.";
                    }
                }
            }
            _toast("warning", "iPhone disconnected");
            _log("warn", "iPhone disconnected");
        }
    }
}

}  // namespace velmora::webapp
