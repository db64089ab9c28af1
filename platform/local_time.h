#pragma once
// The wall-clock time of this computer's time zone. One implementation per OS
// (platform/linux/local_time_linux.cpp). Conversions from UTC fields need no OS and
// are done with <chrono> where they are needed.
//
// Threading: safe from any thread.
#include <ctime>
#include <optional>

namespace velmora::platform {

// The local calendar fields of `when` (seconds since the Unix epoch), daylight
// saving time applied as the time zone had it then; nullopt when the system cannot
// convert it (a time far outside its range).
std::optional<std::tm> local_time(std::time_t when);

}  // namespace velmora::platform
