// Desktop notifications on Linux through libnotify, which speaks to the
// freedesktop.org notification service on the session bus.
//
// libnotify keeps process-wide state without locks, and it delivers a click on the
// main context that was its thread's default when it made its bus proxy. So every
// libnotify call runs on one thread of our own with its own main loop: show() hands
// its work there and waits for the answer, and clicks arrive there too.
#include <libnotify/notify.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/notifier.h"

namespace velmora::platform {
namespace {

class LibnotifyNotifier : public Notifier {
public:
    LibnotifyNotifier(std::string app_name, std::function<void()> on_click)
        : app_name_(std::move(app_name)), on_click_(std::move(on_click)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] { run_loop(); });
    }

    ~LibnotifyNotifier() override {
        // Quit from inside the loop: a quit before the loop started would be lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool show(const Notification& notification) override {
        try {
            return on_loop_thread([this, notification] { return show_here(notification); });
        } catch (...) {
            return false;
        }
    }

private:
    void run_loop() {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        if (current_) g_object_unref(current_);
        current_ = nullptr;
        if (notify_is_initted()) notify_uninit();
        g_main_context_pop_thread_default(context_);
    }

    // Runs `fn` on the notifier's thread and waits for its result.
    bool on_loop_thread(std::function<bool()> fn) {
        struct Call {
            std::function<bool()> fn;
            std::promise<bool> done;
        };
        auto* call = new Call{std::move(fn), {}};
        auto result = call->done.get_future();
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                try {
                    c->done.set_value(c->fn());
                } catch (...) {
                    c->done.set_exception(std::current_exception());
                }
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<Call*>(data); });
        return result.get();
    }

    // On the notifier's thread. One notification object for the whole run: showing
    // it again replaces what the desktop shows of ours instead of adding to a pile.
    bool show_here(const Notification& n) {
        if (!notify_is_initted() && !notify_init(app_name_.c_str())) return false;
        // The bus carries UTF-8 only; a stray byte from a phone's file name would
        // make the whole call invalid.
        const std::string title = valid_utf8(n.title);
        const std::string body = plain_body(valid_utf8(n.body));
        if (!current_) {
            current_ = notify_notification_new(title.c_str(), body.c_str(), "velmora");
            notify_notification_set_hint(current_, "desktop-entry", g_variant_new_string("velmora"));
            // The "default" action is what a click on the notification itself invokes.
            notify_notification_add_action(current_, "default", "Open", &LibnotifyNotifier::clicked, this, nullptr);
        } else {
            notify_notification_update(current_, title.c_str(), body.c_str(), "velmora");
        }
        GError* error = nullptr;
        bool shown = notify_notification_show(current_, &error);
        if (error) g_error_free(error);
        return shown;
    }

    static std::string valid_utf8(const std::string& text) {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        std::string out = valid;
        g_free(valid);
        return out;
    }

    // A service that reads markup in the body would take a file name's "<" or "&"
    // for markup: there the text goes escaped. Others show the text as it is.
    static std::string plain_body(const std::string& text) {
        bool markup = false;
        GList* caps = notify_get_server_caps();
        for (GList* c = caps; c; c = c->next)
            if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
        g_list_free_full(caps, g_free);
        if (!markup) return text;
        gchar* escaped = g_markup_escape_text(text.c_str(), -1);
        std::string out = escaped;
        g_free(escaped);
        return out;
    }

    static void clicked(NotifyNotification*, char*, gpointer self) {
        auto* notifier = static_cast<LibnotifyNotifier*>(self);
        if (notifier->on_click_) notifier->on_click_();
    }

    std::string app_name_;
    std::function<void()> on_click_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    NotifyNotification* current_ = nullptr;  // the notifier's thread only
};

}  // namespace

std::unique_ptr<Notifier> open_notifier(const std::string& app_name, std::function<void()> on_click) {
    return std::make_unique<LibnotifyNotifier>(app_name, std::move(on_click));
}

}  // namespace velmora::platform
