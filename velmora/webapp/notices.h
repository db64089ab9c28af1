#pragma once
// Desktop notifications for what happens while the user looks elsewhere: a run that
// ended (done, incomplete, stopped, failed, disk full) or waits for them (phone
// locked or unplugged), an iCloud sign-in waiting for its two-factor code, a backup
// password asked for.
//
// The notice watcher looks at a small view of STATE twice a second and tells each
// change once: a poll, a status line ticking on or a repeated wait report is no new
// change. Nothing is shown while the window is in front; the page says it there.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/notifier.h"
#include "velmora/json_text.h"

namespace velmora::webapp {

// What the user may need to hear about, as one look at STATE shows it.
struct NoticeView {
    // "idle" (no run yet in this process), "running", "locked" (the run waits for
    // the phone to be unlocked), "unplugged" (it waits for the phone to come back),
    // or "ended" (the latest run's ending is in `outcome`).
    std::string run = "idle";
    Json outcome;                  // STATE outcome once the run ended
    bool code_needed = false;      // the iCloud sign-in waits for its two-factor code
    bool password_needed = false;  // STATE need_password
};

// The view of a STATE record and of the iCloud sign-in status record
// ({"mfa_needed": ...}; anything else counts as not waiting).
NoticeView notice_view(const Json& state, const Json& signin);

// What to show for the change from `before` to `after`: nothing when nothing new
// happened or the window is in front, else one notification, the most pressing
// (the desktop keeps one of ours at a time anyway).
std::optional<platform::Notification> notice_for(const NoticeView& before, const NoticeView& after,
                                                 bool window_in_front);

// Looks at STATE and tells the notifier what each change calls for. The first look
// only takes its bearings. Not thread-safe: one thread looks.
class NoticeWatcher {
public:
    NoticeWatcher(std::shared_ptr<platform::Notifier> notifier, std::function<bool()> window_in_front);
    void look();

private:
    std::shared_ptr<platform::Notifier> notifier_;
    std::function<bool()> window_in_front_;
    std::optional<NoticeView> last_;
};

// Starts a watcher on a daemon thread that looks twice a second for the life of the
// process. A run that starts and ends between two looks goes untold: it was started
// from the window a moment before.
void start_notice_watcher(std::shared_ptr<platform::Notifier> notifier, std::function<bool()> window_in_front);

}  // namespace velmora::webapp
