#include "velmora/webapp/backup_run.h"

#include <algorithm>
#include <ctime>
#include <limits>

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

// What a run did besides raising: the photo phase's failed items.
struct PhaseTotals {
    std::int64_t failed = 0;
};

Json zero_stats() {
    return Json{{"items_done", 0},   {"items_total", 0}, {"found", 0},  {"bytes", 0},
                {"bytes_total", 0}, {"phase", nullptr}, {"elapsed", 0}, {"speed_mbps", 0.0}};
}

void photo_phase(const std::string& udid, const std::string& dest, const Json& options, std::int64_t recent,
                 PhaseTotals& totals) {
    {
        std::lock_guard lock(state_lock());
        STATE()["stats"]["phase"] = "photos";
    }
    if (option_on(options, "icloud_engine")) {
        _icloud_photos_phase(options, dest, recent);
        return;
    }
    _log("phase", "=== PHOTO BACKUP ===");
    std::string layout = options.value("photo_layout", std::string("one"));
    bool delete_after = option_on(options, "delete_after");
    auto result = backend::backup_photos(*device_services(), udid, dest, progress_callback(), run_stop_predicate(),
                                         layout, delete_after, std::nullopt, static_cast<int>(recent));
    totals.failed += result.failed;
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

// Ends the run's record for the page: what the last run came to, kept on the
// backup card until the next run starts.
void set_outcome(const std::string& kind, const std::string& text) {
    std::lock_guard lock(state_lock());
    STATE()["outcome"] = Json{{"kind", kind}, {"text", text}};
}

std::string items_text(std::int64_t count) { return std::to_string(count) + (count == 1 ? " item" : " items"); }

}  // namespace

std::int64_t trial_count(std::int64_t count) {
    if (count < 1) return 0;
    return std::min<std::int64_t>(count, std::numeric_limits<int>::max());
}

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
                   option_on(options, "device_backup_in_dest");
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
        state["outcome"] = nullptr;
    }
    try {
        start_daemon([mode, password, recent] { run_backup(mode, password, recent); });
    } catch (const std::exception&) {
        // No thread, no run: nothing may stay marked as running.
        std::lock_guard lock(state_lock());
        STATE()["running"] = false;
        STATE()["mode"] = nullptr;
        return false;
    }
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
        state["outcome"] = nullptr;
    }
    run_stop().clear();
    Json options;
    {
        std::lock_guard lock(state_lock());
        options = STATE()["options"];
    }

    bool success = false;
    PhaseTotals totals;
    try {
        if (mode == "photos" || mode == "both") photo_phase(udid, dest, options, recent, totals);
        if ((mode == "messages" || mode == "both") && !run_stop().is_set())
            messages_phase(udid, dest, password, options);
        if (totals.failed > 0) {
            // Not a complete backup: said so, and no last-backup record.
            std::string text = "Backup finished, but " + items_text(totals.failed) +
                               (totals.failed == 1 ? " was" : " were") + " not saved - see the activity log.";
            _toast("warning", text);
            _log("warn", text);
            set_outcome("incomplete", text);
        } else {
            _toast("success", "Backup complete!");
            _log("done", "Backup complete!");
            set_outcome("success", "Backup complete!");
            success = true;
        }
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
        std::string text = "Backup disk is full - " + std::to_string(e.copied) +
                           " files saved. Pick another drive to continue.";
        _toast("warning", text);
        _log("warn", "DISK FULL on " + e.dest + ": " + std::to_string(e.copied) + " files copied, " +
                         format::fixed(remaining, 1) +
                         " GB still to go. Progress recorded - another drive can finish without duplicating.");
        set_outcome("disk_full", text);
    } catch (const BackupCancelled&) {
        _toast("warning", "Backup stopped.");
        _log("warn", "Backup stopped by user.");
        set_outcome("stopped", "Backup stopped.");
    } catch (const InterruptedError&) {
        _toast("warning", "Backup stopped.");
        _log("warn", "Backup stopped by user.");
        set_outcome("stopped", "Backup stopped.");
    } catch (const std::exception& e) {
        std::string text = failure_kind(e) + ": " + e.what();
        _toast("error", "Backup failed: " + text);
        _log("warn", "ERROR: " + text);
        set_outcome("failed", "Backup failed: " + text);
    }

    if (!udid.empty()) refresh_archive(udid);
    if (success) {
        double used = format::round_to(_dir_size_gb(dest), 1);
        Json last{{"when", last_backup_when(std::time(nullptr))}, {"used_gb", used}};
        common::save_settings(Json{{"last_backup", last}});
        std::lock_guard lock(state_lock());
        STATE()["last_backup"] = last;
        STATE()["pct"] = 100.0;
    }
    // Last of all: until now a new run could not start and find this one's ending
    // still writing into its record.
    std::lock_guard lock(state_lock());
    STATE()["running"] = false;
    STATE()["mode"] = nullptr;
}

}  // namespace velmora::webapp
