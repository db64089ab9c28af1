// The window host on Linux: GTK 3 with a WebKitGTK web view.
//
// GTK may only be touched on the thread that runs its loop (the main thread), so
// every Window method called from another thread is posted there with
// g_main_context_invoke and, when it has a result, waited for with a promise.
#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::platform {
namespace {

// Runs `fn` on the GUI thread and waits for its result.
template <typename Result>
Result on_gui_thread(std::function<Result()> fn) {
    // A caller that already owns the default context, such as code inside a GTK callback while the
    // loop runs, gets fn run in place and its exceptions directly.
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    struct Call {
        std::function<Result()> fn;
        std::promise<Result> done;
    };
    auto* call = new Call{std::move(fn), {}};
    // Must be taken before the invoke: the callback deletes call when it finishes, which can
    // happen before g_main_context_invoke returns.
    auto future = call->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            std::unique_ptr<Call> c(static_cast<Call*>(data));
            // An exception must not unwind through GLib's C frames. It is stored in the promise
            // and thrown again by future.get() in the calling thread.
            try {
                c->done.set_value(c->fn());
            } catch (...) {
                c->done.set_exception(std::current_exception());
            }
            return G_SOURCE_REMOVE;
        },
        call);
    // Blocks until the GUI thread has run fn, so the caller must not hold a lock that fn or the
    // GUI thread needs.
    return future.get();
}

// Borrows the GtkWindow, which GTK owns and which forget() clears once the loop is over. window_
// and stopping_ are used on the GUI thread; active_ is atomic because in_front reads it from the
// calling thread without posting.
class GtkHostWindow : public Window {
public:
    explicit GtkHostWindow(GtkWindow* window) : window_(window) {}

    void minimize() override {
        // The bool is a dummy: on_gui_thread passes fn's result to set_value, which a void result
        // would not allow.
        on_gui_thread<bool>([this] {
            if (window_) gtk_window_iconify(window_);
            return true;
        });
    }

    // Destroying the window fires "destroy", whose handler in run_window quits the main loop. No
    // delete-event is sent, so keep_open cannot hold this close back, even while stopping_ is set.
    bool close() override {
        try {
            return on_gui_thread<bool>([this] {
                if (!window_) return false;
                gtk_widget_destroy(GTK_WIDGET(window_));
                return true;
            });
        } catch (...) {
            return false;
        }
    }

    std::optional<std::string> choose_folder(const std::string& start) override {
        // start is captured by copy. An empty result means that the user cancelled or that the
        // choice has no local file name.
        return on_gui_thread<std::optional<std::string>>([this, start]() -> std::optional<std::string> {
            GtkWidget* dialog = gtk_file_chooser_dialog_new("Choose the backup destination", window_,
                                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                            GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                            nullptr);
            gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
            if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
            std::optional<std::string> chosen;
            // gtk_dialog_run spins a nested main loop, so the window keeps drawing and calls
            // posted from other threads are still served while the dialog is up. It leaves the
            // dialog alive, hence the destroy below.
            if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    chosen = name;
                    g_free(name);
                }
            }
            gtk_widget_destroy(dialog);
            return chosen;
        });
    }

    bool in_front() const override { return active_.load(); }

    void bring_to_front() override {
        on_gui_thread<bool>([this] {
            if (window_) gtk_window_present(window_);
            return true;
        });
    }

    // The user's request to close (delete-event), on the GUI thread. True keeps the
    // window: a question was asked and not answered with `stop`, or the work is
    // already winding down.
    bool keep_open(const WindowOptions& options) {
        // A repeated close request during the wind-down is swallowed here, so neither callback
        // runs a second time.
        if (stopping_) return true;
        if (!options.before_close) return false;
        std::optional<CloseQuestion> question = options.before_close();
        // No question means that nothing stands in the way, and the window closes at once.
        if (!question) return false;
        // The "%s" keeps a percent sign in the title from being read as a format directive.
        GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                                   "%s", question->title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question->text.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), question->keep.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), question->stop.c_str(), GTK_RESPONSE_ACCEPT);
        // Pressing Enter picks the harmless answer and keeps the window.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        int answer = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        // Escape or closing the dialog gives another response code than ACCEPT, so these also keep
        // the window.
        if (answer != GTK_RESPONSE_ACCEPT) return true;
        if (!options.stop_then_close) return false;
        // Set before the callback, so that a close request arriving while it runs already meets
        // the check at the top.
        stopping_ = true;
        options.stop_then_close();
        return true;
    }

    // On the GUI thread, whenever GTK's is-active changes.
    void note_active(bool active) { active_.store(active); }

    void forget() {
        window_ = nullptr;
        active_.store(false);
    }

private:
    GtkWindow* window_;
    std::atomic<bool> active_{false};
    bool stopping_ = false;  // GUI thread only
};

bool ensure_gtk() {
    static std::once_flag once;
    static bool ok = false;
    // gtk_init_check returns false without a display, where gtk_init would end the process. The
    // first outcome is kept for the life of the process.
    std::call_once(once, [] { ok = gtk_init_check(nullptr, nullptr); });
    return ok;
}

}  // namespace

std::optional<WorkArea> work_area() {
    if (!ensure_gtk()) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor; the first one then stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return WorkArea{area.width, area.height};
}

// Must run on the main thread and blocks until the window is destroyed. Returns 1 with error set
// when there is no display, and 0 once the loop has ended.
int run_window(const WindowOptions& options, const std::function<void(Window&)>& on_created,
               const std::function<void()>& on_start, std::string& error) {
    if (!ensure_gtk()) {
        error = "cannot open a window: no display (set DISPLAY, or run with VELMORA_HEADLESS=1)";
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GdkRGBA background{};
    gdk_rgba_parse(&background, options.background.c_str());
    // The window's own colour shows until the page paints.
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* background_text = gdk_rgba_to_string(&background);
    std::string rule = std::string("window { background-color: ") + background_text + "; }";
    g_free(background_text);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference, so this one can go.
    g_object_unref(css);

    GtkWidget* view = webkit_web_view_new();
    // The view covers the whole window and paints its own background, so it needs the colour as
    // well.
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_container_add(GTK_CONTAINER(window), view);

    auto host = std::make_shared<GtkHostWindow>(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    // Only the user's close comes through here; Window::close destroys the window
    // without asking.
    struct CloseContext {
        GtkHostWindow* host;
        // These plain pointers, and close_context itself on the stack, stay valid because gtk_main
        // runs inside this call.
        const WindowOptions* options;
    } close_context{host.get(), &options};
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* c = static_cast<CloseContext*>(data);
                         // TRUE stops GTK's default handling of delete-event, which would destroy
                         // the window.
                         return c->host->keep_open(*c->options) ? TRUE : FALSE;
                     }),
                     &close_context);
    // The host outlives the window (it is forgotten only after the loop ends).
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer host) {
                         static_cast<GtkHostWindow*>(host)->note_active(gtk_window_is_active(GTK_WINDOW(object)));
                     }),
                     host.get());
    // Runs before the page loads and before the loop starts, so the Window is handed over ahead of
    // on_start.
    if (on_created) on_created(*host);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
    gtk_widget_show_all(window);

    // Queued rather than called, so on_start runs once the loop is turning. The heap copy belongs
    // to the callback, which frees it after the single run.
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> start(static_cast<std::function<void()>*>(data));
            if (*start) (*start)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(on_start));

    gtk_main();
    // The widget is destroyed by now, so the host must drop its pointer.
    host->forget();
    return 0;
}

}  // namespace velmora::platform
