#pragma once
// Handing a downloaded, proven installer over to the system. One implementation per
// OS: Windows starts the release's installer, which waits for the application to
// end, replaces it and starts it again itself; Linux hands the release's .deb to the system's
// package installer with administrator rights and starts the application again
// afterwards. Safe from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform {

// The ending of this platform's installer files, with its dot (".exe", ".deb").
const char* installer_extension();

// An installer just copied into a folder only this user can write, and proven there.
struct ProvenInstaller {
    std::filesystem::path file;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
};

// The command line that installs `installer`; `silent` chooses the quieter form
// where the installer has one. On Linux the part that runs as the super user takes
// the hash and the size as arguments: it copies the package into a folder of its
// own, proves it there and refuses on a mismatch, so what apt installs is what was
// proven whatever happens to the user's copy meanwhile.
std::vector<std::string> installer_command_line(const ProvenInstaller& installer, bool silent);

// Starts `command` detached from this process and returns at once. Once it has ended,
// `leftover` (a folder, when not empty) is removed where the platform can; once this
// process is gone too, `restart` (when not empty) is started where the installer does
// not restart the application itself. Throws velmora::Failure when it cannot be
// started.
void start_installer(const std::vector<std::string>& command, const std::filesystem::path& restart,
                     const std::filesystem::path& leftover);

}  // namespace velmora::platform
