// The update hand-off on Linux: the release's .deb goes to apt through pkexec (the
// desktop's password prompt for administrator rights); a small detached shell waits
// for apt and for this process to end, then starts the application again.
#include <unistd.h>

#include "platform/desktop.h"
#include "platform/installer.h"

namespace velmora::platform {

namespace {

// Arguments, never interpolated: $1 our pid, $2 the program to restart (may be
// empty), $3 the folder of the user's copy (may be empty), the rest the install
// command.
constexpr const char* HAND_OFF_SCRIPT =
    "pid=$1; restart=$2; leftover=$3; shift 3\n"
    "\"$@\"\n"
    "if [ -n \"$leftover\" ]; then rm -rf -- \"$leftover\"; fi\n"
    "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done\n"
    "if [ -n \"$restart\" ]; then exec \"$restart\"; fi\n";

// What runs as the super user, always this text: $1 the SHA-256, $2 the size, $3 the
// user's copy of the package. The user can change that copy at any time, so the
// package is read once (no link followed, at most $2 bytes) into a folder only root
// can write, proven there, and only then opened to apt's own user and installed.
// --no-remove: apt stops rather than remove another package for this one.
constexpr const char* ROOT_STEP_SCRIPT =
    "set -eu\n"
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
    "umask 077\n"
    "sha=$1 size=$2 package=$3\n"
    "refuse() { printf 'velmora-update: %s; nothing was installed\\n' \"$2\" >&2; exit \"$1\"; }\n"
    "case $sha in *[!0-9a-f]*|'') refuse 2 'the checksum is not a SHA-256' ;; esac\n"
    "[ ${#sha} -eq 64 ] || refuse 2 'the checksum is not a SHA-256'\n"
    "case $size in *[!0-9]*|'') refuse 2 'the size is not a number' ;; esac\n"
    "if [ -L \"$package\" ] || [ ! -f \"$package\" ]; then refuse 3 'the package is not a plain file'; fi\n"
    "dir=$(mktemp -d /var/cache/velmora-update.XXXXXXXX)\n"
    "trap 'rm -rf -- \"$dir\"' EXIT\n"
    "trap 'exit 1' HUP INT TERM\n"
    "copy=$dir/velmora-update.deb\n"
    "dd if=\"$package\" of=\"$copy\" iflag=nofollow,count_bytes count=\"$size\" bs=1M status=none\n"
    "got=$(sha256sum < \"$copy\")\n"
    "[ \"${got%% *}\" = \"$sha\" ] || refuse 4 'the package does not match its SHA-256'\n"
    "chmod 0755 \"$dir\"\n"
    "chmod 0644 \"$copy\"\n"
    "apt-get install -y --no-remove \"$copy\"\n";

}  // namespace

const char* installer_extension() { return ".deb"; }

std::vector<std::string> installer_command_line(const ProvenInstaller& installer, bool) {
    return {"pkexec", "/bin/sh", "-c", ROOT_STEP_SCRIPT, "velmora-update",
            installer.sha256, std::to_string(installer.size), installer.file.string()};
}

void start_installer(const std::vector<std::string>& command, const std::filesystem::path& restart,
                     const std::filesystem::path& leftover) {
    std::vector<std::string> argv = {"/bin/sh", "-c", HAND_OFF_SCRIPT, "velmora-update",
                                     std::to_string(getpid()), restart.string(), leftover.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    spawn_detached(argv);
}

}  // namespace velmora::platform
