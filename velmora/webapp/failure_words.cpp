/*
 * Turns an exception that ended a backup into a short text for the user: a cause, often the
 * failure's own message in brackets, and a next step. user_words first separates the Failure type
 * from other exceptions, then picks the words by the failure's source and, within some sources, by
 * its kind. System errors from either route meet in os_words, which goes by the condition behind
 * the error number. No state is kept between calls.
 */
#include "velmora/webapp/failure_words.h"

#include <cstring>

#include "platform/failure.h"

namespace velmora::webapp {
namespace {

// Starts in lower case because it ends a sentence; the callers put the comma and space before it.
constexpr const char* AGAIN = "then try again.";

// "{cause} ({detail}). {next}": the detail only when the failure said something.
std::string told(const std::string& cause, const std::string& detail, const std::string& next) {
    // With cause "The drive is full", detail "disk1" and next "Try again." this gives "The drive
    // is full (disk1). Try again."; with an empty detail the brackets go, and the space before
    // them. The full stop is added here, so a cause must come without one.
    return cause + (detail.empty() ? "" : " (" + detail + ")") + ". " + next;
}

bool mentions(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

std::string os_words(const std::string& detail, int error) {
    // Conditions with the same remedy share a case, so a used-up quota reads like a full drive.
    // Error numbers without words of their own take the default, so there is a text for them too.
    switch (os_condition(error)) {
        case OsCondition::no_space:
        case OsCondition::quota_exceeded:
            return told("The drive is full", detail, "Free some space or pick another drive, " + std::string(AGAIN));
        case OsCondition::access_denied:
        case OsCondition::not_permitted:
            return told("Velmora is not allowed to write there", detail,
                        "Pick a folder of your own as the destination, or fix the folder's permissions, " +
                            std::string(AGAIN));
        case OsCondition::read_only:
            return told("The drive can only be read", detail, "Pick another destination, " + std::string(AGAIN));
        case OsCondition::not_found:
        case OsCondition::not_a_folder:
        case OsCondition::no_device:
            return told("A folder Velmora needed is not there any more", detail,
                        "Check that the destination drive is connected, " + std::string(AGAIN));
        case OsCondition::io_error:
            return told("The drive reported a read or write error", detail,
                        "Check the drive and its cable, " + std::string(AGAIN));
        default:
            return told("The computer could not finish a file operation", detail,
                        "Check that the destination drive is connected and has room, " + std::string(AGAIN));
    }
}

}  // namespace

std::string user_words(const std::exception& failure) {
    const std::string detail = failure.what();
    // Built before the type is known because several branches fall back on it, among them those
    // that would otherwise return an empty message.
    const std::string unexpected =
        told("Something unexpected went wrong", detail,
             "Try again; if it happens again, the activity log shows what led to it.");
    // A Failure carries its own source, kind and error number. For another exception the source is
    // worked out by failure_source, and only a system source leads to the words for file
    // operations.
    const auto* own = dynamic_cast<const Failure*>(&failure);
    if (!own) {
        if (failure_source(failure) == FailureSource::system) return os_words(detail, failure_os_error(failure));
        return unexpected;
    }
    const FailureKind kind = own->kind();
    // Tested before the source, so a stop reads the same wherever it was noticed, and without the
    // failure's text.
    if (kind == FailureKind::cancelled) return "The backup was stopped.";

    struct Words {
        const char* cause;
        const char* next;
        bool detail;  // whether the failure's own text adds something
    };
    // An empty string for an unwanted detail makes told leave out the brackets.
    auto say = [&](const Words& w) { return told(w.cause, w.detail ? detail : std::string(), w.next); };

    switch (own->source()) {
        case FailureSource::app:
            // Only a full drive gets a cause and a next step here; other kinds from the
            // application are shown word for word.
            if (kind == FailureKind::disk_full)
                return told("The destination drive is full", detail, "Pick another drive to continue the backup.");
            // Written for the user as it stands.
            if (!detail.empty()) return detail;
            return unexpected;
        case FailureSource::updater:
            if (!detail.empty()) return detail;
            return unexpected;
        case FailureSource::helper:
            if (kind == FailureKind::timeout)
                return say({"A helper program did not finish in time", "Try again.", true});
            if (!detail.empty()) return detail;
            return unexpected;
        case FailureSource::system:
            return os_words(detail, own->os_error());
        // The three phrases are matched as written, in lower case. A detail "Phone busy, try
        // again" gives "The device backup did not finish: Phone busy, try again", so the advice is
        // not told twice. A detail without them goes in brackets, before the usual next step.
        case FailureSource::backup_service:
            // Most of these already say what to do; the rest get the usual next step.
            if (mentions(detail, "try again") || mentions(detail, "move that folder away") ||
                mentions(detail, "try later"))
                return "The device backup did not finish: " + detail;
            return told("The device backup did not finish", detail,
                        "The earlier device backup was kept. Keep the iPhone unlocked and plugged in, " +
                            std::string(AGAIN));
        case FailureSource::device_backup:
            if (kind == FailureKind::bad_password)
                return "The backup password is missing or not right. Enter the password that protects this iPhone's "
                       "backups (the one asked for when encrypted backups were turned on), then try again.";
            return say({"The device backup cannot be read", "Back up messages again to make a new one.", true});
        case FailureSource::backup_file:
            if (kind == FailureKind::not_found)
                return say({"The device backup does not hold what the export needs",
                            "Back up messages again; if it is still missing, the iPhone may keep its messages in "
                            "iCloud only.",
                            true});
            return say({"A file of the device backup is missing or damaged",
                        "Back up messages again to refresh the device backup.", true});
        case FailureSource::usbmux:
            if (kind == FailureKind::timeout)
                return say({"The Apple device service (usbmuxd) did not answer in time",
                            "Unplug the iPhone and plug it back in; if that does not help, restart the service with "
                            "\"sudo systemctl restart usbmuxd\", then try again.",
                            true});
            return say({"Velmora lost the connection to the iPhone",
                        "Check that it is plugged in and unlocked, then try again.", true});
        case FailureSource::lockdown:
            // The named trust states leave out the failure's message, as the cause already says it
            // all; the default keeps it, because there the cause alone does not tell why.
            switch (kind) {
                case FailureKind::trust_pending:
                    return say({"The iPhone is asking whether to trust this computer",
                                "Tap Trust on the iPhone and enter its passcode, then try again.", false});
                case FailureKind::locked:
                    return say({"The iPhone is locked", "Unlock it so that it can trust this computer, then try again.",
                                false});
                case FailureKind::trust_denied:
                    return say({"The iPhone was told not to trust this computer",
                                "Unplug it, plug it back in and tap Trust when it asks, then try again.", false});
                default:
                    return say({"The iPhone refused the connection", "Unlock it, tap Trust if it asks, then try again.",
                                true});
            }
        case FailureSource::file_service:
            return say({"The iPhone's file service failed", "Keep the iPhone unlocked and plugged in, then try again.",
                        true});
        case FailureSource::messages_db:
            return say({"The messages database in the device backup could not be read",
                        "Back up messages again to refresh it, then try again.", true});
        case FailureSource::crypto:
            return say({"The encrypted device backup could not be decrypted",
                        "Check the backup password, then try again.", true});
    }
    // Reached by a source value that has no case above.
    return unexpected;
}

}  // namespace velmora::webapp
