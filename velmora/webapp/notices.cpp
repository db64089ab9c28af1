/*
 * Compares successive looks at STATE and turns the differences into desktop notifications. On each
 * look the watcher copies a few STATE fields under the lock, adds the iCloud sign-in status,
 * condenses both into a NoticeView and hands the previous and the new view to notice_for, which
 * picks one notification or none. The view functions work on their arguments alone, without
 * touching STATE; the previous view lives in the watcher.
 */
#include "velmora/webapp/notices.h"

#include <chrono>
#include <thread>

#include "velmora/icloud/icloud.h"
#include "velmora/progress.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"

namespace velmora::webapp {
namespace {

constexpr std::chrono::milliseconds LOOK_INTERVAL{500};

// With a start position of 0, rfind tries a match at the front only and does not search the rest
// of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A record that is not an object, a missing key and a value of another type all read as empty
// text, so callers may pass null records.
std::string text_of(const Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; a 1 or the text "true" reads as false.
bool flag(const Json& record, const char* key) {
    if (!record.is_object()) return false;
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::string without_prefix(std::string text, const std::string& prefix) {
    if (starts_with(text, prefix)) text.erase(0, prefix.size());
    return text;
}

platform::Notification ending_notice(const Json& outcome) {
    const std::string kind = text_of(outcome, "kind");
    const std::string text = text_of(outcome, "text");
    // What marks a trial is that the value is a number, not which one. The contains test must come
    // first, because [] on a const record requires the key to exist.
    const bool trial = outcome.is_object() && outcome.contains("trial") && outcome["trial"].is_number();
    if (kind == "success") {
        std::string done = text_of(outcome, "done");
        return {trial ? "Trial backup complete!" : "Backup complete!",
                done.empty() ? "Your backup finished without problems." : done};
    }
    if (kind == "incomplete") return {"Backup incomplete", text};
    if (kind == "stopped")
        return {"Backup stopped", "What was copied so far is kept; the next backup carries on from there."};
    // The title already says this much: "Backup disk is full - free 3 GB" leaves "free 3 GB" as
    // the body.
    if (kind == "disk_full") return {"Backup disk is full", without_prefix(text, "Backup disk is full - ")};
    if (kind == "failed") {
        // In the user's words, as the run told them apart.
        std::string why = text_of(outcome, "why");
        if (why.empty()) why = without_prefix(text, "Backup failed: ");
        return {"Backup failed", why};
    }
    // Reached by an outcome whose kind is missing or not listed above; its text is shown as it
    // stands.
    return {"Backup ended", text};
}

}  // namespace

NoticeView notice_view(const Json& state, const Json& signin) {
    NoticeView view;
    const Json outcome = state.is_object() && state.contains("outcome") ? state["outcome"] : Json(nullptr);
    const bool running = flag(state, "running");
    // A run clears the outcome as it starts and sets it as it ends, so a set outcome
    // is the latest run's ending, even while the run still tidies up.
    if (outcome.is_object()) {
        view.run = "ended";
        view.outcome = outcome;
    } else if (running) {
        // The engine's wait as the progress sink put it into STATE (waiting_name).
        const std::string waiting = state.contains("stats") ? text_of(state["stats"], "waiting") : std::string();
        // Another wait name, or none, counts as plain running.
        view.run = waiting == waiting_name(Waiting::unlock)         ? "locked"
                   : waiting == waiting_name(Waiting::plug_back_in) ? "unplugged"
                                                                    : "running";
    }
    view.code_needed = flag(signin, "mfa_needed");
    view.password_needed = flag(state, "need_password");
    return view;
}

std::optional<platform::Notification> notice_for(const NoticeView& before, const NoticeView& after,
                                                 bool window_in_front) {
    // Suppresses the notification, not the change: look() stores the new view regardless, so what
    // happened in front of the user is not told later when the window loses focus.
    if (window_in_front) return std::nullopt;
    // Two runs apart may have ended alike; told again only when the ending differs.
    if (after.run == "ended" && (before.run != "ended" || before.outcome != after.outcome))
        return ending_notice(after.outcome);
    // Going back to "running" matches neither case and falls through to the two flags. A move from
    // "locked" to "unplugged" is a change and is told.
    if (after.run != before.run) {
        if (after.run == "locked")
            return platform::Notification{"Unlock your iPhone", "The backup is waiting for you to unlock your iPhone."};
        if (after.run == "unplugged")
            return platform::Notification{"iPhone disconnected",
                                          "The backup is waiting for you to plug your iPhone back in."};
    }
    // Only the step from false to true counts, so a code that stays needed over many looks is told
    // once. The order of the tests is the order of priority: when a code and a password become
    // needed between the same two looks, the code is shown.
    if (after.code_needed && !before.code_needed)
        return platform::Notification{"Enter your verification code",
                                      "Apple sent a code to your devices. Enter it in Velmora to finish signing in."};
    if (after.password_needed && !before.password_needed)
        return platform::Notification{"Backup password needed",
                                      "Enter your iPhone backup password in Velmora to back up your messages."};
    return std::nullopt;
}

NoticeWatcher::NoticeWatcher(std::shared_ptr<platform::Notifier> notifier, std::function<bool()> window_in_front)
    : notifier_(std::move(notifier)), window_in_front_(std::move(window_in_front)) {}

// Copies just the fields the view may need, so the state lock is free again before the sign-in
// status is read, the window is asked and the notification is shown.
void NoticeWatcher::look() {
    Json state = Json::object();
    {
        std::lock_guard lock(state_lock());
        const Json& s = app_state();
        for (const char* key : {"running", "status", "outcome", "need_password"})
            if (s.contains(key)) state[key] = s[key];
        if (s.contains("stats") && s["stats"].is_object() && s["stats"].contains("waiting"))
            state["stats"] = Json{{"waiting", s["stats"]["waiting"]}};
    }
    Json signin;
    try {
        // A failure leaves `signin` null, which notice_view reads as no code needed.
        signin = icloud::signin_status();
    } catch (const std::exception&) {
    }
    NoticeView now = notice_view(state, signin);
    if (last_) {
        // Without a callback the window counts as not in front, so notifications are shown.
        bool in_front = window_in_front_ ? window_in_front_() : false;
        if (auto notice = notice_for(*last_, now, in_front)) notifier_->show(*notice);
    }
    // Must follow the comparison and happen on every look, shown or not; otherwise the same change
    // would be found again half a second later.
    last_ = std::move(now);
}

void start_notice_watcher(std::shared_ptr<platform::Notifier> notifier, std::function<bool()> window_in_front) {
    // The lambda owns the watcher, so it lives as long as the thread; mutable is needed because
    // look() changes the stored view. The first look runs before the first sleep and sets the
    // baseline at once.
    start_daemon([watcher = NoticeWatcher(std::move(notifier), std::move(window_in_front))]() mutable {
        while (true) {
            watcher.look();
            std::this_thread::sleep_for(LOOK_INTERVAL);
        }
    });
}

}  // namespace velmora::webapp
