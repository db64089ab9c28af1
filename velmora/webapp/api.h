#pragma once
// The bridge class: every method the page may call, and one dispatch that serves
// every transport (the native window and the headless server use the same one).
//
// Threading: methods are called on the transport's threads and may overlap each
// other and the workers; each reads and writes STATE only under the state lock and
// does slow work (dialogs, processes, file checks, saves) outside it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/window.h"
#include "velmora/json_text.h"
#include "velmora/webapp/server.h"

namespace velmora::webapp {

class Api {
public:
    Api();

    // Calls the public method `method` with the JSON array `args`. Throws
    // UnknownMethod (server.h) for names the page may not call, std::invalid_argument for
    // arguments of the wrong shape.
    Json call(const std::string& method, const Json& args);

    // The native window, set once on the main thread before its loop starts and read
    // by the transport's threads. Without one, folder choices go through the page's
    // own picker.
    void set_window(platform::Window* window) { window_.store(window, std::memory_order_release); }

    // Headless mode: the Open buttons name addresses of the shared folders (see
    // shared_folder) for the page to open in a browser tab instead of asking the
    // desktop, which has no one in front of it. Set once before the page is served.
    void open_in_browser(bool on) { in_browser_.store(on, std::memory_order_release); }

    // The folder a shared name stands for now: "dest" the destination, "run" the
    // folder the last run wrote to, "messages" the messages export. Any thread.
    static std::optional<std::string> shared_folder(const std::string& name);

    // Bridge methods.
    Json poll(std::int64_t since_seq);
    bool set_option(const std::string& key, const Json& value);
    std::string browse_dest();
    // The Open buttons answer what happened, for the page to say it once:
    //   {"result": "opened"}                        handed to the desktop
    //   {"result": "url", "url": "/files/..."}      headless: open it in a tab
    //   {"result": "missing", "message": "..."}     there is nothing to open
    //   {"result": "failed", "message": "Could not open ...: why"}
    Json open_dest();
    Json open_messages();
    Json open_full_log();
    void open_store();
    void minimize();
    bool start_backup(const std::string& mode, const std::string& password);
    bool stop_backup();
    // The backup password asked again while a run waits for it (STATE need_password).
    bool backup_password(const std::string& password);
    bool usb_test_run(std::int64_t count);
    bool continue_on_new_disk(const std::string& mode);
    // A photo run that counts copies on other drives as absent, so what the last run
    // found backed up only elsewhere gets a copy in this destination too (the
    // manifest keeps both). Offered on the result of a run that found such items,
    // over the same items (a trial's count stays); false otherwise, or when a run is
    // under way, the checks have not passed, or photos come from iCloud.
    bool copy_here_too();
    bool dismiss_disk_full();
    bool rerun_checks();
    // Shows and backs up the attached phone `udid` (one of STATE devices).
    bool choose_device(const std::string& udid);
    bool check_encryption();
    Json cache_info();
    Json open_cache();
    // The newest runs of the backup history, newest first (history.h).
    Json backup_history();
    // Reveals the folder the last run wrote to (STATE outcome's folder); "missing"
    // when no run has ended in this process or the folder has gone.
    Json open_run_folder();

    // The update flow (update_flow.cpp).
    bool update_check();
    bool update_download();
    bool update_cancel();
    bool update_install();
    bool update_dismiss();
    bool icloud_signin(const std::string& email, const std::string& password);
    bool icloud_mfa(const std::string& code);
    bool icloud_signin_cancel();
    bool icloud_test_run();

    // The page's own folder picker (headless mode): browse_dest publishes
    // `folder_dialog` in STATE and waits for the page's answer.
    Json list_folders(const std::string& path);
    bool folder_dialog_answer(const std::optional<std::string>& folder);

    // Internal. Opens `target` (creating a missing folder first), or in headless mode
    // names its address in the shared folders; answers as the Open buttons do.
    Json reveal(const std::string& target, bool select = false);
    void quit_soon();

private:
    std::optional<std::string> choose_folder(const std::string& start);

    std::atomic<platform::Window*> window_{nullptr};
    std::atomic<bool> in_browser_{false};

    // The page-driven folder dialog: one at a time; a newer request cancels an older.
    std::mutex dialog_mutex_;
    std::condition_variable dialog_cv_;
    std::uint64_t dialog_id_ = 0;
    bool dialog_answered_ = false;
    std::optional<std::string> dialog_answer_;
};

}  // namespace velmora::webapp
