// The Windows system error codes (GetLastError) mapped to failure kinds.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/failure.h"

namespace velmora {
namespace {

TEST(FailureKinds, OperatingSystemErrorsMapToWhatCallersActOn) {
    // A drive that is not ready or does not exist counts as not_found, the same as a missing file,
    // so callers handle an absent drive and an absent path alike.
    struct Case {
        int error;
        FailureKind kind;
    } cases[] = {
        {ERROR_DISK_FULL, FailureKind::disk_full},       {ERROR_HANDLE_DISK_FULL, FailureKind::disk_full},
        {1295 /* ERROR_DISK_QUOTA_EXCEEDED */, FailureKind::disk_full}, {ERROR_ACCESS_DENIED, FailureKind::permission},
        {ERROR_WRITE_PROTECT, FailureKind::permission},  {ERROR_FILE_NOT_FOUND, FailureKind::not_found},
        {ERROR_PATH_NOT_FOUND, FailureKind::not_found},  {ERROR_NOT_READY, FailureKind::not_found},
        {ERROR_INVALID_DRIVE, FailureKind::not_found},   {ERROR_GEN_FAILURE, FailureKind::other},
        {0, FailureKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(os_failure_kind(c.error), c.kind);
        // The number must survive unchanged inside the failure, beside the kind derived from it.
        const Failure own = os_failure("x", c.error);
        EXPECT_EQ(failure_kind(own), c.kind);
        EXPECT_EQ(failure_source(own), FailureSource::system);
        EXPECT_EQ(failure_os_error(own), c.error);
        // The platform layer's file errors (system_category) read the same.
        const std::filesystem::filesystem_error std_error("x", std::error_code(c.error, std::system_category()));
        // The category matters for these numbers: 5 is access denied as a Windows code but EIO as
        // an errno value, so the same number read in the generic category would give other instead
        // of permission.
        EXPECT_EQ(failure_kind(std_error), c.kind);
        EXPECT_EQ(failure_source(std_error), FailureSource::system);
    }
    // A system-like message without a code gives no kind.
    EXPECT_EQ(failure_kind(std::runtime_error("There is not enough space on the disk.")), FailureKind::other);
}

}  // namespace
}  // namespace velmora
