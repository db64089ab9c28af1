// The desktop notifier against a real session bus: a private dbus-daemon, and a
// notification service written here that records what it is asked to show and
// clicks a notification when the test says so.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/failure.h"
#include "platform/notifier.h"
#include "platform/process.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Each test runs on a private dbus-daemon that the fixture starts and names as the process's
// session bus before a notifier is opened. RecordingService claims the notification name there
// from a thread of its own, and its handler appends what Notify receives to a list that the test
// thread reads under a mutex. Clicks go the other way, as a signal the test thread emits on the
// service's connection. A test that expects its notification to arrive builds the service first,
// because the constructor waits until the name has been asked for.
const char* const SERVICE = "org.freedesktop.Notifications";
const char* const PATH = "/org/freedesktop/Notifications";

// GDBus checks incoming calls against this description before method_call sees them. Notify's
// eight inputs therefore have to agree with the format string there: s, u, s, s, s, as, a{sv} and
// i in this order.
const char* const INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// One Notify call as it arrived. `id` is what the service answered, so a later call's `replaces`
// can be compared with it; `replaces` is 0 for a notification that takes no other's place.
struct Shown {
    std::uint32_t id = 0;
    std::uint32_t replaces = 0;
    std::string app, summary, body, desktop_entry;
    std::vector<std::string> actions;
};

// A notification service on its own connection, thread and main loop.
class RecordingService {
public:
    // The thread reports through `ready`: an empty string once it owns the name, otherwise the
    // reason. Waiting for that also makes context_, loop_ and connection_, which the thread sets
    // before it reports, visible to the calling thread.
    explicit RecordingService(const std::string& address) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { run(address, ready); });
        std::string error = started.get();
        if (!error.empty()) throw std::runtime_error(error);
    }

    ~RecordingService() {
        // The quit is sent into the service's context rather than called here. The thread may have
        // reported ready without having entered g_main_loop_run yet, and a quit before that would
        // be lost; as a source in the context it waits until the loop runs.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // run still uses the members while it cleans up, so they may go only after the thread has
        // ended.
        thread_.join();
    }

    // Waits until `count` notifications arrived; all of them.
    std::vector<Shown> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // After ten seconds the wait gives up and whatever has arrived is returned, so callers
        // check the size before they index. The list is copied under the lock because the service
        // thread may still append to it.
        cv_.wait_for(lock, 10s, [&] { return shown_.size() >= count; });
        return shown_;
    }

    // The user clicks notification `id`.
    void click(std::uint32_t id) {
        GError* error = nullptr;
        // No destination is given, so the signal goes to every listener on the bus. "default" is
        // the action key that the first test expects at the front of the notification's action
        // list.
        g_dbus_connection_emit_signal(connection_, nullptr, PATH, SERVICE, "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        // Emitting only queues the message; the flush returns when it has been written to the bus.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    // The whole life of the service thread. Everything GLib needs is made here, used by the loop
    // and released here, in reverse.
    void run(const std::string& address, std::promise<std::string>& ready) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // GDBus delivers calls to an object in the context that was the thread's default when the
        // object was registered. Without this line they would go to the global context, which no
        // loop here runs. Pushing also makes this thread the context's owner, so a quit invoked
        // from another thread is queued instead of run at once.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // A connection of its own, apart from the shared one the fixture gets from g_bus_get_sync.
        // The message-bus flag makes GDBus introduce itself to the daemon, which gives the
        // connection its unique name.
        connection_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        GDBusNodeInfo* node = connection_ ? g_dbus_node_info_new_for_xml(INTERFACE_XML, &error) : nullptr;
        static const GDBusInterfaceVTable vtable{&RecordingService::method_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so that whoever sees the name owned also finds
        // the object behind it.
        if (node)
            g_dbus_connection_register_object(connection_, PATH, node->interfaces[0], &vtable, this, nullptr, &error);
        GVariant* reply = nullptr;
        // Runs only if the connection, the XML and the registration all succeeded; otherwise
        // `error` still holds the first failure and `reply` stays null.
        if (!error)
            reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", SERVICE, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (error) {
            ready.set_value(std::string("notification service: ") + error->message);
            g_error_free(error);
        } else {
            std::uint32_t answer = 0;
            g_variant_get(reply, "(u)", &answer);
            // The bus answers 1 when the caller has become the name's owner.
            ready.set_value(answer == 1 ? "" : "the notification name is taken");
            g_main_loop_run(loop_);
        }
        if (reply) g_variant_unref(reply);
        if (node) g_dbus_node_info_unref(node);
        // Reached on success and on failure alike, so each object is checked for null before it is
        // released.
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs on the service's thread; `data` is the `this` given at registration. Each branch
    // answers the invocation exactly once, as GDBus hands it over to be completed by its reply.
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<RecordingService*>(data);
        const std::string name = method;
        if (name == "GetCapabilities") {
            // Offering "body-markup" means the body is read as markup, so plain text has to be
            // escaped by the client. The test with <b> in a file name depends on that.
            const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", g_variant_new_strv(caps, -1)));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "recorder", "velmora tests", "1", "1.2"));
        } else if (name == "CloseNotification") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "Notify") {
            Shown shown;
            const gchar *app, *icon, *summary, *body;
            GVariant *actions, *hints;
            gint32 timeout;
            // The & strings are borrowed from `parameters` and must be copied, not freed. The @
            // values are new references, which is why only `actions` and `hints` are unreferenced
            // below.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &shown.replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            shown.app = app;
            shown.summary = summary;
            shown.body = body;
            gsize n = 0;
            const gchar** list = g_variant_get_strv(actions, &n);
            for (gsize i = 0; i < n; ++i) shown.actions.push_back(list[i]);
            // Only the array belongs to the caller; the strings in it belong to `actions`, so they
            // are copied before that is released.
            g_free(list);
            const gchar* entry = nullptr;
            // A missing hint leaves desktop_entry empty, which a test then sees as a wrong value.
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) shown.desktop_entry = entry;
            g_variant_unref(actions);
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->mutex_);
                // A replacement keeps the id it names; anything else gets the next number. The
                // first call, with replaces 0, gets 1; a second with replaces 1 is answered 1
                // again and last_id_ stays at 1.
                shown.id = shown.replaces ? shown.replaces : ++self->last_id_;
                self->shown_.push_back(shown);
            }
            self->cv_.notify_all();
            // Answered after the call was recorded, so a client that has its id is sure to be in
            // the list already.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    // Guards shown_ and last_id_, and is the mutex cv_ waits with.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Shown> shown_;
    std::uint32_t last_id_ = 0;
};

