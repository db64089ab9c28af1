/*
 * Sorts a caught exception by its dynamic type and gives kinds and sources their log names.
 * failure_kind, failure_source and failure_os_error test first for a Failure, whose stored values
 * are returned as they stand, then for std::system_error, which includes filesystem_error.
 * Anything else falls back to other, app and 0. No state is kept between calls.
 */
#include "platform/failure.h"

#include <system_error>

namespace velmora {
namespace {

// The error number a system error carries, when it is one of this platform's.
int system_error_number(const std::system_error& s) {
    // A number has meaning only within its category. A std::ios_base::failure may carry
    // io_errc::stream, value 1 in the iostream category, which would read as EPERM on Linux; here
    // it becomes 0.
    if (s.code().category() == std::generic_category() || s.code().category() == std::system_category())
        return s.code().value();
    return 0;
}

}  // namespace

FailureKind failure_kind(const std::exception& e) {
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->kind();
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) return os_failure_kind(system_error_number(*s));
    return FailureKind::other;
}

FailureSource failure_source(const std::exception& e) {
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->source();
    // The category is not checked, so a stream failure counts as system even though
    // failure_os_error gives 0 for it.
    if (dynamic_cast<const std::system_error*>(&e)) return FailureSource::system;
    return FailureSource::app;
}

const char* failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::other: return "other";
        case FailureKind::cancelled: return "cancelled";
        case FailureKind::locked: return "locked";
        case FailureKind::trust_pending: return "trust_pending";
        case FailureKind::trust_denied: return "trust_denied";
        case FailureKind::link_lost: return "link_lost";
        case FailureKind::disk_full: return "disk_full";
        case FailureKind::not_found: return "not_found";
        case FailureKind::permission: return "permission";
        case FailureKind::timeout: return "timeout";
        case FailureKind::protocol: return "protocol";
        case FailureKind::bad_password: return "bad_password";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler can
    // warn when a new kind has no case.
    return "?";
}

const char* failure_source_name(FailureSource source) {
    switch (source) {
        case FailureSource::app: return "app";
        case FailureSource::system: return "system";
        case FailureSource::usbmux: return "usbmux";
        case FailureSource::lockdown: return "lockdown";
        case FailureSource::file_service: return "file_service";
        case FailureSource::backup_service: return "backup_service";
        case FailureSource::device_backup: return "device_backup";
        case FailureSource::backup_file: return "backup_file";
        case FailureSource::messages_db: return "messages_db";
        case FailureSource::crypto: return "crypto";
        case FailureSource::helper: return "helper";
        case FailureSource::updater: return "updater";
    }
    return "?";
}

int failure_os_error(const std::exception& e) {
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->os_error();
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) return system_error_number(*s);
    return 0;
}

}  // namespace velmora
