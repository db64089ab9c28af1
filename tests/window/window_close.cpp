// Closing the window while work is under way, under a real display: the question is
// asked first, "keep" keeps the window, "stop" winds the work down and the window
// closes only once that is done, whatever the user does meanwhile.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/window.h"

namespace {

using velmora::platform::Window;

// GUI thread only.
int asked = 0, stops = 0;
int answer = 0;  // the user's next answer to the question, as GTK gives it; 0: none yet

GtkWindow* visible(bool dialog) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
        if (static_cast<bool>(GTK_IS_MESSAGE_DIALOG(w->data)) == dialog && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_WINDOW(w->data);
    g_list_free(all);
    return found;
}

// The user, one step at a time: each step waits for the window's answer to the last.
gboolean user(gpointer) {
    static int stage = 0;
    if (GtkWindow* dialog = visible(true)) {
        if (answer) gtk_dialog_response(GTK_DIALOG(dialog), answer);
        answer = 0;
        return G_SOURCE_CONTINUE;
    }
    GtkWindow* main_window = visible(false);
    if (!main_window) return G_SOURCE_CONTINUE;
    if (stage == 0) {  // close, then "Keep working": the window stays
        answer = GTK_RESPONSE_CANCEL;
        gtk_window_close(main_window);
        stage = 1;
    } else if (stage == 1 && asked == 1) {  // close, then "Stop and close"
        answer = GTK_RESPONSE_ACCEPT;
        gtk_window_close(main_window);
        stage = 2;
    } else if (stage == 2 && stops == 1) {  // close again while the work winds down: nothing is asked
        gtk_window_close(main_window);
        stage = 3;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    Window* window = nullptr;
    std::atomic<bool> wound_down{false};
    std::thread worker;

    velmora::platform::WindowOptions options;
    options.title = "window close";
    options.url = "about:blank";
    options.width = options.min_width = 400;
    options.height = options.min_height = 300;
    options.before_close = [&]() -> std::optional<velmora::platform::CloseQuestion> {
        ++asked;
        return velmora::platform::CloseQuestion{"Busy", "Work is under way.", "Keep working", "Stop and close"};
    };
    options.stop_then_close = [&] {
        ++stops;
        worker = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the work winding down
            wound_down = true;
            window->close();
        });
    };
    std::string error;
    int rc = velmora::platform::run_window(
        options, [&](Window& created) { window = &created; },
        [] { g_timeout_add(50, user, nullptr); },
        error);
    if (worker.joinable()) worker.join();
    bool ok = rc == 0 && asked == 2 && stops == 1 && wound_down;
    std::printf("%s: rc %d, asked %d, stopped %d, wound down %d %s\n", ok ? "PASS" : "FAIL", rc, asked, stops,
                static_cast<int>(wound_down.load()), error.c_str());
    return ok ? 0 : 1;
}
