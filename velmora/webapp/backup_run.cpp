#include "velmora/webapp/backup_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "velmora/backend/backend.h"
#include "velmora/common.h"
#include "velmora/errors.h"
#include "velmora/format.h"
#include "velmora/manifest.h"
#include "velmora/webapp/failure_words.h"
#include "velmora/webapp/check_runner.h"
#include "velmora/webapp/history.h"
#include "velmora/webapp/icloud_phase.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"
#include "platform/utf8_path.h"

namespace velmora::webapp {
namespace {

constexpr double GB = 1073741824.0;

// What a run did, gathered phase by phase for its ending on the backup card and in
// the history. Figures of a phase that did not finish stay unknown.
struct RunFacts {
    std::int64_t failed = 0;
    std::vector<std::string> failures;  // "{file}: {why}"
    std::optional<std::int64_t> items;  // new photos and videos
    std::optional<std::int64_t> bytes;  // read from the phone for them
    bool icloud = false;
    std::int64_t elsewhere = 0;  // items already backed up only on other drives
    std::string not_freed;       // why freeing up the phone removed nothing
    std::optional<std::int64_t> messages, conversations, attachments;
    std::string photos_folder, messages_folder;
};

// Bytes the engine last reported as read in this run.
std::int64_t reported_bytes() { return run_figures().bytes.load(); }

void photo_phase(const std::string& udid, const std::string& dest, const Json& options, std::int64_t recent,
                 bool here_only, RunFacts& facts) {
    {
        std::lock_guard lock(state_lock());
        app_state()["stats"]["phase"] = "photos";
    }
    if (option_on(options, "icloud_engine")) {
        facts.icloud = true;
        auto result = icloud_photos_phase(options, dest, recent);
        facts.items = result.downloaded;
        facts.failed += result.failed;
        facts.failures = result.failures;
        facts.photos_folder = (platform::utf8_path(dest) / "Photos" / "iCloud").string();
        return;
    }
    log_line("phase", "Photo backup");
    std::string layout = options.value("photo_layout", std::string("one"));
    bool delete_after = option_on(options, "delete_after");
    if (here_only) log_line("info", "Copying here too what is backed up only on other drives.");
    auto manifest = manifest_stores()->open(udid);
    auto result = backend::backup_photos(*device_services(), *manifest, platform::utf8_path(dest), progress_callback(), run_stop_predicate(),
                                         layout, delete_after, std::nullopt, static_cast<int>(recent), {},
                                         backend::run_deletion_step, here_only);
    facts.failed += result.failed;
    facts.failures = result.failures;
    facts.items = result.copied;
    facts.bytes = result.copied > 0 ? reported_bytes() : 0;
    facts.photos_folder = result.dest;
    facts.elsewhere = result.elsewhere;
    facts.not_freed = result.not_freed;
    if (result.deleted != 0)
        add_toast("warning", "Deleted " + std::to_string(result.deleted) + " backed-up items from the iPhone");
}

// The run waiting for a backup password asked again. The run thread waits; a bridge
// thread hands the password over (answer_password) or stop_backup wakes the wait.
struct PasswordWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool waiting = false;
    std::optional<std::string> given;
};

PasswordWait& password_wait() {
    static PasswordWait wait;
    return wait;
}

void set_need_password(bool on) {
    std::lock_guard lock(state_lock());
    app_state()["need_password"] = on;
}

// Asks the page for the backup password again and waits for it; nullopt once Stop
// was pressed. STATE need_password is true exactly while the run waits; it changes
// only under the wait's mutex (taken before the state lock, never after it), so an
// answer can never clear the flag of the next question.
std::optional<std::string> ask_password_again() {
    const std::string waiting_text = "The backup password is not right - enter it again to go on, or press Stop.";
    log_line("warn", waiting_text);
    {
        std::lock_guard lock(state_lock());
        app_state()["status"] = waiting_text;
    }
    PasswordWait& wait = password_wait();
    std::optional<std::string> password;
    {
        std::unique_lock lock(wait.mutex);
        wait.waiting = true;
        wait.given.reset();
        set_need_password(true);
        // Stop sets its flag before it wakes this wait under the same mutex, so no
        // wake is lost; the timeout is a safety net only.
        while (!wait.given && !run_stop().is_set()) wait.cv.wait_for(lock, std::chrono::seconds(1));
        password = std::move(wait.given);
        wait.given.reset();
        wait.waiting = false;
        set_need_password(false);
    }
    if (password) report_progress(std::nullopt, "Trying the backup password again...", ProgressStats{});
    return password;
}

void messages_phase(const std::string& udid, const std::string& dest, const std::string& password,
                    const Json& options, RunFacts& facts) {
    if (udid.empty()) throw runtime_error("Message backup needs the iPhone connected over USB.");
    {
        std::lock_guard lock(state_lock());
        app_state()["stats"]["phase"] = "messages";
    }
    log_line("phase", "Message backup");
    std::filesystem::path backup_dir = device_backup_folder(options, dest);
    const Json& layout_option = options.contains("msg_media_layout") ? options["msg_media_layout"] : Json(nullptr);
    std::string layout = layout_option.is_string() ? layout_option.get<std::string>() : "by_contact";
    auto result = backend::backup_messages(*device_services(), udid, platform::utf8_path(dest), backup_dir, progress_callback(), password,
                                           run_stop_predicate(), true, layout, ask_password_again);
    facts.messages = result.messages;
    facts.conversations = result.conversations;
    facts.attachments = result.media;
    facts.messages_folder = result.dest;
    std::lock_guard lock(state_lock());
    app_state()["messages_index"] = result.index.empty() ? Json(nullptr) : Json(result.index);
}

std::string items_text(std::int64_t count) { return std::to_string(count) + (count == 1 ? " item" : " items"); }

// What the run saved, in the user's words: "60 new photos and videos, 215 MB; 1,234
// messages in 12 conversations, 56 attachments". Empty when no phase finished.
std::string done_text(const RunFacts& facts) {
    std::vector<std::string> parts;
    if (facts.items) {
        std::string photos = *facts.items == 0 ? std::string("No new photos or videos")
                                               : format::counted(*facts.items, "new photo or video", "new photos and videos");
        if (facts.icloud && *facts.items > 0) photos += " from iCloud";
        if (facts.bytes && *facts.items > 0) photos += ", " + format::size_text(*facts.bytes);
        parts.push_back(photos);
    }
    if (facts.messages) {
        std::string messages = format::counted(*facts.messages, "message", "messages") + " in " +
                               format::counted(facts.conversations.value_or(0), "conversation", "conversations");
        if (facts.attachments.value_or(0) > 0)
            messages += ", " + format::counted(*facts.attachments, "attachment", "attachments");
        parts.push_back(messages);
    }
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

// Where the run's files are: the one folder it wrote to, or the destination when
// it wrote photos and messages.
std::string run_folder(const RunFacts& facts, const std::string& dest) {
    if (!facts.photos_folder.empty() && !facts.messages_folder.empty()) return dest;
    return !facts.photos_folder.empty() ? facts.photos_folder : facts.messages_folder;
}

// How a run ended, as the page shows it until the next run starts and as the
// history keeps it.
struct Ending {
    std::string kind;
    std::string text;  // the ending's toast
    std::string why;   // for a failure: what went wrong, in the user's words
};

void publish_outcome(const Ending& ending, const RunFacts& facts, const std::string& mode, std::int64_t recent,
                     const std::string& dest) {
    std::string folder = run_folder(facts, dest);
    Json problems = Json::array();
    for (const auto& failure : facts.failures) problems.push_back(failure);
    Json outcome{{"kind", ending.kind},
                 {"text", ending.text},
                 {"mode", mode},
                 {"trial", recent > 0 ? Json(recent) : Json(nullptr)},
                 {"done", done_text(facts)},
                 {"folder", folder.empty() ? Json(nullptr) : Json(folder)},
                 {"failed", facts.failed},
                 {"problems", problems},
                 {"elsewhere", facts.elsewhere},
                 {"why", ending.why.empty() ? Json(nullptr) : Json(ending.why)}};
    std::lock_guard lock(state_lock());
    app_state()["outcome"] = std::move(outcome);
}

// Seconds since the epoch of a manifest entry's local time ("2024-05-18T10:42:07");
// nullopt when it does not read as one.
std::optional<std::int64_t> entry_time(const std::string& when) {
    std::tm t{};
    if (std::sscanf(when.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6)
        return std::nullopt;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    std::time_t seconds = std::mktime(&t);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

}  // namespace

bool answer_password(const std::string& password) {
    if (password.empty()) return false;
    PasswordWait& wait = password_wait();
    std::lock_guard lock(wait.mutex);
    if (!wait.waiting || wait.given) return false;
    wait.given = password;
    // At once, so that a poll after this answer does not ask the user again.
    set_need_password(false);
    wait.cv.notify_all();
    return true;
}

void wake_password_wait() {
    PasswordWait& wait = password_wait();
    std::lock_guard lock(wait.mutex);
    wait.cv.notify_all();
}

void refresh_archive(const std::string& udid) {
    if (udid.empty()) return;
    try {
        auto summary = manifest_stores()->open(udid)->summary();
        Json volumes = Json::array();
        for (const auto& [volume, count] : summary.volumes) volumes.push_back(volume);
        Json archive{{"items", summary.items},
                     {"gb", format::round_to(static_cast<double>(summary.bytes) / GB, 1)},
                     {"volumes", volumes},
                     {"bytes", summary.bytes},
                     {"udid", udid}};
        std::lock_guard lock(state_lock());
        app_state()["archive"] = archive;
    } catch (const std::exception&) {
    }
}

bool archive_is_of(const std::string& udid) {
    std::lock_guard lock(state_lock());
    const Json& archive = app_state()["archive"];
    return archive.is_object() && archive.value("udid", std::string()) == udid;
}

void record_cut_off_run() {
    auto mark = leftover_run_mark();
    if (!mark) return;
    RunRecord row = *mark;
    row.ended = row.started;
    RunFacts facts;
    bool usb_photos = (row.mode == "photos" || row.mode == "both") && row.engine == "usb" && !row.udid.empty();
    if (usb_photos) {
        // What the manifest holds from the run's start on is what the run saved (at
        // least: it is put on record every few copies).
        try {
            std::int64_t items = 0, bytes = 0, newest = row.started;
            manifest_stores()->open(row.udid)->for_each([&](const std::string&, const manifest::ManifestEntry& e) {
                auto when = entry_time(e.when);
                if (!when || *when < row.started) return;
                ++items;
                bytes += e.size;
                newest = std::max(newest, *when);
            });
            // The manifest is put on record every few copies: none on record says
            // nothing of the copies made since the last time.
            if (items > 0) {
                facts.items = items;
                facts.bytes = bytes;
                row.ended = newest;
            }
        } catch (const std::exception&) {
        }
    }
    row.items = facts.items;
    row.bytes = facts.items ? facts.bytes : std::nullopt;
    row.outcome = "cut_off";
    row.text = "Velmora closed before this backup ended.";
    row.done = done_text(facts);
    std::string not_recorded = record_run(row);
    std::string saved = row.done.empty() ? "" : " (saved before then: " + row.done + ")";
    log_line("warn", "The last backup did not end: Velmora closed while it ran" + saved + ".");
    if (!not_recorded.empty()) log_line("warn", "That backup could not be added to the backup history: " + not_recorded);
    clear_run_mark();
}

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
    if (in_dest) return platform::utf8_path(dest) / "_DeviceBackup";
    return common::device_backup_dir();
}

std::string drive_part(const std::string& path) {
    if (path.empty()) return "";
    return platform::volume_of(platform::utf8_path(path));
}

bool start_run(const std::string& mode, const std::string& password, std::int64_t recent, bool need_ready,
               bool here_only) {
    // A run that needs the phone never starts on one that has gone since the
    // watcher last looked: that is asked here, outside the lock (iCloud photos need
    // no phone, and the demo's phone is no phone to ask for).
    std::string udid;
    {
        std::lock_guard lock(state_lock());
        const Json& device = app_state()["device"];
        bool photos_from_icloud = mode == "photos" && option_on(app_state()["options"], "icloud_engine");
        if (device.is_object() && !photos_from_icloud) udid = device.value("udid", std::string());
    }
    if (!udid.empty() && !demo() && !phone_still_attached(udid)) return false;
    {
        std::lock_guard lock(state_lock());
        auto& state = app_state();
        if (state["running"].get<bool>()) return false;
        if (need_ready && !state["ready"].get<bool>()) return false;
        // The phone shown changed while the listing was asked: not the phone asked about.
        if (!udid.empty() && (!state["device"].is_object() || state["device"].value("udid", std::string()) != udid))
            return false;
        state["running"] = true;
        state["mode"] = mode;
        state["trial"] = recent > 0 ? Json(recent) : Json(nullptr);
        state["outcome"] = nullptr;
    }
    try {
        start_daemon([mode, password, recent, here_only] { run_backup(mode, password, recent, here_only); });
    } catch (const std::exception&) {
        // No thread, no run: nothing may stay marked as running.
        std::lock_guard lock(state_lock());
        app_state()["running"] = false;
        app_state()["mode"] = nullptr;
        app_state()["trial"] = nullptr;
        return false;
    }
    return true;
}

void run_backup(const std::string& mode, const std::string& password, std::int64_t recent, bool here_only) {
    start_run_clock();
    RunRecord row;  // the run's line in the history
    row.started = static_cast<std::int64_t>(std::time(nullptr));
    row.mode = mode;
    row.trial = recent > 0 ? recent : 0;
    std::string udid;
    std::string dest;
    {
        std::lock_guard lock(state_lock());
        auto& state = app_state();
        if (state["device"].is_object()) {
            udid = state["device"].value("udid", std::string());
            const Json& name = state["device"]["name"];
            if (name.is_string()) row.phone = name.get<std::string>();
        }
        dest = state["dest"].get<std::string>();
        state["running"] = true;
        state["mode"] = mode;
        state["trial"] = recent > 0 ? Json(recent) : Json(nullptr);
        state["pct"] = 0.0;
        state["stats"] = fresh_run_stats();
        state["stats"]["waiting"] = nullptr;
        state["messages_index"] = nullptr;
        state["disk_full"] = nullptr;
        state["outcome"] = nullptr;
    }
    row.udid = udid;
    run_stop().clear();
    Json options;
    {
        std::lock_guard lock(state_lock());
        options = app_state()["options"];
    }
    bool photos = mode == "photos" || mode == "both";
    row.engine = photos && option_on(options, "icloud_engine") ? "icloud" : "usb";
    // On disk until the run's row is in the history: should the process end first,
    // the next start tells it.
    std::string unmarked = mark_run_under_way(row);
    if (!unmarked.empty()) log_line("warn", "Velmora could not note that this backup is under way: " + unmarked);
    if (recent > 0)
        log_line("info", "Trial run: only the " + format::counted(recent, "newest photo or video", "newest photos and videos") +
                         " - a full backup copies the rest.");

    bool all_saved = false;  // every item is on the drive: the last-backup record moves on
    RunFacts facts;
    Ending ending;
    try {
        common::make_destination(platform::utf8_path(dest));
        if (photos) photo_phase(udid, dest, options, recent, here_only, facts);
        if ((mode == "messages" || mode == "both") && !run_stop().is_set())
            messages_phase(udid, dest, password, options, facts);
        // Freeing up the phone was asked for and nothing left it: not a "complete".
        const std::string not_freed =
            facts.not_freed.empty() ? "" : "nothing was removed from the iPhone: " + facts.not_freed;
        if (facts.failed > 0) {
            // Not a complete backup: said so, and no last-backup record.
            std::string text = "Backup finished, but " + items_text(facts.failed) +
                               (facts.failed == 1 ? " was" : " were") + " not saved - see the activity log.";
            if (!not_freed.empty()) text += " Also, " + not_freed;
            add_toast("warning", text);
            log_line("warn", text);
            ending = {"incomplete", text, ""};
        } else if (!not_freed.empty()) {
            // Everything is saved, so the last-backup record stands.
            std::string text = "Backup finished, but " + not_freed;
            add_toast("warning", text);
            log_line("warn", text);
            ending = {"incomplete", text, ""};
            all_saved = true;
        } else {
            add_toast("success", "Backup complete!");
            log_line("done", "Backup complete!");
            ending = {"success", "Backup complete!", ""};
            all_saved = true;
        }
    } catch (const DiskFull& e) {
        double remaining = static_cast<double>(e.remaining_bytes) / GB;
        Json record{{"dest", e.dest},
                    {"copied", e.copied},
                    {"remaining_gb", format::round_to(remaining, 1)},
                    {"free_gb", format::round_to(static_cast<double>(e.free_bytes) / GB, 2)},
                    {"remaining_bytes", e.remaining_bytes},
                    {"free_bytes", e.free_bytes}};
        // The drive itself, not its path: once it is unmounted the path leads to the
        // system disk, which must not then pass for the drive that filled up.
        std::string full_volume = platform::volume_identity(platform::utf8_path(e.dest));
        {
            std::lock_guard lock(state_lock());
            app_state()["disk_full"] = record;
            app_state()["_disk_full_volume"] = full_volume;
        }
        std::string text = "Backup disk is full - " + format::counted(e.copied, "file", "files") +
                           " saved. Pick another drive to continue.";
        add_toast("warning", text);
        log_line("warn", "DISK FULL on " + e.dest + ": " + format::counted(e.copied, "file", "files") + " copied, " +
                         format::size_text(e.remaining_bytes) +
                         " still to go. Progress recorded - another drive can finish without duplicating.");
        facts.items = e.copied;
        facts.photos_folder = e.dest;
        ending = {"disk_full", text,
                  "The drive has no room left: " + format::size_text(e.free_bytes) + " free, " +
                      format::size_text(e.remaining_bytes) + " still to copy."};
    } catch (const BackupCancelled& e) {
        // What the photo engine had saved when it stopped is the run's to show.
        if (e.copied && !facts.items) {
            facts.items = *e.copied;
            facts.bytes = *e.copied > 0 ? reported_bytes() : 0;
            facts.photos_folder = e.dest;
        }
        add_toast("warning", "Backup stopped.");
        log_line("warn", "Backup stopped by user.");
        ending = {"stopped", "Backup stopped.", ""};
    } catch (const InterruptedError&) {
        add_toast("warning", "Backup stopped.");
        log_line("warn", "Backup stopped by user.");
        ending = {"stopped", "Backup stopped.", ""};
    } catch (const std::exception& e) {
        std::string why = user_words(e);
        add_toast("error", "Backup failed: " + why);
        log_line("warn", "Backup failed: " + why);
        ending = {"failed", "Backup failed: " + why, why};
    }
    publish_outcome(ending, facts, mode, recent, dest);

    refresh_archive(udid);
    if (all_saved) {
        double used_gb = dir_size_gb(platform::utf8_path(dest));
        Json last{{"when", last_backup_when(std::time(nullptr))},
                  {"used_gb", format::round_to(used_gb, 1)},
                  {"used_bytes", static_cast<std::int64_t>(std::llround(used_gb * GB))}};
        common::save_settings(Json{{"last_backup", last}});
        std::lock_guard lock(state_lock());
        app_state()["last_backup"] = last;
        app_state()["pct"] = 100.0;
    }

    // Before the run shows as ended, so a page that sees it end finds it in the history.
    row.ended = static_cast<std::int64_t>(std::time(nullptr));
    row.items = facts.items;
    row.bytes = facts.items ? facts.bytes : std::nullopt;
    row.messages = facts.messages;
    row.outcome = ending.kind;
    row.text = ending.kind == "failed" ? "Backup failed: " + ending.why : ending.text;
    row.done = done_text(facts);
    std::string not_recorded = record_run(row);
    if (!not_recorded.empty()) log_line("warn", "This backup could not be added to the backup history: " + not_recorded);
    clear_run_mark();

    // Last of all: until now a new run could not start and find this one's ending
    // still writing into its record.
    std::lock_guard lock(state_lock());
    app_state()["running"] = false;
    app_state()["mode"] = nullptr;
    app_state()["trial"] = nullptr;
    // The status line ends with how the run ended, not with its last step ("Stopping
    // after the current file..."); a complete run keeps its summary line.
    if (ending.kind != "success") app_state()["status"] = row.text;
}

}  // namespace velmora::webapp
