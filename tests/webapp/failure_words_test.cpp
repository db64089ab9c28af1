// Every failure a run can end with, told in the user's words: the cause and the
// next step, never the internal name of its kind.
#include "velmora/webapp/failure_words.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "velmora/device_backup/device_backup.h"
#include "velmora/errors.h"
#include "velmora/icloud/icloud.h"

namespace velmora::webapp {
namespace {

// Feeds one failure of each sort through user_words and compares the sentence that comes back with
// the exact text expected. A table pairs each exception with its words, and one loop walks it, so
// a new failure sort needs only a new row. The same loop then searches each sentence for internal
// names, so a message that matches its row still fails if such a name shows up in it. The rows
// share nothing and their order does not matter.
TEST(FailureWords, EveryFailureNamesItsCauseAndTheNextStep) {
    struct Case {
        // Held by pointer to the base class because the rows mix Failure, DiskFull,
        // BackupCancelled and plain standard exceptions. The object keeps its real type behind the
        // pointer; stored by value as std::exception it would be sliced, and its kind, error
        // number and message would be lost.
        std::shared_ptr<std::exception> failure;
        // The whole sentence, compared character for character, so a changed comma or bracket in
        // the wording has to be changed here too.
        std::string words;
    };
    // Builds a failure from its kind and message. The error number stays 0 unless a row gives one;
    // the OSError rows do, because there the kind alone does not decide the words: ENOSPC leads to
    // the full drive, EACCES to the folder's permissions and ENOENT to the missing folder.
    auto failure = [](const char* kind, const std::string& message, int os_error = 0) {
        return std::make_shared<Failure>(kind, message, os_error);
    };
    // Several rows share a kind to pin a choice made within it. The BackupError about a missing
    // finished status is put in brackets and followed by advice, while the one that already says
    // "try again later" is only appended after a colon. The RuntimeError row comes back unchanged,
    // and the pairing rows drop the original message altogether. For the system_error row, what()
    // itself adds ": Input/output error" to the given "Could not read a.jpg", which is why the
    // brackets hold more than the row passes in. The last two rows cover failures with no wording
    // of their own, one with an unfamiliar kind and one that is no Failure at all.
    const Case cases[] = {
        {failure("RuntimeError", "iPhone stayed locked - unlock it and try again."),
         "iPhone stayed locked - unlock it and try again."},
        {failure(icloud::TOOL_MISSING_KIND, icloud::TOOL_MISSING_MESSAGE), icloud::TOOL_MISSING_MESSAGE},
        {failure("MuxError", "Could not connect to the iPhone (device not found)"),
         "Velmora lost the connection to the iPhone (Could not connect to the iPhone (device not found)). Check "
         "that it is plugged in and unlocked, then try again."},
        {failure(device_backup::BAD_PASSWORD, "Wrong backup password"),
         "The backup password is missing or not right. Enter the password that protects this iPhone's backups (the "
         "one asked for when encrypted backups were turned on), then try again."},
        {failure("OSError", "Could not write IMG_0001.JPG: No space left on device", ENOSPC),
         "The drive is full (Could not write IMG_0001.JPG: No space left on device). Free some space or pick another "
         "drive, then try again."},
        {failure("OSError", "Could not create /mnt/x: Permission denied", EACCES),
         "Velmora is not allowed to write there (Could not create /mnt/x: Permission denied). Pick a folder of your "
         "own as the destination, or fix the folder's permissions, then try again."},
        {std::make_shared<std::system_error>(std::make_error_code(std::errc::io_error), "Could not read a.jpg"),
         "The drive reported a read or write error (Could not read a.jpg: Input/output error). Check the drive and "
         "its cable, then try again."},
        {failure("OSError", "Could not open /dest/x", ENOENT),
         "A folder Velmora needed is not there any more (Could not open /dest/x). Check that the destination drive "
         "is connected, then try again."},
        {failure("BackupError", "The iPhone ended the backup without finishing it (no finished status)"),
         "The device backup did not finish (The iPhone ended the backup without finishing it (no finished status)). "
         "The earlier device backup was kept. Keep the iPhone unlocked and plugged in, then try again."},
        {failure("BackupError", "The iPhone is busy syncing with another computer - try again later"),
         "The device backup did not finish: The iPhone is busy syncing with another computer - try again later"},
        {failure("LockdownError", "Could not connect (lockdown error -5: invalid service)"),
         "The iPhone refused the connection (Could not connect (lockdown error -5: invalid service)). Unlock it, tap "
         "Trust if it asks, then try again."},
        {failure("PairingDialogResponsePending", "The iPhone is asking whether to trust this computer - tap 'Trust'"),
         "The iPhone is asking whether to trust this computer. Tap Trust on the iPhone and enter its passcode, then "
         "try again."},
        {failure("PasswordProtected", "locked"),
         "The iPhone is locked. Unlock it so that it can trust this computer, then try again."},
        {failure("UserDeniedPairing", "Don't Trust"),
         "The iPhone was told not to trust this computer. Unplug it, plug it back in and tap Trust when it asks, then "
         "try again."},
        {failure("AfcError", "Could not read /DCIM on the iPhone: AFC error 4: read error"),
         "The iPhone's file service failed (Could not read /DCIM on the iPhone: AFC error 4: read error). Keep the "
         "iPhone unlocked and plugged in, then try again."},
        {failure("TimeoutError", "The Apple device service did not list the devices within 5000 ms"),
         "The Apple device service (usbmuxd) did not answer in time (The Apple device service did not list the "
         "devices within 5000 ms). Unplug the iPhone and plug it back in; if that does not help, restart the service "
         "with \"sudo systemctl restart usbmuxd\", then try again."},
        {failure(device_backup::NOT_A_BACKUP, "Not a device backup (no Manifest.db): /b"),
         "The device backup cannot be read (Not a device backup (no Manifest.db): /b). Back up messages again to "
         "make a new one."},
        {failure(device_backup::READ_ERROR, "A file the backup lists is missing: HomeDomain-x"),
         "A file of the device backup is missing or damaged (A file the backup lists is missing: HomeDomain-x). Back "
         "up messages again to refresh the device backup."},
        {failure(device_backup::NOT_STORED, "Not in the backup: HomeDomain-Library/SMS/sms.db"),
         "The device backup does not hold what the export needs (Not in the backup: HomeDomain-Library/SMS/sms.db). "
         "Back up messages again; if it is still missing, the iPhone may keep its messages in iCloud only."},
        {failure("DatabaseError", "Query failed: no such table: message"),
         "The messages database in the device backup could not be read (Query failed: no such table: message). "
         "Back up messages again to refresh it, then try again."},
        {failure("CryptoError", "AES setup failed"),
         "The encrypted device backup could not be decrypted (AES setup failed). Check the backup password, then "
         "try again."},
        {failure("TimeoutExpired", "the deletion channel did not exit within 10 s"),
         "A helper program did not finish in time (the deletion channel did not exit within 10 s). Try again."},
        {std::make_shared<DiskFull>("/dest/Photos/iPhone", 3, 100, 0),
         "The destination drive is full (No space left on /dest/Photos/iPhone). Pick another drive to continue the "
         "backup."},
        {std::make_shared<BackupCancelled>(), "The backup was stopped."},
        {failure("SomethingNew", "odd"),
         "Something unexpected went wrong (odd). Try again; if it happens again, the activity log shows what led to "
         "it."},
        {std::make_shared<std::runtime_error>("[json.exception.type_error.302] type must be string"),
         "Something unexpected went wrong ([json.exception.type_error.302] type must be string). Try again; if it "
         "happens again, the activity log shows what led to it."},
    };
    // Matched as case-sensitive pieces of text, so a short entry covers several kinds: "Timeout"
    // catches both TimeoutError and TimeoutExpired, and "Pairing" catches
    // PairingDialogResponsePending and UserDeniedPairing. Ordinary wording such as "backup
    // password" passes because of its small letter. Since most sentences quote the failure's
    // message, a row's message must not contain any of these either.
    const char* kind_names[] = {"RuntimeError", "MuxError",  "OSError",     "BackupError", "LockdownError",
                                "AfcError",     "Password",  "Pairing",     "Timeout",     "FileNotFound",
                                "DatabaseError", "CryptoError", "NotADevice", "BackupRead",  "FileNotInBackup",
                                "DiskFull",     "Cancelled", "SomethingNew", "README",     "Settings"};
    for (const auto& c : cases) {
        // Passed as the dereferenced base object, so user_words has to find the real type behind
        // the reference by itself.
        const std::string words = user_words(*c.failure);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; what() in the
        // output tells which row it was.
        EXPECT_EQ(words, c.words) << c.failure->what();
        // Every name is tried against every sentence, not just the name of that row's own kind.
        // npos means the name was not found.
        for (const char* name : kind_names) EXPECT_EQ(words.find(name), std::string::npos) << name << " in: " << words;
    }
}

}  // namespace
}  // namespace velmora::webapp
