#include "velmora/webapp/backup_run.h"

#include <ctime>

#include "platform/fs.h"
#include "velmora/backend/backend.h"
#include "velmora/common.h"
#include "velmora/errors.h"
#include "velmora/format.h"
#include "velmora/manifest.h"
#include "velmora/webapp/icloud_phase.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"

namespace velmora::webapp {
namespace {

constexpr double GB = 1073741824.0;

// A stored option of another type counts as the page's boolean conversion would.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
    return true;
}

Json zero_stats() {
    return Json{{"items_done", 0}, {"items_total", 0}, {"found", 0}, {"bytes", 0},
                {"phase", nullptr},  {"elapsed", 0},     {"speed_mbps", 0.0}};
}

void photo_phase(const std::string& udid, const std::string& dest, const Json& options, std::int64_t recent) {
    {
        std::lock_guard lock(state_lock());
        STATE()["stats"]["phase"] = "photos";
    }
    if (truthy(options.value("icloud_engine", Json(false)))) {
        _icloud_photos_phase(options, dest, recent);
        return;
    }
    _log("phase", "=== PHOTO BACKUP ===");
    std::string layout = options.value("photo_layout", std::string("one"));
    const Json& delete_option = options.contains("delete_after") ? options["delete_after"] : Json(false);
    bool delete_after = truthy(delete_option);
    auto result = backend::backup_photos(*device_services(), udid, dest, progress_callback(), run_stop_predicate(),
                                         layout, delete_after, std::nullopt, static_cast<int>(recent));
    if (result.deleted != 0)
        _toast("warning", "Deleted " + std::to_string(result.deleted) + " backed-up items from the iPhone");
}

void messages_phase(const std::string& udid, const std::string& dest, const std::string& password,
                    const Json& options) {
    if (udid.empty()) throw runtime_error("Message backup needs the iPhone connected over USB.");
    {
        std::lock_guard lock(state_lock());
        STATE()["stats"]["phase"] = "messages";
    }
    _log("phase", "=== MESSAGE BACKUP ===");
    std::filesystem::path backup_dir = device_backup_folder(options, dest);
    const Json& layout_option = options.contains("msg_media_layout") ? options["msg_media_layout"] : Json(nullptr);
    std::string layout = layout_option.is_string() ? layout_option.get<std::string>() : "by_contact";
    auto result = backend::backup_messages(*device_services(), udid, dest, backup_dir, progress_callback(), password,
                                           run_stop_predicate(), true, layout);
    std::lock_guard lock(state_lock());
    STATE()["messages_index"] = result.index.empty() ? Json(nullptr) : Json(result.index);
}

void refresh_archive(const std::string& udid) {
    try {
        auto summary = manifest::summary(udid);
        Json volumes = Json::array();
        for (const auto& [volume, count] : summary.volumes) volumes.push_back(volume);
        Json archive{{"items", summary.items},
                     {"gb", format::round_to(static_cast<double>(summary.bytes) / GB, 1)},
                     {"volumes", volumes}};
        std::lock_guard lock(state_lock());
        STATE()["archive"] = archive;
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string last_backup_when(std::time_t when) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t = format::local_tm(when);
    int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    char text[64];
    std::snprintf(text, sizeof text, "%s %02d, %04d - %02d:%02d %s", months[t.tm_mon], t.tm_mday, t.tm_year + 1900,
                  hour12, t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
    return text;
}

std::filesystem::path device_backup_folder(const Json& options, const std::string& dest) {
    bool in_dest = options.is_object() && options.contains("device_backup_in_dest") &&
                   truthy(options["device_backup_in_dest"]);
    if (in_dest) return std::filesystem::path(dest) / "_DeviceBackup";
    return common::DEVICE_BACKUP_DIR();
}

std::string drive_part(const std::string& path) {
    if (path.empty()) return "";
    return platform::volume_of(path);
}

bool start_run(const std::string& mode, const std::string& password, std::int64_t recent, bool need_ready) {
    {
        std::lock_guard lock(state_lock());
        auto& state = STATE();
        if (state["running"].get<bool>()) return false;
        if (need_ready && !state["ready"].get<bool>()) return false;
        state["running"] = true;
        state["mode"] = mode;
    }
    start_daemon([mode, password, recent] { run_backup(mode, password, recent); });
    return true;
}

void run_backup(const std::string& mode, const std::string& password, std::int64_t recent) {
    start_run_clock();
    std::string udid;
    std::string dest;
    {
        std::lock_guard lock(state_lock());
        auto& state = STATE();
        if (state["device"].is_object()) udid = state["device"].value("udid", std::string());
        dest = state["dest"].get<std::string>();
        state["running"] = true;
        state["mode"] = mode;
        state["pct"] = 0.0;
        state["stats"] = zero_stats();
        state["messages_index"] = nullptr;
        state["disk_full"] = nullptr;
    }
    run_stop().clear();
    Json options;
    {
        std::lock_guard lock(state_lock());
        options = STATE()["options"];
    }

    bool success = false;
    try {
        if (mode == "photos" || mode == "both") photo_phase(udid, dest, options, recent);
        if ((mode == "messages" || mode == "both") && !run_stop().is_set())
            messages_phase(udid, dest, password, options);
        _toast("success", "Backup complete!");
        _log("done", "Backup complete!");
        success = true;
    } catch (const DiskFull& e) {
        double remaining = static_cast<double>(e.remaining_bytes) / GB;
        Json record{{"dest", e.dest},
                    {"copied", e.copied},
                    {"remaining_gb", format::round_to(remaining, 1)},
                    {"free_gb", format::round_to(static_cast<double>(e.free_bytes) / GB, 2)}};
        // The drive itself, not its path: once it is unmounted the path leads to the
        // system disk, which must not then pass for the drive that filled up.
        std::string full_volume = platform::volume_identity(e.dest);
        {
            std::lock_guard lock(state_lock());
            STATE()["disk_full"] = record;
            STATE()["_disk_full_volume"] = full_volume;
        }
        _toast("warning", "Backup disk is full - " + std::to_string(e.copied) +
                              " files saved. Pick another drive to continue.");
        _log("warn", "DISK FULL on " + e.dest + ": " + std::to_string(e.copied) + " files copied, " +
                         format::fixed(remaining, 1) +
                         " GB still to go. Progress recorded - another drive can finish without duplicating.");
    } catch (const BackupCancelled&) {
        _toast("warning", "Backup stopped.");
        _log("warn", "Backup stopped by user.");
    } catch (const InterruptedError&) {
        _toast("warning", "Backup stopped.");
        _log("warn", "Backup stopped by user.");
    } catch (const std::exception& e) {
        std::string text = failure_kind(e) + ": " + e.what();
        _toast("error", "Backup failed: " + text);
        _log("warn", "ERROR: " + text);
    }

    if (!udid.empty()) refresh_archive(udid);
    {
        std::lock_guard lock(state_lock());
        STATE()["running"] = false;
        STATE()["mode"] = nullptr;
    }
    if (success) {
        double used = format::round_to(_dir_size_gb(dest), 1);
        Json last{{"when", last_backup_when(std::time(nullptr))}, {"used_gb", used}};
        common::save_settings(Json{{"last_backup", last}});
        std::lock_guard lock(state_lock());
        STATE()["last_backup"] = last;
        STATE()["pct"] = 100.0;
    }
}

}  // namespace velmora::webapp
