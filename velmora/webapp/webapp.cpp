#include "velmora/webapp/webapp.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/app_lifetime.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/notifier.h"
#include "platform/window.h"
#include "velmora/common.h"
#include "velmora/photo_removal/photo_removal.h"
#include "velmora/webapp/api.h"
#include "velmora/webapp/backup_run.h"
#include "velmora/webapp/check_runner.h"
#include "velmora/webapp/demo.h"
#include "velmora/webapp/notices.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/server.h"
#include "velmora/webapp/state.h"
#include "velmora/webapp/update_flow.h"
#include "platform/utf8_path.h"

namespace velmora::webapp {
namespace {

namespace fs = std::filesystem;

// Start-up tasks, each on its own daemon thread, once the page can be reached.
void on_start() {
    if (demo()) {
        // The demo replaces every start-up task: no device, destination or network.
        start_daemon([] { demo_thread(); });
        return;
    }
    start_checks();
    start_daemon([] { device_watcher(); });
    // A run killed while freeing up the phone left its names file behind.
    start_daemon([] { photo_removal::remove_stale_batch_folders(); });
    start_startup_update_check();
}

int port_from_environment() {
    const std::string text = platform::environment("VELMORA_PORT").value_or("");
    if (text.empty()) return 0;
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) {
        std::cerr << "VELMORA_PORT must be a port number (0-65535), not '" << text << "'\n";
        return -1;
    }
    return static_cast<int>(port);
}

int run_headless(BridgeServer& server) {
    // The address carries the secret: it goes to standard output for the user (or
    // the test) that started us, never to the log.
    std::cout << server.url() << std::endl;
    on_start();
    platform::wait_for_end_request();
    // Bridge calls may still be waiting (a folder choice the page never answered);
    // the process ends here as it does when the window closes.
    std::cout.flush();
    std::_Exit(0);
}

// Desktop notifications come from the window only: a headless or test run has no
// desktop user to tell, and the demo's run never ends.
void start_desktop_notices(platform::Window& window) {
    if (demo()) return;
    std::shared_ptr<platform::Notifier> notifier =
        platform::open_notifier(common::APP_NAME, [&window] { window.bring_to_front(); });
    start_notice_watcher(std::move(notifier), [&window] { return window.in_front(); });
}

// How long closing the window waits for a stopped run to end and record itself. A
// run that takes longer (an engine that does not hear the stop) is cut off: its mark
// has it recorded at the next start.
constexpr auto STOP_FOR_CLOSE_LIMIT = std::chrono::seconds(30);

// Asked on the GUI thread when the user closes the window.
std::optional<platform::CloseQuestion> question_before_close() {
    if (demo()) return std::nullopt;  // the demo's run saves nothing
    {
        std::lock_guard lock(state_lock());
        if (!app_state()["running"].get<bool>()) return std::nullopt;
    }
    return platform::CloseQuestion{
        "A backup is running",
        "Closing Velmora stops the backup. Everything copied so far is kept, and the next backup carries on "
        "from there.",
        "Keep backing up", "Stop and close"};
}

// The Stop button's path, then the close: the run ends as a stopped run, with its
// toast, log line and history row, before the process goes. On its own thread, so
// the window keeps drawing the page while the run winds down.
void stop_then_close(Api& api, platform::Window* window) {
    start_daemon([&api, window] {
        api.stop_backup();
        log_line("warn", "Closing Velmora: the backup stops first.");
        auto deadline = std::chrono::steady_clock::now() + STOP_FOR_CLOSE_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(state_lock());
                if (!app_state()["running"].get<bool>()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!window || !window->close()) std::_Exit(0);
    });
}

}  // namespace

std::optional<fs::path> ui_path() {
    fs::path app_dir = platform::program_dir();
    const fs::path candidates[] = {
        app_dir / "velmora" / "ui" / "index.html",
        app_dir / "ui" / "index.html",
        app_dir.parent_path() / "share" / "velmora" / "ui" / "index.html",  // installed by the package
        fs::path(VELMORA_UI_SOURCE_DIR) / "index.html",
    };
    std::error_code ec;
    for (const auto& candidate : candidates)
        if (fs::is_regular_file(candidate, ec)) return candidate;
    return std::nullopt;
}

std::pair<int, int> window_size(std::optional<std::pair<int, int>> work_area) {
    int width = 1440;
    int height = 1100;
    if (work_area) {
        width = std::min(width, work_area->first);
        height = std::min(height, work_area->second);
    }
    return {width, height};
}

int main(int, char**) {
    // Before any thread starts, so that every thread inherits what it sets up.
    platform::prepare_process();

    common::resolve_paths();
    init_state();
    // Before anything can start a run (and write its own mark).
    if (!demo()) record_cut_off_run();

    bool headless = platform::environment("VELMORA_HEADLESS") == "1";

    auto page = ui_path();
    if (!page) {
        std::cerr << "ui/index.html not found" << std::endl;
        return 1;
    }
    int port = port_from_environment();
    if (port < 0) return 2;

    Api api;
    BridgeServer server(page->parent_path(),
                        [&api](const std::string& method, const nlohmann::json& args) { return api.call(method, args); });
    if (headless) {
        // Nobody sits at this machine's desktop for us: the browser shows the folders.
        api.open_in_browser(true);
        server.share_files(FileShare{[](const std::string& name) -> std::optional<fs::path> {
                                         if (auto folder = Api::shared_folder(name)) return platform::utf8_path(*folder);
                                         return std::nullopt;
                                     },
                                     [] { return std::vector<fs::path>{common::appdata_dir()}; }});
    }
    try {
        server.listen("127.0.0.1", port);
    } catch (const std::exception& e) {
        std::cerr << "Could not serve the page on 127.0.0.1:" << port << ": " << e.what() << std::endl;
        return 1;
    }

    if (headless) return run_headless(server);

    // The window's own thread handles signals normally again.
    platform::take_end_requests_normally();
    platform::WindowOptions options;
    options.title = std::string(common::APP_NAME) + " " + common::APP_VERSION + " - iPhone Backup for " + platform::system_name();
    std::optional<std::pair<int, int>> area;
    if (auto wa = platform::work_area()) area = std::make_pair(wa->width, wa->height);
    std::tie(options.width, options.height) = window_size(area);
    options.url = server.url();
    std::string error;
    platform::Window* window_up = nullptr;  // set before the loop, read from inside it
    options.before_close = question_before_close;
    options.stop_then_close = [&api, &window_up] { stop_then_close(api, window_up); };
    int rc = platform::run_window(
        options,
        [&api, &window_up](platform::Window& window) {
            api.set_window(&window);
            window_up = &window;
        },
        [&window_up] {
            on_start();
            if (window_up) start_desktop_notices(*window_up);
        },
        error);
    if (rc != 0) std::cerr << error << std::endl;
    // Worker threads may still be inside the server's dispatch; end the process
    // without waiting for them, as closing the window means.
    std::_Exit(rc);
}

}  // namespace velmora::webapp
