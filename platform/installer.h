#pragma once
// Handing a downloaded, proven installer over to the system. One implementation per
// OS: Windows starts the release's Inno Setup installer, which closes, replaces and
// restarts the application itself; Linux hands the release's .deb to the system's
// package installer with administrator rights and starts the application again
// afterwards. Safe from any thread.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform {

// The ending of this platform's installer files, with its dot (".exe", ".deb").
const char* installer_extension();

// The command line that installs `installer`; `silent` chooses the quieter form
// where the installer has one.
std::vector<std::string> installer_command_line(const std::filesystem::path& installer, bool silent);

// Starts `command` detached from this process and returns at once. Once it has ended
// and this process is gone, `restart` (when not empty) is started where the
// installer does not restart the application itself. Throws velmora::Failure when
// it cannot be started.
void start_installer(const std::vector<std::string>& command, const std::filesystem::path& restart);

}  // namespace velmora::platform
