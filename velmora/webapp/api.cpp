/*
 * Carries out the calls that arrive by method name: Api::call finds the name in a fixed table,
 * converts the JSON arguments and runs the matching method, whose result goes back as JSON. The
 * methods share app_state(), which they read or change under state_lock() and let go of before
 * dialogs, run starts or opening folders. Without a native window, choosing a folder takes two
 * calls on two threads: choose_folder posts a request in the state and waits, and
 * folder_dialog_answer wakes it. Folders and files are opened through reveal, which uses the
 * desktop or, in browser mode, answers with an address inside a shared folder.
 */
#include "velmora/webapp/api.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "platform/desktop.h"
#include "platform/files.h"
#include "velmora/backend/backend.h"
#include "velmora/common.h"
#include "velmora/format.h"
#include "velmora/webapp/backup_run.h"
#include "velmora/webapp/check_runner.h"
#include "velmora/webapp/file_share.h"
#include "velmora/webapp/history.h"
#include "velmora/webapp/icloud_phase.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"
#include "platform/utf8_path.h"

namespace velmora::webapp {
namespace {

namespace fs = std::filesystem;

// Help for installing the device service on this platform (the link that the
// Windows build hands to the Store).
constexpr const char* DEVICE_SERVICE_HELP_URL = "https://packages.debian.org/bookworm/usbmuxd";

// An index past the end gives a shared null, so a left-out argument and an explicit null look the
// same to the converters below. The result may point into args, which has to outlive it.
const Json& arg(const Json& args, std::size_t i) {
    static const Json none;
    return i < args.size() ? args[i] : none;
}

// Numbers and booleans are refused, not converted; the message counts arguments from 1.
std::string string_arg(const Json& args, std::size_t i, const std::string& fallback) {
    const Json& v = arg(args, i);
    if (v.is_null()) return fallback;
    if (!v.is_string()) throw std::invalid_argument("argument " + std::to_string(i + 1) + " must be text");
    return v.get<std::string>();
}

std::int64_t int_arg(const Json& args, std::size_t i, std::int64_t fallback) {
    const Json& v = arg(args, i);
    if (v.is_null()) return fallback;
    // This test has to come first, because is_number_integer is true for unsigned values as well.
    // The clamp keeps a value above INT64_MAX from turning negative in the cast.
    if (v.is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float() && !std::isnan(v.get<double>())) {
        // Whole part, held inside the integer range (a cast outside it is undefined).
        double d = std::trunc(v.get<double>());
        // 9.2e18 lies just below 2^63 (about 9.223e18), so whatever passes both tests fits the
        // cast. 3.9 becomes 3 and -3.9 becomes -3.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        try {
            // stoll reads as far as the digits go, so "12 files" gives 12. Text that does not
            // start with a number, or one beyond 64 bits, throws and ends in the error below.
            return std::stoll(v.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    throw std::invalid_argument("argument " + std::to_string(i + 1) + " must be a whole number");
}

// Hands out a copy made under the lock, so the text stays usable while other threads change the
// state.
std::string current_dest() {
    std::lock_guard lock(state_lock());
    return app_state()["dest"].get<std::string>();
}

Json opened() { return Json{{"result", "opened"}}; }
Json missing(const std::string& message) { return Json{{"result", "missing"}, {"message", message}}; }
Json failed(const std::string& message) { return Json{{"result", "failed"}, {"message", message}}; }

// The address of `target` among the shared folders, when it lies in one (and
// outside the data folder, which is never shown).
std::optional<std::string> shared_address(const fs::path& target) {
    std::error_code ec;
    // canonical resolves links and ".." and fails for a path that does not exist. The tests below
    // therefore compare real locations, and a link in a shared folder that leads out of it gets no
    // address.
    fs::path real = fs::canonical(target, ec);
    if (ec) return std::nullopt;
    fs::path data = fs::weakly_canonical(common::appdata_dir(), ec);
    // True when inner is outer itself or lies below it. Whole path parts are compared, not
    // characters, so /a/backup2 does not count as inside /a/backup.
    auto within = [](const fs::path& outer, const fs::path& inner) {
        auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
        return o == outer.end();
    };
    // Tested before the shared folders, so a target in the data folder gets no address even when
    // the destination contains that folder.
    if (!data.empty() && within(data, real)) return std::nullopt;
    // The first match names the address: a Messages folder below the destination is found under
    // "dest", and "messages" matters when the export lies elsewhere.
    for (const char* name : {"dest", "run", "messages"}) {
        auto folder = Api::shared_folder(name);
        if (!folder) continue;
        fs::path base = fs::canonical(platform::utf8_path(*folder), ec);
        if (ec || !within(base, real)) continue;
        return shared_url(name, real.lexically_relative(base), fs::is_directory(real, ec));
    }
    return std::nullopt;
}

}  // namespace

Api::Api() {
    {
        std::lock_guard lock(state_lock());
        // Readers of this key, such as folder_dialog_answer, take null to mean that no dialog is
        // open. A value already there is kept.
        if (!app_state().contains("folder_dialog")) app_state()["folder_dialog"] = nullptr;
    }
    set_icloud_status_provider(icloud_poll_entry);
}

// Throws UnknownMethod for a name outside the table and std::invalid_argument for arguments of the
// wrong kind; exceptions from the methods pass through. Surplus arguments are ignored.
Json Api::call(const std::string& method, const Json& raw_args) {
    using Method = std::function<Json(Api&, const Json&)>;
    // Built once, on the first call, and only read after that. The entries get the Api as a
    // parameter instead of capturing one, so the table can serve several threads and instances.
    static const std::unordered_map<std::string, Method> methods = {
        {"poll", [](Api& a, const Json& x) { return a.poll(int_arg(x, 0, 0)); }},
        {"set_option", [](Api& a, const Json& x) { return Json(a.set_option(string_arg(x, 0, ""), arg(x, 1))); }},
        {"browse_dest", [](Api& a, const Json&) { return Json(a.browse_dest()); }},
        {"open_dest", [](Api& a, const Json&) { return a.open_dest(); }},
        {"open_messages", [](Api& a, const Json&) { return a.open_messages(); }},
        {"open_full_log", [](Api& a, const Json&) { return a.open_full_log(); }},
        {"open_store", [](Api& a, const Json&) { a.open_store(); return Json(nullptr); }},
        {"minimize", [](Api& a, const Json&) { a.minimize(); return Json(nullptr); }},
        {"start_backup",
         [](Api& a, const Json& x) { return Json(a.start_backup(string_arg(x, 0, "photos"), string_arg(x, 1, ""))); }},
        {"stop_backup", [](Api& a, const Json&) { return Json(a.stop_backup()); }},
        {"backup_password", [](Api& a, const Json& x) { return Json(a.backup_password(string_arg(x, 0, ""))); }},
        {"usb_test_run", [](Api& a, const Json& x) { return Json(a.usb_test_run(int_arg(x, 0, 10))); }},
        {"continue_on_new_disk",
         [](Api& a, const Json& x) { return Json(a.continue_on_new_disk(string_arg(x, 0, "photos"))); }},
        {"dismiss_disk_full", [](Api& a, const Json&) { return Json(a.dismiss_disk_full()); }},
        {"copy_here_too", [](Api& a, const Json&) { return Json(a.copy_here_too()); }},
        {"rerun_checks", [](Api& a, const Json&) { return Json(a.rerun_checks()); }},
        {"choose_device", [](Api& a, const Json& x) { return Json(a.choose_device(string_arg(x, 0, ""))); }},
        {"update_check", [](Api& a, const Json&) { return Json(a.update_check()); }},
        {"update_download", [](Api& a, const Json&) { return Json(a.update_download()); }},
        {"update_cancel", [](Api& a, const Json&) { return Json(a.update_cancel()); }},
        {"update_install", [](Api& a, const Json&) { return Json(a.update_install()); }},
        {"update_dismiss", [](Api& a, const Json&) { return Json(a.update_dismiss()); }},
        {"check_encryption", [](Api& a, const Json&) { return Json(a.check_encryption()); }},
        {"cache_info", [](Api& a, const Json&) { return a.cache_info(); }},
        {"open_cache", [](Api& a, const Json&) { return a.open_cache(); }},
        {"backup_history", [](Api& a, const Json&) { return a.backup_history(); }},
        {"open_run_folder", [](Api& a, const Json&) { return a.open_run_folder(); }},
        {"icloud_signin",
         [](Api& a, const Json& x) { return Json(a.icloud_signin(string_arg(x, 0, ""), string_arg(x, 1, ""))); }},
        {"icloud_mfa", [](Api& a, const Json& x) { return Json(a.icloud_mfa(string_arg(x, 0, ""))); }},
        {"icloud_signin_cancel", [](Api& a, const Json&) { return Json(a.icloud_signin_cancel()); }},
        {"icloud_test_run", [](Api& a, const Json&) { return Json(a.icloud_test_run()); }},
        {"list_folders", [](Api& a, const Json& x) { return a.list_folders(string_arg(x, 0, "")); }},
        {"folder_dialog_answer",
         [](Api& a, const Json& x) {
             // string_arg would turn null into its fallback text. Here null has to arrive as an
             // empty optional, which ends the dialog without a folder.
             const Json& v = arg(x, 0);
             std::optional<std::string> folder;
             if (v.is_string()) folder = v.get<std::string>();
             else if (!v.is_null()) throw std::invalid_argument("argument 1 must be a folder path or null");
             return Json(a.folder_dialog_answer(folder));
         }},
    };
    if (!raw_args.is_null() && !raw_args.is_array()) throw std::invalid_argument("arguments must be a JSON array");
    Json args = raw_args.is_null() ? Json::array() : raw_args;
    auto it = methods.find(method);
    if (it == methods.end()) throw UnknownMethod(method);
    return it->second(*this, args);
}

// The webapp:: prefix is needed here and in the other forwarding methods: without it the name
// would find the member itself, which would call itself without end.
Json Api::poll(std::int64_t since_seq) { return webapp::poll(since_seq); }

bool Api::set_option(const std::string& key, const Json& value) { return webapp::set_option(key, value); }

// A native window shows its own dialog. Otherwise the request goes into the shared state and this
// thread blocks, with no time limit, until folder_dialog_answer runs on another thread or a newer
// dialog takes over. Call it without state_lock() held, or the answer could not get in.
std::optional<std::string> Api::choose_folder(const std::string& start) {
    if (platform::Window* window = window_.load(std::memory_order_acquire)) return window->choose_folder(start);

    std::unique_lock lock(dialog_mutex_);
    // Each dialog takes the next number, and a waiter that finds another number than its own knows
    // it was replaced. If dialog 4 waits and dialog 5 starts, 4 wakes, sees 5 and gives up.
    std::uint64_t id = ++dialog_id_;
    // Cleared before the wait, so an answer left from an earlier dialog cannot end this one.
    dialog_answered_ = false;
    dialog_answer_.reset();
    dialog_cv_.notify_all();  // an older dialog still waiting gives up
    {
        // Lock order: state_lock() is taken while dialog_mutex_ is held, here and in
        // folder_dialog_answer. Taking them the other way round could deadlock.
        std::lock_guard state(state_lock());
        app_state()["folder_dialog"] = Json{{"start", start}};
    }
    // Waiting releases dialog_mutex_, which lets folder_dialog_answer in. The condition is checked
    // again after each wake-up, so a spurious one does no harm.
    dialog_cv_.wait(lock, [&] { return dialog_answered_ || dialog_id_ != id; });
    // A replaced dialog must leave "folder_dialog" alone, because it now holds the newer dialog's
    // request.
    if (dialog_id_ != id) return std::nullopt;
    {
        std::lock_guard state(state_lock());
        app_state()["folder_dialog"] = nullptr;
    }
    dialog_answered_ = false;
    return dialog_answer_;
}

// Returns false and leaves the dialog waiting when none is open or the path is relative, an empty
// one included, so another answer can follow. Whether the folder exists is not checked here. No
// folder at all is a valid answer and ends the dialog without a choice.
bool Api::folder_dialog_answer(const std::optional<std::string>& folder) {
    std::lock_guard lock(dialog_mutex_);
    {
        std::lock_guard state(state_lock());
        if (app_state()["folder_dialog"].is_null()) return false;
    }
    if (folder && !platform::utf8_path(*folder).is_absolute()) return false;
    dialog_answer_ = folder;
    dialog_answered_ = true;
    dialog_cv_.notify_all();
    return true;
}

Json Api::list_folders(const std::string& path) {
    fs::path folder = platform::utf8_path(path.empty() ? current_dest() : path);
    std::error_code ec;
    // Start from the nearest folder that exists (a destination may not exist yet).
    while (!folder.empty() && !fs::is_directory(folder, ec) && folder.has_parent_path() &&
           folder.parent_path() != folder)
        folder = folder.parent_path();
    // With only /mnt present, "/mnt/disk/new" has walked up to /mnt by now. A relative path with
    // no existing parent runs out of parents and ends here as an error.
    if (!folder.is_absolute() || !fs::is_directory(folder, ec))
        return Json{{"error", "Not a folder: " + path}};
    folder = fs::weakly_canonical(folder, ec);
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        // A separate error code, so an entry whose type cannot be read is just left out; setting
        // ec would end the whole loop.
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->path().filename().string().starts_with("."))
            names.push_back(it->path().filename().string());
    }
    // ec comes from opening the folder or from a step of the loop. Names gathered before a failure
    // are dropped, so a partial list is not taken for a full one.
    if (ec) return Json{{"error", "Could not read " + folder.string() + ": " + ec.message()}};
    std::sort(names.begin(), names.end());
    // At the root, parent_path() is the root itself; null then tells that there is no way further
    // up.
    Json parent = folder.has_parent_path() && folder.parent_path() != folder ? Json(folder.parent_path().string())
                                                                             : Json(nullptr);
    return Json{{"path", folder.string()}, {"parent", parent}, {"folders", names}};
}

// Returns the destination in force afterwards, so a cancelled dialog gives the old one and callers
// cannot tell the two apart by the result alone. The new folder is in the state before
// start_checks() runs, and the lock is not held while the dialog is open.
std::string Api::browse_dest() {
    std::string start = current_dest();
    auto chosen = choose_folder(start);
    if (chosen && !chosen->empty()) {
        {
            std::lock_guard lock(state_lock());
            app_state()["dest"] = *chosen;
        }
        common::save_settings(Json{{"dest", *chosen}});
        start_checks();
    }
    return current_dest();
}

std::optional<std::string> Api::shared_folder(const std::string& name) {
    std::lock_guard lock(state_lock());
    const Json& state = app_state();
    if (name == "dest") return state["dest"].get<std::string>();
    if (name == "run") {
        // On a const Json, operator[] needs the key to exist, hence the contains test. The
        // conditional makes a copy, which the reference keeps alive.
        const Json& outcome = state.contains("outcome") ? state["outcome"] : Json(nullptr);
        if (outcome.is_object() && outcome.contains("folder") && outcome["folder"].is_string())
            return outcome["folder"].get<std::string>();
        return std::nullopt;
    }
    if (name == "messages") {
        // A recorded index decides the folder, wherever it lies: /x/Messages/index.html gives
        // /x/Messages. Without one it is Messages below the destination, which need not exist yet.
        const Json& index = state["messages_index"];
        if (index.is_string() && !index.get<std::string>().empty())
            return platform::utf8_path(index.get<std::string>()).parent_path().string();
        return (platform::utf8_path(state["dest"].get<std::string>()) / "Messages").string();
    }
    return std::nullopt;
}

// Exceptions become a "failed" answer, so callers can return the result as it is. `select` matters
// only for a file on the desktop: it is shown in its folder instead of being opened.
Json Api::reveal(const std::string& target, bool select) {
    try {
        fs::path path = platform::utf8_path(target);
        std::error_code ec;
        bool file = fs::is_regular_file(path, ec);
        // Whatever is not a regular file, a missing path included, is taken for a folder. This
        // comes before shared_address, which can resolve only a path that exists.
        if (!file) common::make_destination(path);  // never a folder in place of a drive that is gone
        if (in_browser_.load(std::memory_order_acquire)) {
            if (auto url = shared_address(path)) return Json{{"result", "url"}, {"url", *url}};
            return failed("Could not open " + target +
                          " in the browser: only the backup destination and its folders are shown there.");
        }
        if (select && file) platform::show_file_selected(path);
        else if (file) platform::open_with_default_app(path);
        else platform::show_folder(path);
        return opened();
    } catch (const std::exception& e) {
        return failed("Could not open " + target + ": " + e.what());
    }
}

Json Api::open_dest() { return reveal(current_dest()); }

// Tries the recorded index, then the Messages folder. Both are checked here first, because reveal
// would take a missing path for a folder to prepare instead of answering "missing".
Json Api::open_messages() {
    std::string index;
    {
        std::lock_guard lock(state_lock());
        const Json& value = app_state()["messages_index"];
        if (value.is_string()) index = value.get<std::string>();
    }
    std::error_code ec;
    if (!index.empty() && fs::exists(platform::utf8_path(index), ec)) return reveal(index);
    fs::path folder = platform::utf8_path(current_dest()) / "Messages";
    if (fs::is_directory(folder, ec)) return reveal(folder.string());
    return missing("No messages export yet. Back up messages first.");
}

// False also stands for "not known": demo mode, no device, an empty udid and a failed query all
// give it. The udid is copied out so that the lock is free during the query.
bool Api::check_encryption() {
    if (demo()) return false;
    std::string udid;
    {
        std::lock_guard lock(state_lock());
        const Json& device = app_state()["device"];
        if (!device.is_object()) return false;
        udid = device.value("udid", std::string());
    }
    if (udid.empty()) return false;
    try {
        return backend::messages_backup_is_encrypted(*device_services(), udid);
    } catch (const std::exception&) {
        return false;
    }
}

Json Api::cache_info() {
    Json options;
    std::string dest;
    {
        // Both values are read under one lock, so they belong to the same moment.
        std::lock_guard lock(state_lock());
        options = app_state()["options"];
        dest = app_state()["dest"].get<std::string>();
    }
    fs::path path = device_backup_folder(options, dest);
    backend::DirStats stats;
    try {
        stats = backend::dir_stats(path);
    } catch (const std::exception&) {
        // A folder that cannot be read is reported as empty, not as an error.
        stats = {};
    }
    // "gb" counts in units of 2^30 bytes: 5,000,000,000 bytes come to about 4.66 before rounding.
    return Json{{"path", path.string()},
                {"files", stats.files},
                {"gb", format::round_to(static_cast<double>(stats.bytes) / 1073741824.0, 1)},
                {"bytes", stats.bytes}};
}

Json Api::open_cache() { return reveal(cache_info()["path"].get<std::string>()); }

Json Api::backup_history() { return recent_runs(HISTORY_SHOWN); }

Json Api::open_run_folder() {
    // The folder comes from the run's own record, never from the page; a folder the
    // run wrote to and that has gone since is not made again.
    std::string folder = shared_folder("run").value_or("");
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(platform::utf8_path(folder), ec)) return missing("That folder is not there any more.");
    return reveal(folder);
}

