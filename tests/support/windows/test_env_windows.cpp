#include <windows.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_env.h"

namespace velmora::testing {

namespace {

std::wstring wide(const char* utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}

}  // namespace

// _wputenv_s changes the C library's copy and the process environment both; an
// empty value removes the variable.
void set_env(const char* name, const char* value) { _wputenv_s(wide(name).c_str(), value ? wide(value).c_str() : L""); }

}  // namespace velmora::testing
