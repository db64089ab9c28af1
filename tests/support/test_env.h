#pragma once
// Sets (or, with nullptr, removes) an environment variable of the test process, for
// the C library and the OS alike. Not thread-safe: tests call it before starting threads.
namespace velmora::testing {

void set_env(const char* name, const char* value);

}  // namespace velmora::testing