// With a log file, its folder is shown with the file selected; otherwise the log folder opens. In
// browser mode reveal answers "failed" unless the log lies in a shared folder.
Json Api::open_full_log() {
    auto file = log_file_path();
    std::error_code ec;
    if (file && fs::exists(*file, ec)) return reveal(file->string(), true);
    return reveal(common::log_dir().string());
}

void Api::open_store() {
    try {
        platform::open_url(DEVICE_SERVICE_HELP_URL);
    } catch (const std::exception& e) {
        add_toast("error", std::string("Could not open ") + DEVICE_SERVICE_HELP_URL + ": " + e.what());
    }
}

void Api::minimize() {
    if (platform::Window* window = window_.load(std::memory_order_acquire)) window->minimize();
}

void Api::quit_soon() {
    // The thread gets the pointer by value and does not touch this Api, but the window has to stay
    // valid until the delay is over.
    platform::Window* window = window_.load(std::memory_order_acquire);
    start_daemon([window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // _Exit ends the process without running destructors or exit handlers. It is used when
        // there is no window or close() answers false.
        if (!window || !window->close()) std::_Exit(0);
    });
}

bool Api::start_backup(const std::string& mode, const std::string& password) {
    if (mode != "photos" && mode != "messages" && mode != "both") return false;
    return start_run(mode, password, 0);
}

