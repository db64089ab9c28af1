#include <time.h>

#include "platform/local_time.h"

namespace velmora::platform {

std::optional<std::tm> local_time(std::time_t when) {
    std::tm fields{};
    // The thread-safe form: localtime's record is shared by all threads.
    if (localtime_s(&fields, &when) != 0) return std::nullopt;
    return fields;
}

}  // namespace velmora::platform
