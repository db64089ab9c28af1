#include "tests/support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace velmora::testing {

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
    if (const char* before = std::getenv("TZ")) saved_ = before;
    set(zone);
}

ScopedTimeZone::~ScopedTimeZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

void ScopedTimeZone::set(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
}

}  // namespace velmora::testing
