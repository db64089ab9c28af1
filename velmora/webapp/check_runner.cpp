#include "velmora/webapp/check_runner.h"

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "platform/files.h"
#include "velmora/device_names.h"
#include "velmora/format.h"
#include "velmora/syscheck/syscheck.h"
#include "velmora/webapp/backup_run.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"
#include "platform/utf8_path.h"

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
                    {"udid", status.udid},
                    {"connection", "USB"},
                    {"model_name", "?"}};
    }
    return nullptr;
}

// The phones attached, for the page's chooser: each with its name when known (the
// shown one's from its trust check, the others' when they trust this computer) and
// whether it is the one shown.
Json device_list(const syscheck::SystemStatus& status) {
    Json list = Json::array();
    for (const auto& d : status.devices) {
        std::string name;
        if (d.udid == status.udid && status.device_info) name = status.device_info->name;
        else if (auto it = status.names.find(d.udid); it != status.names.end()) name = it->second;
        list.push_back(Json{{"udid", d.udid}, {"name", name}, {"chosen", d.udid == status.udid}});
    }
    return list;
}

std::string chosen_udid() { return app_state().value("_chosen_udid", std::string()); }

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Guarded by the state lock. One check run at a time: a request while one is at work
// asks for one more run after it, which reads the destination afresh. Beside them in
// STATE: "_chosen_udid", the user's choice of phone, and "_trust_waits" ({udid,
// since}), the phone shown while it waits for Trust, since the run that found it so.
bool runner_active = false;
bool rerun_wanted = false;

void run_checks_once() {
    std::string dest, chosen, shown;
    {
        std::lock_guard lock(state_lock());
        app_state()["checks_running"] = true;
        app_state()["status"] = "Running system check...";
        dest = app_state()["dest"].get<std::string>();
        chosen = chosen_udid();
        const Json& device = app_state()["device"];
        if (device.is_object()) shown = device.value("udid", std::string());
    }
    try {
        // Without a choice the phone shown stays shown: plugging in another does not
        // take its place.
        auto status = syscheck::run_all_checks(dest, device_services(), chosen.empty() ? shown : chosen);

        std::optional<double> free_gb;
        Json free_bytes = nullptr;
        try {
            auto bytes = platform::free_bytes(platform::utf8_path(dest));
            if (bytes > 0) free_gb = format::round_to(static_cast<double>(bytes) / GB, 1);
            if (bytes > 0) free_bytes = static_cast<std::int64_t>(bytes);
        } catch (const std::exception&) {
        }

        Json rows = Json::array();
        for (const auto& check : status.checks)
            rows.push_back(Json{{"name", check.name}, {"ok", check.ok}, {"detail", check.detail}, {"fix", check.fix}});
        Json device = device_record(status);
        {
            std::lock_guard lock(state_lock());
            auto& state = app_state();
            state["checks"] = rows;
            state["dest_free_gb"] = free_gb ? Json(*free_gb) : Json(nullptr);
            state["dest_free_bytes"] = free_bytes;
            state["device"] = device;
            state["devices"] = device_list(status);
            // A choice holds while its phone stays attached.
            if (!chosen.empty() && chosen_udid() == chosen && status.udid != chosen) state.erase("_chosen_udid");
            // A phone chosen while this run worked is checked by the next one; until
            // then no run may start on the phone this one checked.
            bool choice_changed = chosen_udid() != chosen;
            bool ready = status.all_ok() && !device.is_null() && !choice_changed;
            state["ready"] = ready;
            state["status"] = ready ? "Ready to back up." : "Fix the items marked red, then re-run checks.";
            // The watcher asks this phone for its trust again while the user answers.
            if (status.trust_awaits_user && !choice_changed)
                state["_trust_waits"] = Json{{"udid", status.udid}, {"since", now_seconds()}};
            else
                state.erase("_trust_waits");
        }
        if (!status.udid.empty() && !archive_is_of(status.udid)) refresh_archive(status.udid);
    } catch (const std::exception& e) {
        std::string text = std::string("System check failed: ") + e.what();
        {
            std::lock_guard lock(state_lock());
            app_state()["status"] = text;
        }
        add_toast("error", text);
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
        app_state()["checks_running"] = false;
        return;
    }
}

// Marks checks_running and either starts the runner or, while one works, asks it for
// one more run. False when `only_if_idle` and a run or check run is under way, or
// when no thread could be started.
bool request_checks(bool only_if_idle) {
    {
        std::lock_guard lock(state_lock());
        auto& state = app_state();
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
        app_state()["checks_running"] = false;
        return false;
    }
    return true;
}

