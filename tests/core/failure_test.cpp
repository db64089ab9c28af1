// Failure kinds are set where the system's and the phone's statuses are mapped, so
// callers branch on the kind: these tables are the mapping (the system's errors in
// failure_linux_test.cpp and failure_windows_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>

#include "velmora/device/afc_status.h"
#include "platform/failure.h"

namespace velmora {
namespace {

TEST(FailureKinds, FileServiceStatusesMapToWhatCallersActOn) {
    struct Case {
        int status;
        FailureKind kind;
    } cases[] = {
        {8, FailureKind::not_found}, {10, FailureKind::locked},    {11, FailureKind::link_lost},
        {30, FailureKind::link_lost}, {32, FailureKind::link_lost}, {12, FailureKind::timeout},
        {18, FailureKind::disk_full}, {4, FailureKind::protocol},   {20, FailureKind::protocol},
        {999, FailureKind::protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const Failure f = device::afc_failure(c.status, "read a file");
        EXPECT_EQ(f.kind(), c.kind);
        EXPECT_EQ(f.source(), FailureSource::file_service);
        EXPECT_EQ(device::afc_not_found(f), c.kind == FailureKind::not_found);
    }
    // Only the file service's own status says a file is not there.
    EXPECT_FALSE(device::afc_not_found(os_failure("x", ENOENT)));
}

}  // namespace
}  // namespace velmora
