// The Linux error numbers (errno) mapped to failure kinds and conditions.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/failure.h"

namespace velmora {
namespace {

TEST(FailureKinds, OperatingSystemErrorsMapToWhatCallersActOn) {
    // Several numbers share one kind, and a number with no special meaning to callers, such as EIO
    // or 0, falls to other.
    struct Case {
        int error;
        FailureKind kind;
    } cases[] = {
        {ENOSPC, FailureKind::disk_full}, {EDQUOT, FailureKind::disk_full},  {EACCES, FailureKind::permission},
        {EPERM, FailureKind::permission}, {EROFS, FailureKind::permission},  {ENOENT, FailureKind::not_found},
        {ENOTDIR, FailureKind::not_found}, {ENODEV, FailureKind::not_found}, {EIO, FailureKind::other},
        {0, FailureKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(os_failure_kind(c.error), c.kind);
        // The text "x" says nothing about the cause, so kind, source and number must all come from
        // the error number.
        const Failure own = os_failure("x", c.error);
        EXPECT_EQ(failure_kind(own), c.kind);
        EXPECT_EQ(failure_source(own), FailureSource::system);
        EXPECT_EQ(failure_os_error(own), c.error);
        // The standard library's system errors read the same.
        const std::filesystem::filesystem_error std_error("x", std::error_code(c.error, std::generic_category()));
        EXPECT_EQ(failure_kind(std_error), c.kind);
        EXPECT_EQ(failure_source(std_error), FailureSource::system);
    }
    // Wording is no evidence: the message matches a full disk, but a plain exception carries no
    // error number and so counts as other, from the app.
    EXPECT_EQ(failure_kind(std::runtime_error("No space left on device")), FailureKind::other);
    EXPECT_EQ(failure_source(std::runtime_error("x")), FailureSource::app);
}

TEST(FailureKinds, OperatingSystemConditionsNameTheirErrorNumbers) {
    // Finer than the failure kinds: ENOENT and ENOTDIR are both not_found there but two conditions
    // here.
    struct Case {
        int error;
        OsCondition condition;
    } cases[] = {
        {ENOENT, OsCondition::not_found},      {ENOTDIR, OsCondition::not_a_folder},
        {EISDIR, OsCondition::is_a_folder},    {EEXIST, OsCondition::exists},
        {ELOOP, OsCondition::link_loop},       {ENOSPC, OsCondition::no_space},
        {EDQUOT, OsCondition::quota_exceeded}, {EACCES, OsCondition::access_denied},
        {EPERM, OsCondition::not_permitted},   {EROFS, OsCondition::read_only},
        {ENODEV, OsCondition::no_device},      {ENXIO, OsCondition::no_device},
        {EIO, OsCondition::io_error},          {EINVAL, OsCondition::other},
        {0, OsCondition::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The way back runs from the condition, not the number, because ENODEV and ENXIO share
        // no_device and only one number can be returned for it.
        EXPECT_EQ(os_condition(c.error), c.condition);
        // Every condition has a number of its own that reads back as it.
        if (c.condition != OsCondition::other) EXPECT_EQ(os_condition(os_error_number(c.condition)), c.condition);
    }
    // The catch-all has no number of its own; 0 stands for it, and the table reads 0 back as
    // other.
    EXPECT_EQ(os_error_number(OsCondition::other), 0);
    EXPECT_EQ(os_error_text(ENOSPC), std::system_category().message(ENOSPC));
    // Compares by meaning through std::errc, so it holds for a code of the generic or the system
    // category.
    EXPECT_EQ(os_error_code(ENOSPC), std::errc::no_space_on_device);
}

}  // namespace
}  // namespace velmora