// Applies the unplug of the phone `udid` when it is the one shown: no phone, not
// ready, its rows say so. True when it was shown.
bool apply_unplug(const std::string& udid) {
    {
        std::lock_guard lock(state_lock());
        auto& state = app_state();
        if (!state["device"].is_object() || state["device"].value("udid", std::string()) != udid) return false;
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
        Json left = Json::array();
        for (const auto& d : state["devices"])
            if (d.value("udid", std::string()) != udid) left.push_back(d);
        state["devices"] = left;
        if (chosen_udid() == udid) state.erase("_chosen_udid");
        state.erase("_trust_waits");
    }
    add_toast("warning", "iPhone disconnected");
    log_line("warn", "iPhone disconnected");
    return true;
}

}  // namespace

bool phone_still_attached(const std::string& udid) {
    std::vector<device::DeviceEntry> kept;
    try {
        kept = syscheck::kept_devices(device_services()->list_devices(std::chrono::milliseconds(3000)));
    } catch (const std::exception&) {
        return true;  // no answer is no news: the run finds out for itself
    }
    for (const auto& d : kept)
        if (d.udid == udid) return true;
    if (apply_unplug(udid) && !kept.empty()) start_checks();
    return false;
}

bool choose_device(const std::string& udid) {
    {
        std::lock_guard lock(state_lock());
        auto& state = app_state();
        if (state["running"].get<bool>()) return false;
        bool attached = false;
        for (const auto& d : state["devices"]) attached = attached || d.value("udid", std::string()) == udid;
        if (!attached) return false;
        for (auto& d : state["devices"]) d["chosen"] = d.value("udid", std::string()) == udid;
        state["_chosen_udid"] = udid;
        const Json& device = state["device"];
        if (!device.is_object() || device.value("udid", std::string()) != udid) state["ready"] = false;
    }
    start_checks();
    return true;
}

void run_checks_thread() {
    {
        std::lock_guard lock(state_lock());
        app_state()["checks_running"] = true;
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

void device_watcher(WatcherTiming timing) {
    double last_recheck = 0.0;             // _watch.last_recheck: written by this thread only
    std::optional<bool> last_presence;     // absent before the first successful listing
    while (!(timing.stop && timing.stop->load())) {
        std::this_thread::sleep_for(timing.pass_interval);
        if (timing.stop && timing.stop->load()) break;
        if (demo()) continue;
        {
            std::lock_guard lock(state_lock());
            if (app_state()["running"].get<bool>() || app_state()["checks_running"].get<bool>()) continue;
        }
        std::set<std::string> attached;
        try {
            for (const auto& d : syscheck::kept_devices(device_services()->list_devices(timing.listing_limit)))
                attached.insert(d.udid);
        } catch (const std::exception&) {
            continue;
        }
        std::string shown, waits, shown_trust;
        double waits_since = 0.0;
        std::set<std::string> listed;  // the phones the page offers
        {
            std::lock_guard lock(state_lock());
            const Json& device = app_state()["device"];
            if (device.is_object()) shown = device.value("udid", std::string());
            for (const auto& d : app_state()["devices"]) listed.insert(d.value("udid", std::string()));
            if (auto it = app_state().find("_trust_waits"); it != app_state().end()) {
                waits = it->value("udid", std::string());
                waits_since = it->value("since", 0.0);
            }
            for (const auto& row : app_state()["checks"])
                if (row["name"] == syscheck::TRUST_CHECK) shown_trust = row["detail"].get<std::string>();
        }
        bool present = !attached.empty();
        bool first_pass = !last_presence.has_value();
        last_presence = present;
        double now = now_seconds();

        if (!shown.empty() && !attached.count(shown)) {
            if (first_pass) continue;
            // The phone shown was unplugged. Another one still attached is shown at once.
            apply_unplug(shown);
            if (present) {
                last_recheck = now;
                start_checks();
            }
            continue;
        }
        if (present && shown.empty()) {
            if (now - last_recheck < timing.recheck_seconds) continue;
            last_recheck = now;
            if (!first_pass) add_toast("success", "iPhone connected - checking trust...");
            start_checks();
            continue;
        }
        if (first_pass) continue;
        // The phone shown waits for the user to tap Trust (or to unlock it first): its
        // trust alone is asked again, quietly while the answer stays the same, for at
        // most trust_wait_limit; a new answer is published by a full check run.
        if (!waits.empty() && waits == shown && now - waits_since < timing.trust_wait_limit.count()) {
            syscheck::TrustResult trust = syscheck::check_trust(shown, device_services());
            if (!trust.awaits_user || trust.detail != shown_trust) {
                last_recheck = now;
                start_checks();
                continue;
            }
        }
        // Beside the phone shown, another came or went: the chooser follows.
        if (present && attached != listed) {
            if (now - last_recheck < timing.recheck_seconds) continue;
            last_recheck = now;
            start_checks();
        }
    }
}

}  // namespace velmora::webapp
