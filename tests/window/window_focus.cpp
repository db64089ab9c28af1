// Whether the window is in front, as other threads see it, under a real display:
// bringing the window to the front from a worker thread gives it the focus, and the
// flag that the notifications consult follows.
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/window.h"

namespace {

bool wait_for(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace

int main() {
    using velmora::platform::Window;
    Window* window = nullptr;
    bool before = true, fronted = false;
    std::thread worker;

    velmora::platform::WindowOptions options;
    options.title = "window focus";
    options.url = "about:blank";
    options.width = options.min_width = 400;
    options.height = options.min_height = 300;
    std::string error;
    int rc = velmora::platform::run_window(
        options, [&](Window& created) { window = &created; },
        [&] {
            // Off the GUI thread, as the notifier's click and the notice watcher are.
            worker = std::thread([&] {
                // Nothing gives a new window the focus on a bare X server (no window
                // manager): it starts behind.
                before = window->in_front();
                window->bring_to_front();
                fronted = wait_for([&] { return window->in_front(); });
                window->close();
            });
        },
        error);
    if (worker.joinable()) worker.join();
    if (rc != 0) {
        std::fprintf(stderr, "FAIL: no window: %s\n", error.c_str());
        return 1;
    }
    bool ok = !before && fronted;
    std::printf("%s: in front at first %d, after bring_to_front %d\n", ok ? "PASS" : "FAIL", before, fronted);
    return ok ? 0 : 1;
}
