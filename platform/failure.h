#pragma once
// The one failure type that crosses the platform boundary.
//
// A failure says what happened (its kind: what callers act on, such as a locked
// phone or a full disk) and which part failed (its source: what the user is told
// failed). Both are set where a library's or the system's error is mapped, once;
// nobody reads them back out of the message. `os_error` holds the errno of an
// operating-system failure (0 otherwise).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora {

// What happened, as far as a caller can do something about it.
enum class FailureKind : std::uint8_t {
    other,          // nothing a caller acts on; the message says what happened
    cancelled,      // the user stopped the work
    locked,         // the phone is locked and answers once it is unlocked
    trust_pending,  // the phone asks its user whether to trust this computer
    trust_denied,   // the phone was told not to trust this computer
    link_lost,      // the connection to the phone failed or went away
    disk_full,      // the destination has no room left
    not_found,      // no such file, folder, program or device
    permission,     // not allowed (by the system or by the phone)
    timeout,        // an answer or an ending did not come in time
    protocol,       // the other side refused or sent something that cannot be read
    bad_password,   // an encrypted backup's password is missing or wrong
};

// Which part failed.
enum class FailureSource : std::uint8_t {
    app,             // Velmora itself: the message is written for the user
    system,          // the operating system (os_error says what)
    usbmux,          // the Apple device service that links the phone
    lockdown,        // the phone's connection and pairing service
    file_service,    // the phone's file service (AFC)
    backup_service,  // the phone's backup service and the backup folder it writes
    device_backup,   // reading a device-backup folder
    backup_file,     // a file stored in a device backup
    messages_db,     // the messages database in a device backup
    crypto,          // decrypting an encrypted device backup
    helper,          // a helper program Velmora runs
    updater,         // checking for and installing updates
};

class Failure : public std::runtime_error {
public:
    Failure(FailureSource source, FailureKind kind, const std::string& message, int os_error = 0)
        : std::runtime_error(message), source_(source), kind_(kind), os_error_(os_error) {}

    FailureSource source() const noexcept { return source_; }
    FailureKind kind() const noexcept { return kind_; }
    int os_error() const noexcept { return os_error_; }

private:
    FailureSource source_;
    FailureKind kind_;
    int os_error_;
};

// A plain failure with a message meant for the user.
inline Failure runtime_error(const std::string& message) {
    return Failure(FailureSource::app, FailureKind::other, message);
}

// The kind of an operating-system error number of this platform (errno on Linux,
// the system error code on Windows): disk_full for a full disk or a quota run out,
// permission, not_found, else other.
FailureKind os_failure_kind(int os_error);

// The operating-system errors the core tells apart, whatever their numbers on this
// system (errno on Linux, the system error code on Windows).
enum class OsCondition : std::uint8_t {
    other,
    not_found,       // no such file or folder
    not_a_folder,    // a part of the path is a file
    is_a_folder,     // a folder where a file was wanted
    exists,          // the name is taken
    link_loop,       // a link where none may be, or links that never end
    no_space,        // the volume is full
    quota_exceeded,  // the user's share of the volume is used up
    access_denied,   // the user may not do this to this file
    not_permitted,   // nobody may do this (an operation the system refuses)
    read_only,       // the volume can only be read
    no_device,       // the drive or device is not there
    io_error,        // the drive reported a read or write error
};
OsCondition os_condition(int os_error);

// This system's error number for `condition` (the usual one when several mean it);
// 0 for other.
int os_error_number(OsCondition condition);

// The system's own words for an error number (strerror on Linux).
std::string os_error_text(int os_error);

// An error number of this system as a std::error_code, for filesystem_error and
// system_error.
std::error_code os_error_code(int os_error);

// A failure of the operating system, its kind from the error number.
inline Failure os_failure(const std::string& message, int os_error) {
    return Failure(FailureSource::system, os_failure_kind(os_error), message, os_error);
}

// The kind of any exception: a Failure's own, os_failure_kind for system errors
// (std::filesystem and std::system_error), else other.
FailureKind failure_kind(const std::exception& e);

// The source of any exception: a Failure's own, system for system errors, else app.
FailureSource failure_source(const std::exception& e);

// Names for logs and tests ("file_service", "link_lost"): never shown to the user,
// never read back.
const char* failure_kind_name(FailureKind kind);
const char* failure_source_name(FailureSource source);

// The errno of an operating-system failure, 0 when there is none.
int failure_os_error(const std::exception& e);

}  // namespace velmora
