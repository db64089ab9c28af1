#include "velmora/webapp/update_flow.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/desktop.h"
#include "velmora/common.h"
#include "velmora/format.h"
#include "velmora/updater/updater.h"
#include "velmora/webapp/api.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"
#include "platform/utf8_path.h"

namespace velmora::webapp {
namespace {

// One download at a time: a second would share the first one's partial file.
std::atomic<bool> downloading{false};

bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string text_of(const Json& manifest, const char* key) {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

void set_update(const Json& keys) {
    std::lock_guard lock(state_lock());
    Json& update = app_state()["update"];
    for (auto it = keys.begin(); it != keys.end(); ++it) update[it.key()] = *it;
}

void update_found(std::optional<Json> manifest, std::optional<std::string> error, bool quiet) {
    std::string offered;
    {
        // Held throughout, so a quiet result cannot land between the test and the change.
        std::lock_guard lock(state_lock());
        if (quiet) {
            // A quiet check never takes over an update the user is checking, looking
            // at, downloading or about to install; it speaks only when nothing goes on.
            if (error) return;
            std::string state = app_state()["update"].value("state", std::string());
            if (state != "idle" && state != "uptodate" && state != "error") return;
        }
        if (error) {
            set_update({{"state", "error"}, {"error", *error}});
            return;
        }
        if (!manifest) {
            set_update({{"state", "uptodate"}, {"error", nullptr}});
            return;
        }
        double size = 0;
        if (auto it = manifest->find("size"); it != manifest->end() && it->is_number()) size = it->get<double>();
        double size_mb = format::round_to(size / 1048576.0, 1);
        std::string version = text_of(*manifest, "version");
        bool mandatory = manifest->contains("mandatory") && truthy((*manifest)["mandatory"]);
        set_update({{"state", "available"},
                     {"version", version},
                     {"notes", text_of(*manifest, "notes")},
                     {"size_mb", size_mb},
                     {"mandatory", mandatory},
                     {"error", nullptr},
                     {"pct", 0.0},
                     {"dismissed", false}});
        app_state()["_update_manifest"] = *manifest;
        offered = "Version " + version + " is available (" + format::fixed(size_mb, 1) + " MB).";
    }
    log_line("info", offered);
}

void update_download_thread() {
    struct Running {
        ~Running() { downloading = false; }
    } running;
    Json manifest;
    {
        std::lock_guard lock(state_lock());
        manifest = app_state().value("_update_manifest", Json());
    }
    if (!manifest.is_object()) {
        set_update({{"state", "error"}, {"error", "Nothing to download - check again."}});
        return;
    }
    update_stop().clear();
    set_update({{"state", "downloading"}, {"pct", 0.0}, {"received_bytes", 0}, {"total_bytes", 0}, {"error", nullptr}});
    std::filesystem::path installer;
    try {
        // With no size known (total 0) the page shows the bytes received instead.
        installer = updater::download(
            manifest,
            [](double pct, std::int64_t received, std::int64_t total) {
                set_update({{"pct", format::round_to(pct, 1)}, {"received_bytes", received}, {"total_bytes", total}});
            },
            [] { return update_stop().is_set(); });
    } catch (const std::exception& e) {
        std::string message = dynamic_cast<const updater::UpdateError*>(&e)
                                  ? std::string(e.what())
                                  : std::string("The download failed: ") + e.what();
        set_update({{"state", "available"}, {"pct", 0.0}, {"error", message}});
        log_line("warn", "Update download failed: " + message);
        return;
    }
    {
        std::lock_guard lock(state_lock());
        // What was proven, so the hand-off can prove the same again.
        app_state()["_update_file"] = {{"path", installer.string()},
                                   {"version", text_of(manifest, "version")},
                                   {"sha256", text_of(manifest, "sha256")}};
        set_update({{"state", "ready"}, {"pct", 100.0}, {"error", nullptr}});
    }
    log_line("ok", "Version " + text_of(manifest, "version") + " is ready to install.");
    add_toast("ok", "Update downloaded. Click Install to finish.");
}

void startup_update_check(double delay_seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_seconds));
    try {
        updater::cleanup(std::string(common::APP_VERSION));
    } catch (const std::exception&) {
        // A clean-up that fails is tried again at the next start.
    }
    // Quiet: a PC without network is never told anything.
    updater::check_in_background(
        [](std::optional<Json> manifest, std::optional<std::string> error) {
            update_found(std::move(manifest), std::move(error), true);
        },
        false);
}

void start_startup_update_check() {
    start_daemon([] { startup_update_check(); });
}

bool update_check() {
    set_update({{"state", "checking"}, {"error", nullptr}});
    updater::check_in_background(
        [](std::optional<Json> manifest, std::optional<std::string> error) {
            update_found(std::move(manifest), std::move(error));
        },
        true);
    return true;
}

bool update_download() {
    if (downloading.exchange(true)) return false;
    start_daemon([] { update_download_thread(); });
    return true;
}

bool update_cancel() {
    update_stop().set();
    set_update({{"state", "available"}, {"pct", 0.0}});
    return true;
}

bool update_install(const std::filesystem::path& restart) {
    Json file, offer;
    {
        std::lock_guard lock(state_lock());
        file = app_state().value("_update_file", Json());
        offer = app_state().value("_update_manifest", Json());
    }
    if (!file.is_object()) {
        set_update({{"error", "The installer is not downloaded yet."}});
        return false;
    }
    // Only the download of the update on offer now is installed: a newer offer (or
    // the same version signed again) came after it.
    std::string downloaded = text_of(file, "version");
    std::string offered = offer.is_object() ? text_of(offer, "version") : std::string();
    if (downloaded != offered) {
        set_update({{"error", "The downloaded installer is for version " + downloaded + ", but version " + offered +
                                   " is on offer now, so it was not installed. Download the update again."}});
        return false;
    }
    if (lower(text_of(file, "sha256")) != lower(text_of(offer, "sha256"))) {
        set_update({{"error", "The downloaded installer is not the one the update on offer names, so it was not "
                               "installed. Download the update again."}});
        return false;
    }
    try {
        updater::install(platform::utf8_path(text_of(file, "path")), text_of(file, "sha256"), true, restart);
    } catch (const updater::InstallerChanged& e) {
        // The file on disk is no longer the proven one: offered again for download.
        std::lock_guard lock(state_lock());
        app_state().erase("_update_file");
        set_update({{"state", "available"}, {"pct", 0.0}, {"error", e.what()}});
        return false;
    } catch (const updater::UpdateError& e) {
        set_update({{"error", e.what()}});
        return false;
    }
    add_toast("info", "Installing the update...");
    return true;
}

bool update_dismiss() {
    set_update({{"dismissed", true}});
    return true;
}

}  // namespace velmora::webapp

// The bridge methods of Api that belong to the update flow.
namespace velmora::webapp {

bool Api::update_check() { return webapp::update_check(); }
bool Api::update_download() { return webapp::update_download(); }
bool Api::update_cancel() { return webapp::update_cancel(); }
bool Api::update_dismiss() { return webapp::update_dismiss(); }

bool Api::update_install() {
    // In a window the application starts again after the installer (where the
    // platform's installer does not do it itself); served headless it just ends.
    std::filesystem::path restart = window_.load(std::memory_order_acquire) ? platform::program_dir() / "velmora" : std::filesystem::path();
    if (!webapp::update_install(restart)) return false;
    quit_soon();
    return true;
}

}  // namespace velmora::webapp
