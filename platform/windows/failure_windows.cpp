/*
 * Translates Windows error numbers into the program's own terms and back. Two constant tables,
 * searched from the top, do the mapping: one gives the broad kind of a failure, the other the
 * finer condition, and the second is also read in reverse to find a number for a condition. The
 * tables are independent, so a code added to one is unknown to the other until it is added there
 * too. Message text and std::error_code come from the system instead, for any number.
 */
#include <windows.h>

#include "platform/failure.h"
#include "platform/windows/text_windows.h"

namespace velmora {
namespace {

// System error codes (winerror.h), by number so that the tables read as one.
struct CodeKind {
    int code;
    FailureKind kind;
};
// A code missing here becomes FailureKind::other, even when kConditions knows it: 32 is
// access_denied there but has no kind of its own.
constexpr CodeKind kCodes[] = {
    {2, FailureKind::not_found},     // ERROR_FILE_NOT_FOUND
    {3, FailureKind::not_found},     // ERROR_PATH_NOT_FOUND
    {5, FailureKind::permission},    // ERROR_ACCESS_DENIED
    {15, FailureKind::not_found},    // ERROR_INVALID_DRIVE
    {19, FailureKind::permission},   // ERROR_WRITE_PROTECT
    {21, FailureKind::not_found},    // ERROR_NOT_READY
    {39, FailureKind::disk_full},    // ERROR_HANDLE_DISK_FULL
    {112, FailureKind::disk_full},   // ERROR_DISK_FULL
    {1295, FailureKind::disk_full},  // ERROR_DISK_QUOTA_EXCEEDED
};

// The first code of a condition is the one os_error_number gives.
struct CodeCondition {
    int code;
    OsCondition condition;
};
// Several codes may share a condition, so the order of rows matters for the reverse search. A new
// code for a known condition belongs below the existing ones unless it is to become the number
// given back.
constexpr CodeCondition kConditions[] = {
    {2, OsCondition::not_found},         // ERROR_FILE_NOT_FOUND
    {3, OsCondition::not_found},         // ERROR_PATH_NOT_FOUND
    {267, OsCondition::not_a_folder},    // ERROR_DIRECTORY
    {336, OsCondition::is_a_folder},     // ERROR_DIRECTORY_NOT_SUPPORTED
    {80, OsCondition::exists},           // ERROR_FILE_EXISTS
    {183, OsCondition::exists},          // ERROR_ALREADY_EXISTS
    {1921, OsCondition::link_loop},      // ERROR_CANT_RESOLVE_FILENAME
    {112, OsCondition::no_space},        // ERROR_DISK_FULL
    {39, OsCondition::no_space},         // ERROR_HANDLE_DISK_FULL
    {1295, OsCondition::quota_exceeded}, // ERROR_DISK_QUOTA_EXCEEDED
    {5, OsCondition::access_denied},     // ERROR_ACCESS_DENIED
    {32, OsCondition::access_denied},    // ERROR_SHARING_VIOLATION
    {1314, OsCondition::not_permitted},  // ERROR_PRIVILEGE_NOT_HELD
    {19, OsCondition::read_only},        // ERROR_WRITE_PROTECT
    {15, OsCondition::no_device},        // ERROR_INVALID_DRIVE
    {21, OsCondition::no_device},        // ERROR_NOT_READY
    {55, OsCondition::no_device},        // ERROR_DEV_NOT_EXIST
    {1167, OsCondition::no_device},      // ERROR_DEVICE_NOT_CONNECTED
    {1117, OsCondition::io_error},       // ERROR_IO_DEVICE
    {23, OsCondition::io_error},         // ERROR_CRC
    {29, OsCondition::io_error},         // ERROR_WRITE_FAULT
    {30, OsCondition::io_error},         // ERROR_READ_FAULT
};

}  // namespace

FailureKind os_failure_kind(int os_error) {
    for (const auto& c : kCodes)
        if (c.code == os_error) return c.kind;
    return FailureKind::other;
}

OsCondition os_condition(int os_error) {
    for (const auto& c : kConditions)
        if (c.code == os_error) return c.condition;
    return OsCondition::other;
}

// Going to a condition and back may change the number: 39 maps to no_space, and no_space gives
// 112, the row that comes first. A condition without a row, such as `other`, gives 0.
int os_error_number(OsCondition condition) {
    for (const auto& c : kConditions)
        if (c.condition == condition) return c.code;
    return 0;
}

std::string os_error_text(int os_error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast of `&text`. IGNORE_INSERTS leaves placeholders such as %1
    // alone, as no arguments are passed for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(os_error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // Copied before the system's buffer is freed. The loop below then strips the line end and full
    // stop, so "Access is denied.\r\n" becomes "Access is denied" and fits inside a longer
    // sentence.
    std::wstring wide = n && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) wide.pop_back();
    // Reached when the system has no message for the number, so the caller gets some text in any
    // case.
    if (wide.empty()) return "system error " + std::to_string(os_error);
    return platform::windows::to_utf8(wide);
}

std::error_code os_error_code(int os_error) { return std::error_code(os_error, std::system_category()); }

}  // namespace velmora
