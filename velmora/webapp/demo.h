#pragma once
// Demo mode: the window as if a phone were connected, every check had passed and a
// large photo backup were under way. The demo touches no phone, no destination and
// no network; it only writes STATE and the activity log.
#include <chrono>
#include <optional>

namespace velmora::webapp {

inline constexpr int DEMO_ITEMS_TOTAL = 1912;

struct DemoPacing {
    std::chrono::milliseconds round_interval{1600};
    // Forever when unset; tests run a few rounds.
    std::optional<long> rounds;
};

// The demo thread's body: publishes the sample phone and checks, then advances a
// pretend copy one round per interval. Ignores the run stop flag; never returns
// unless `pacing.rounds` is set. Safe from any thread; takes the state lock only
// for assignments.
void demo_thread(DemoPacing pacing = {});

}  // namespace velmora::webapp
