// velmora-phone-sim: a simulated iPhone on loopback, for tests and for trying
// the program without a phone. See tools/phone-sim/README.md.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tools/phone-sim/control.h"
#include "tools/phone-sim/network_server.h"
#include "tools/phone-sim/scenario.h"
#include "tools/phone-sim/usbmux_server.h"

namespace {

// Goes to standard output for --help and to standard error after a bad command line. The default
// port named here repeats the starting value of port in main, so change both together.
constexpr const char* kUsage =
    "Usage: velmora-phone-sim --scenario FILE [--port N]\n"
    "\n"
    "A simulated iPhone: serves the usbmux protocol on 127.0.0.1:N (default 27015;\n"
    "0 takes a free port) with the devices of the scenario FILE (JSON), each with\n"
    "lockdown, the AFC file service serving its \"dcim\" folder as /DCIM and the\n"
    "backup service backing up its \"backup_files\" folder.\n"
    "Prints 127.0.0.1:PORT as its first line once it accepts connections; point\n"
    "libimobiledevice at it with USBMUXD_SOCKET_ADDRESS=127.0.0.1:PORT.\n"
    "A \"Network\" device is also reached directly, as libimobiledevice does, at its\n"
    "own random loopback address 127.A.B.C (lockdown on port 62078).\n"
    "\n"
    "Commands on standard input, one per line, each acknowledged with one line:\n"
    "  unplug UDID | plug UDID | lock UDID | unlock UDID\n"
    "  trust UDID paired|prompt|passcode|denied\n"
    "\n"
    "Options:\n"
    "  --scenario FILE  the scenario (see tools/phone-sim/README.md)\n"
    "  --port N         the port to listen on (default 27015)\n"
    "  --help           show this text\n";

// Exit status 2 marks a bad command line, while main returns 1 when the scenario or the sockets
// fail. Returning the status lets main write the message and leave in one statement.
int usage_error(const std::string& message) {
    std::cerr << "velmora-phone-sim: " << message << "\n\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario_file;
    long port = 27015;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Checked before either branch steps to argv[++i], so that step cannot pass the last
        // argument.
        if ((arg == "--scenario" || arg == "--port") && i + 1 >= argc) return usage_error(arg + " needs a value");
        if (arg == "--scenario") {
            scenario_file = argv[++i];
        } else if (arg == "--port") {
            std::string value = argv[++i];
            char* end = nullptr;
            port = std::strtol(value.c_str(), &end, 10);
            // An empty value leaves *end at the terminator and would pass as port 0, so it is
            // tested apart. "80x" stops at the x and is refused; 70000 parses but is out of range.
            if (value.empty() || *end || port < 0 || port > 65535) return usage_error("bad port \"" + value + "\"");
        } else {
            return usage_error("unknown argument \"" + arg + "\"");
        }
    }
    if (scenario_file.empty()) return usage_error("--scenario FILE is required");

    // Writing to a socket whose peer has gone would otherwise end the whole process; now the write
    // fails and the connection's own code handles it.
    std::signal(SIGPIPE, SIG_IGN);
    // Started in the background of a terminal: reading stdin then fails instead of
    // stopping the whole simulator.
    std::signal(SIGTTIN, SIG_IGN);
    using namespace velmora::phonesim;
    Scenario scenario;
    try {
        scenario = load_scenario(scenario_file);
    } catch (const ScenarioError& e) {
        std::cerr << "velmora-phone-sim: " << e.what() << std::endl;
        return 1;
    }
    Simulator sim(std::move(scenario));
    int listen_fd;
    std::uint16_t bound = 0;
    try {
        // Before the address line: a listed Network phone must answer at once.
        serve_network_phones(sim);
        listen_fd = listen_loopback(static_cast<std::uint16_t>(port), bound);
    } catch (const std::exception& e) {
        std::cerr << "velmora-phone-sim: " << e.what() << std::endl;
        return 1;
    }
    // std::endl flushes, so a program reading this through a pipe gets the address at once instead
    // of waiting on a full buffer.
    std::cout << "127.0.0.1:" << bound << std::endl;

    // Serving gets its own thread because run_control reads commands on this one. The thread
    // refers to sim, so main must join it before sim goes out of scope.
    std::thread server([&sim, listen_fd] { serve_usbmux(sim, listen_fd); });
    run_control(sim, std::cin, std::cout);
    // Standard input ended (e.g. started from a terminal with </dev/null): keep serving.
    server.join();
    return 0;
}
