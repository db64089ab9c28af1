#include "velmora/webapp/failure_words.h"

#include <cerrno>
#include <cstring>
#include <map>

#include "velmora/device_backup/device_backup.h"
#include "platform/failure.h"

namespace velmora::webapp {
namespace {

constexpr const char* AGAIN = "then try again.";

// "{cause} ({detail}). {next}": the detail only when the failure said something.
std::string told(const std::string& cause, const std::string& detail, const std::string& next) {
    return cause + (detail.empty() ? "" : " (" + detail + ")") + ". " + next;
}

bool mentions(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

std::string os_words(const std::string& detail, int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return told("The drive is full", detail, "Free some space or pick another drive, " + std::string(AGAIN));
        case EACCES:
        case EPERM:
            return told("Velmora is not allowed to write there", detail,
                        "Pick a folder of your own as the destination, or fix the folder's permissions, " +
                            std::string(AGAIN));
        case EROFS:
            return told("The drive can only be read", detail, "Pick another destination, " + std::string(AGAIN));
        case ENOENT:
        case ENOTDIR:
        case ENODEV:
        case ENXIO:
            return told("A folder Velmora needed is not there any more", detail,
                        "Check that the destination drive is connected, " + std::string(AGAIN));
        case EIO:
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
    const auto* own = dynamic_cast<const Failure*>(&failure);
    const std::string kind = failure_kind(failure);

    // Failures whose messages are written for the user as they stand.
    if ((own && kind == "RuntimeError") || kind == "UpdateError" || kind == "FileNotFoundError") {
        if (!detail.empty()) return detail;
    }
    if (kind == "OSError") return os_words(detail, failure_os_error(failure));
    if (kind == "BackupCancelled" || kind == "InterruptedError") return "The backup was stopped.";
    if (kind == "DiskFull")
        return told("The destination drive is full", detail, "Pick another drive to continue the backup.");
    if (kind == "BackupError") {
        // Most of these already say what to do; the rest get the usual next step.
        if (mentions(detail, "try again") || mentions(detail, "move that folder away") ||
            mentions(detail, "try later"))
            return "The device backup did not finish: " + detail;
        return told("The device backup did not finish", detail,
                    "The earlier device backup was kept. Keep the iPhone unlocked and plugged in, " +
                        std::string(AGAIN));
    }
    if (kind == device_backup::BAD_PASSWORD)
        return "The backup password is missing or not right. Enter the password that protects this iPhone's "
               "backups (the one asked for when encrypted backups were turned on), then try again.";

    struct Words {
        const char* cause;
        const char* next;
        bool detail;  // whether the failure's own text adds something
    };
    static const std::map<std::string, Words> table = {
        {"MuxError",
         {"Velmora lost the connection to the iPhone",
          "Check that it is plugged in and unlocked, then try again.", true}},
        {"TimeoutError",
         {"The Apple device service (usbmuxd) did not answer in time",
          "Unplug the iPhone and plug it back in; if that does not help, restart the service with "
          "\"sudo systemctl restart usbmuxd\", then try again.",
          true}},
        {"LockdownError",
         {"The iPhone refused the connection", "Unlock it, tap Trust if it asks, then try again.", true}},
        {"PairingDialogResponsePending",
         {"The iPhone is asking whether to trust this computer",
          "Tap Trust on the iPhone and enter its passcode, then try again.", false}},
        {"PasswordProtected",
         {"The iPhone is locked", "Unlock it so that it can trust this computer, then try again.", false}},
        {"UserDeniedPairing",
         {"The iPhone was told not to trust this computer",
          "Unplug it, plug it back in and tap Trust when it asks, then try again.", false}},
        {"AfcError",
         {"The iPhone's file service failed", "Keep the iPhone unlocked and plugged in, then try again.", true}},
        {device_backup::NOT_A_BACKUP,
         {"The device backup cannot be read", "Back up messages again to make a new one.", true}},
        {device_backup::READ_ERROR,
         {"A file of the device backup is missing or damaged",
          "Back up messages again to refresh the device backup.", true}},
        {device_backup::NOT_STORED,
         {"The device backup does not hold what the export needs",
          "Back up messages again; if it is still missing, the iPhone may keep its messages in iCloud only.", true}},
        {"DatabaseError",
         {"The messages database in the device backup could not be read",
          "Back up messages again to refresh it, then try again.", true}},
        {"CryptoError",
         {"The encrypted device backup could not be decrypted", "Check the backup password, then try again.",
          true}},
        {"TimeoutExpired", {"A helper program did not finish in time", "Try again.", true}},
    };
    if (auto it = table.find(kind); it != table.end())
        return told(it->second.cause, it->second.detail ? detail : std::string(), it->second.next);
    return told("Something unexpected went wrong", detail,
                "Try again; if it happens again, the activity log shows what led to it.");
}

}  // namespace velmora::webapp
