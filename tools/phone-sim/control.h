#pragma once
// Live control on standard input: one command per line, each acknowledged with
// one line on standard output ("ok unplug UDID" or "error: ...") so that a test
// can wait for it. Runs on the calling thread until stdin ends.
#include <iosfwd>
#include <string>

#include "tools/phone-sim/phone.h"

namespace velmora::phonesim {

// Applies one command line and returns its acknowledgement line.
std::string apply_command(Simulator& sim, const std::string& line);

void run_control(Simulator& sim, std::istream& in, std::ostream& out);

}  // namespace velmora::phonesim
