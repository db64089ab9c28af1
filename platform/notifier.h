#pragma once
// Desktop notifications: a short message shown by the desktop outside the window,
// for when the user is looking elsewhere.
//
// Threading: show() is safe from any thread and may wait for the desktop's
// notification service (a local call; bounded by the service's own time-out).
// `on_click` runs on the notifier's own thread, never on the caller's.
#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {

struct Notification {
    std::string title;
    std::string body;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows `notification` in place of the one this notifier showed before, so the
    // desktop holds at most one of ours. False when the desktop would not show it
    // (no notification service). Never throws.
    virtual bool show(const Notification& notification) = 0;
};

// The desktop's notifier for the application `app_name`. `on_click` runs when the
// user clicks a notification (where the desktop supports it); it may be empty.
// Never fails: without a notification service, show() answers false.
std::unique_ptr<Notifier> open_notifier(const std::string& app_name, std::function<void()> on_click);

}  // namespace velmora::platform
