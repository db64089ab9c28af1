/*
 * Saves TZ once, in the constructor, so later calls of set() still lead back to the first value;
 * tzset makes the C library take in each change.
 */
#include "tests/support/time_zone.h"

#include <cstdlib>
#include <ctime>

#include "tests/support/test_env.h"

namespace velmora::testing {

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
    // Stays empty when TZ was unset, so the destructor removes the variable.
    if (const char* before = std::getenv("TZ")) saved_ = before;
    set(zone);
}

ScopedTimeZone::~ScopedTimeZone() {
    set_env("TZ", saved_ ? saved_->c_str() : nullptr);
    tzset();
}

void ScopedTimeZone::set(const std::string& zone) {
    set_env("TZ", zone.c_str());
    tzset();
}

}  // namespace velmora::testing
