/*
 * Sets or replaces an environment variable of this process, and removes it when the value is null.
 */
#include <cstdlib>

#include "tests/support/test_env.h"

namespace velmora::testing {

void set_env(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

}  // namespace velmora::testing
