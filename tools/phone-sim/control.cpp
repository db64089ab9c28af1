#include "tools/phone-sim/control.h"

#include <sstream>
#include <istream>
#include <ostream>

#include <sys/socket.h>

namespace velmora::phonesim {

std::string apply_command(Simulator& sim, const std::string& line) {
    std::istringstream words(line);
    std::string verb, udid, state, extra;
    words >> verb >> udid >> state >> extra;
    if (verb.empty()) return "error: empty command";
    const bool takes_state = verb == "trust";
    if (udid.empty() || (takes_state && state.empty()) || (!takes_state && !state.empty()) || !extra.empty())
        return "error: usage: unplug|plug|lock|unlock UDID, or trust UDID paired|prompt|passcode|denied";
    Phone* phone = sim.by_udid(udid);
    if (!phone) return "error: no device " + udid;

    if (verb == "unplug") {
        sim.unplug(*phone);
    } else if (verb == "plug") {
        sim.plug(*phone);
    } else if (verb == "lock" || verb == "unlock") {
        std::lock_guard lock(phone->mutex);
        phone->locked = verb == "lock";
    } else if (verb == "trust") {
        if (state != "paired" && state != "prompt" && state != "passcode" && state != "denied")
            return "error: trust state must be paired, prompt, passcode or denied";
        std::lock_guard lock(phone->mutex);
        // A phone that no longer trusts the host forgets it: the host must pair again.
        if (state != "paired") {
            phone->pair_record.reset();
            phone->pairings.clear();
        }
        phone->trust = state;
        return "ok trust " + udid + " " + state;
    } else {
        return "error: unknown command \"" + verb + "\"";
    }
    return "ok " + verb + " " + udid;
}

void run_control(Simulator& sim, std::istream& in, std::ostream& out) {
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        out << apply_command(sim, line) << std::endl;
    }
}

}  // namespace velmora::phonesim
