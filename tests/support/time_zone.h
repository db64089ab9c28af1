#pragma once
// The process's time zone, set for a test and put back after it.
#include <optional>
#include <string>

namespace velmora::testing {

// Sets TZ to `zone` (a POSIX rule such as "UTC0" or "EST5") for this object's life;
// the zone in force before comes back when it ends.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    void set(const std::string& zone);

private:
    std::optional<std::string> saved_;
};

}  // namespace velmora::testing
