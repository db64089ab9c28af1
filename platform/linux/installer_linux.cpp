// The update hand-off on Linux: the release's .deb goes to apt through pkexec (the
// desktop's password prompt for administrator rights); a small detached shell waits
// for apt and for this process to end, then starts the application again.
#include <unistd.h>

#include "platform/desktop.h"
#include "platform/installer.h"

namespace velmora::platform {

namespace {

// Arguments, never interpolated: $1 our pid, $2 the program to restart (may be
// empty), the rest the install command.
constexpr const char* HAND_OFF_SCRIPT =
    "pid=$1; restart=$2; shift 2\n"
    "\"$@\"\n"
    "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done\n"
    "if [ -n \"$restart\" ]; then exec \"$restart\"; fi\n";

}  // namespace

const char* installer_extension() { return ".deb"; }

std::vector<std::string> installer_command_line(const std::filesystem::path& installer, bool) {
    // --no-remove: apt stops rather than remove another package for this one.
    return {"pkexec", "apt-get", "install", "-y", "--no-remove", installer.string()};
}

void start_installer(const std::vector<std::string>& command, const std::filesystem::path& restart) {
    std::vector<std::string> argv = {"/bin/sh", "-c", HAND_OFF_SCRIPT, "velmora-update",
                                     std::to_string(getpid()), restart.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    spawn_detached(argv);
}

}  // namespace velmora::platform