// A fresh bus for each test, so a name claimed in one is free in the next.
class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            platform::ProcessOptions options;
            options.output = platform::Stdio::pipe;
            options.merge_errors = false;
            // With --nofork the daemon stays the child that was started, so TearDown's kill
            // reaches it. The address it prints is read back from the pipe.
            bus_ = platform::ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address"}, options);
        } catch (const Failure& e) {
            // Skipping leaves SetUp at once and the test body does not run, but TearDown still
            // does; hence its checks for a null session_ and bus_.
            GTEST_SKIP() << "no session bus for the test: dbus-daemon cannot be started (Debian package "
                            "dbus-daemon): "
                         << e.what();
        }
        std::string address;
        ASSERT_TRUE(bus_->read_line(address)) << "dbus-daemon printed no address";
        // Has to come before g_bus_get_sync, which reads this variable when it connects.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        address_ = address;
        // Ours is the process's session bus from here on; it goes away with the test,
        // which must not end the test program (the default for a bus connection).
        GError* error = nullptr;
        session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_TRUE(session_) << (error ? error->message : "");
        g_dbus_connection_set_exit_on_close(session_, FALSE);
    }

    void TearDown() override {
        // GLib shares one session connection for as long as somebody holds it. It has to be let go
        // here for the next test to connect to its own bus.
        if (session_) g_object_unref(session_);
        if (bus_) bus_->kill();
    }

    std::unique_ptr<platform::ChildProcess> bus_;
    std::string address_;
    GDBusConnection* session_ = nullptr;
};

TEST_F(NotifierTest, ShowsEachNotificationInPlaceOfTheLastAndAClickReachesTheApplication) {
    RecordingService service(address_);
    std::promise<void> clicked;
    auto click_seen = clicked.get_future();
    // Declared last and so destroyed first, while `clicked`, which the callback refers to, still
    // exists. The promise can be fulfilled only once; a second click would throw.
    auto notifier = platform::open_notifier("Velmora", [&clicked] { clicked.set_value(); });

    EXPECT_TRUE(notifier->show({"Unlock your iPhone", "The backup is waiting for you to unlock your iPhone."}));
    EXPECT_TRUE(notifier->show({"Backup complete!", "60 new photos and videos, 215 MB"}));
    auto shown = service.wait_for(2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].app, "Velmora");
    EXPECT_EQ(shown[0].summary, "Unlock your iPhone");
    EXPECT_EQ(shown[0].body, "The backup is waiting for you to unlock your iPhone.");
    EXPECT_EQ(shown[0].desktop_entry, "velmora");
    // Actions come as pairs of key and label, so one action makes two strings and the key stands
    // at index 0.
    ASSERT_GE(shown[0].actions.size(), 2u);
    EXPECT_EQ(shown[0].actions[0], "default");
    EXPECT_EQ(shown[1].summary, "Backup complete!");
    EXPECT_EQ(shown[1].replaces, shown[0].id) << "the second takes the first one's place";

    // With ids counted from 1, the first notification got 1 and the second took it over, so this
    // click names 1.
    service.click(shown[1].id);
    EXPECT_EQ(click_seen.wait_for(10s), std::future_status::ready) << "the click did not reach the application";
}

TEST_F(NotifierTest, TextFromOutsideIsShownAsTextAndValidUtf8) {
    RecordingService service(address_);
    auto notifier = platform::open_notifier("Velmora", nullptr);
    // A file name from the phone in a failure message: markup characters and a byte
    // that is not UTF-8.
    EXPECT_TRUE(notifier->show({"Backup failed", std::string("Could not read <b>Tom & Jerry</b>.JPG \xff")}));
    auto shown = service.wait_for(1);
    ASSERT_EQ(shown.size(), 1u);
    // Each markup character becomes its entity, and the single byte FF becomes the three bytes of
    // U+FFFD. The rest is unchanged.
    EXPECT_EQ(shown[0].body, "Could not read &lt;b&gt;Tom &amp; Jerry&lt;/b&gt;.JPG \xef\xbf\xbd");
}

TEST_F(NotifierTest, WithoutANotificationServiceShowSaysNo) {
    // No RecordingService is built here, so nothing in the test has claimed the name. The notifier
    // must still open, and show must return false instead of throwing.
    auto notifier = platform::open_notifier("Velmora", nullptr);
    EXPECT_FALSE(notifier->show({"Backup complete!", "Nobody listens."}));
}

}  // namespace
}  // namespace velmora::testing
