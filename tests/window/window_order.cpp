// The window host's start-up order under a real display: the window is handed out on
// the calling thread before the loop runs (so a bridge call that arrives first finds
// it), and the start callback runs afterwards from inside the loop.
#include <glib.h>

#include <cstdio>
#include <thread>

#include "platform/window.h"

int main() {
    using velmora::platform::Window;
    const std::thread::id main_thread = std::this_thread::get_id();
    Window* created = nullptr;
    int depth_when_created = -1, depth_when_started = -1;
    bool created_on_main_thread = false, started_after_created = false;

    velmora::platform::WindowOptions options;
    options.title = "window order";
    options.url = "about:blank";
    options.width = options.min_width = 400;
    options.height = options.min_height = 300;
    std::string error;
    int rc = velmora::platform::run_window(
        options,
        [&](Window& window) {
            created = &window;
            created_on_main_thread = std::this_thread::get_id() == main_thread;
            depth_when_created = g_main_depth();
        },
        [&] {
            started_after_created = created != nullptr;
            depth_when_started = g_main_depth();
            if (created) created->close();
        },
        error);
    if (rc != 0) {
        std::fprintf(stderr, "FAIL: no window: %s\n", error.c_str());
        return 1;
    }
    bool ok = created_on_main_thread && depth_when_created == 0 && started_after_created && depth_when_started > 0;
    std::printf("%s: created on the main thread %d, loop depth at creation %d, start after creation %d, loop depth "
                "at start %d\n",
                ok ? "PASS" : "FAIL", created_on_main_thread, depth_when_created, started_after_created,
                depth_when_started);
    return ok ? 0 : 1;
}
