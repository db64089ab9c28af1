#include <windows.h>

#include <cstdlib>

#include "platform/windows/text_windows.h"
#include "tests/support/test_env.h"

namespace velmora::testing {

// _wputenv_s changes the C library's copy and the process environment both; an
// empty value removes the variable.
void set_env(const char* name, const char* value) {
    using platform::windows::to_wide;
    _wputenv_s(to_wide(name).c_str(), value ? to_wide(value).c_str() : L"");
}

}  // namespace velmora::testing
