/*
 * Keeps start_daemon's process-wide count of running threads, created on first use.
 */
#include "velmora/threads.h"

namespace velmora {

int workers_in_flight() { return detail::worker_count().load(); }

std::atomic<int>& detail::worker_count() {
    static std::atomic<int> count{0};
    return count;
}

}  // namespace velmora
