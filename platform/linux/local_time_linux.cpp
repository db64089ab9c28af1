#include "platform/local_time.h"

namespace velmora::platform {

std::optional<std::tm> local_time(std::time_t when) {
    std::tm fields{};
    // localtime_r, not localtime: the latter's record is shared by all threads.
    if (!localtime_r(&when, &fields)) return std::nullopt;
    return fields;
}

}  // namespace velmora::platform
