#pragma once
// The web-view window host: one native window showing a local page.
//
// Threading: `run_window` must be called on the main thread and blocks in the GUI
// event loop until the window closes. The methods of Window may be called from any
// thread; they hand their work to the GUI thread and (for choose_folder) wait for it.
#include <functional>
#include <optional>
#include <string>

namespace velmora::platform {

struct WorkArea {
    int width = 0;
    int height = 0;
};

// The desktop work area of the primary monitor; nullopt when it cannot be queried
// (no display yet, or the query is unavailable).
std::optional<WorkArea> work_area();

// What the window asks before it closes while work is under way.
struct CloseQuestion {
    std::string title;
    std::string text;
    std::string keep;  // the answer that keeps the window open (the default one)
    std::string stop;  // the answer that winds the work down, then closes
};

struct WindowOptions {
    std::string title;
    std::string url;  // the page to show
    int width = 1440;
    int height = 1100;
    int min_width = 980;
    int min_height = 700;
    std::string background = "#0a0a0d";  // shown until the page paints
    // Called on the GUI thread when the user closes the window: the question to ask
    // first, or nullopt to close at once. Unset: the window closes at once.
    std::function<std::optional<CloseQuestion>()> before_close;
    // Called on the GUI thread once the user answered `stop`. It must return at once,
    // wind the work down on another thread and then close the window through
    // Window::close. Until then the window stays, whatever the user does to close it.
    std::function<void()> stop_then_close;
};

class Window {
public:
    virtual ~Window() = default;
    virtual void minimize() = 0;
    // Closes the window, which ends run_window's loop. Returns false when it could not.
    virtual bool close() = 0;
    // The host's folder dialog starting in `start`; nullopt when cancelled.
    virtual std::optional<std::string> choose_folder(const std::string& start) = 0;
    // True while the window is the desktop's active window (the one the user works
    // in). Cheap and safe from any thread: the GUI thread keeps a flag up to date.
    virtual bool in_front() const = 0;
    // Raises the window (restoring it when minimised) and asks for the focus, which
    // the desktop may refuse.
    virtual void bring_to_front() = 0;
};

// Opens the window and runs the GUI loop. `on_created` runs once on the calling thread
// as soon as the window exists, before its page loads and before the loop starts, so
// that whatever the page calls first already finds the window. `on_start` then runs
// once on the GUI thread from inside the loop, when the window is up. Returns 0 after
// the window closed, non-zero when no window could be opened (the message is in `error`).
int run_window(const WindowOptions& options, const std::function<void(Window&)>& on_created,
               const std::function<void()>& on_start, std::string& error);

}  // namespace velmora::platform