bool Api::stop_backup() {
    // The stop is set before the password wait is woken, so a run waiting there finds it already
    // set. This only asks: true does not mean that the run has ended.
    run_stop().set();
    wake_password_wait();
    std::lock_guard lock(state_lock());
    app_state()["status"] = "Stopping after the current file...";
    return true;
}

bool Api::backup_password(const std::string& password) { return answer_password(password); }

bool Api::usb_test_run(std::int64_t count) {
    std::int64_t recent = trial_count(count);
    if (recent < 1) return false;  // 0 would mean "everything": not a trial
    return start_run("photos", "", recent);
}

bool Api::continue_on_new_disk(const std::string& mode) {
    if (mode != "photos" && mode != "messages" && mode != "both") return false;
    {
        // The page offers this only after a run ended; while one runs, nothing changes.
        std::lock_guard lock(state_lock());
        if (app_state()["running"].get<bool>()) return false;
    }
    // A cancelled dialog returns the current destination. If that is still the full one, the
    // same-drive test below catches it.
    std::string dest = browse_dest();
    std::string full_dest, full_volume;
    {
        std::lock_guard lock(state_lock());
        const Json& record = app_state()["disk_full"];
        if (record.is_object()) {
            full_dest = record["dest"].get<std::string>();
            full_volume = app_state().value("_disk_full_volume", std::string());
        }
    }
    // A recorded volume identity decides when there is one; otherwise the drive parts of the two
    // paths are compared. Without a disk_full record full_dest is empty, and the result is not
    // used.
    bool same_drive = !full_volume.empty() ? platform::volume_identity(platform::utf8_path(dest)) == full_volume
                                           : drive_part(dest) == drive_part(full_dest);
    if (!full_dest.empty() && same_drive) {
        add_toast("warning", "That's the same drive that filled up - pick another one.");
        return false;
    }
    {
        // Cleared only once the drive test has passed, so after a refused choice the record is
        // still there for another try.
        std::lock_guard lock(state_lock());
        app_state()["disk_full"] = nullptr;
    }
    return start_run(mode, "", 0, /*need_ready=*/false);
}

bool Api::copy_here_too() {
    std::int64_t recent = 0;
    {
        std::lock_guard lock(state_lock());
        const Json& outcome = app_state()["outcome"];
        if (!outcome.is_object() || !outcome.contains("elsewhere") || !outcome["elsewhere"].is_number_integer() ||
            outcome["elsewhere"].get<std::int64_t>() <= 0)
            return false;
        if (option_on(app_state()["options"], "icloud_engine")) return false;
        // outcome is const, so the "trial" key must exist whenever "elsewhere" is above 0, with
        // null for none. A trial of 10 is repeated with 10; otherwise recent stays 0, which means
        // everything.
        const Json& trial = outcome["trial"];
        if (trial.is_number_integer()) recent = trial.get<std::int64_t>();
    }
    return start_run("photos", "", recent, /*need_ready=*/true, /*here_only=*/true);
}

bool Api::dismiss_disk_full() {
    std::lock_guard lock(state_lock());
    app_state()["disk_full"] = nullptr;
    return true;
}

// Unlike browse_dest, which calls start_checks() outright, this uses the form for when nothing is
// running.
bool Api::rerun_checks() { return start_checks_if_idle(); }

bool Api::choose_device(const std::string& udid) { return webapp::choose_device(udid); }

// Both values are only passed on; nothing is kept in this object or put into the state here.
bool Api::icloud_signin(const std::string& email, const std::string& password) {
    return webapp::icloud_signin(email, password);
}

bool Api::icloud_mfa(const std::string& code) { return webapp::icloud_mfa(code); }

bool Api::icloud_signin_cancel() { return webapp::icloud_signin_cancel(); }

bool Api::icloud_test_run() { return webapp::icloud_test_run(); }

}  // namespace velmora::webapp
