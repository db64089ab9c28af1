// The update hand-off on Windows: the release's installer (NSIS, packaging/windows/
// velmora.nsi), started detached in its own process group without our handles. The
// installer waits for this application to end, replaces it and, asked with
// /RESTART, starts it again.
#include <windows.h>

#include "platform/failure.h"
#include "platform/installer.h"
#include "platform/windows/command_line_windows.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {

const char* installer_extension() { return ".exe"; }

// The copy runs as this user from a folder only this user can write, so the proof
// made while copying it holds; nothing else checks it again.
// /S: no window, no question; without it the installer shows its progress.
std::vector<std::string> installer_command_line(const ProvenInstaller& installer, bool silent) {
    std::vector<std::string> command = {installer.file.string()};
    if (silent) command.push_back("/S");
    command.push_back("/RESTART");
    return command;
}

// The installer runs from `leftover`, so the folder stays; the next start's clean-up
// removes it.
void start_installer(const std::vector<std::string>& command, const std::filesystem::path&,
                     const std::filesystem::path&) {
    std::vector<std::wstring> wide;
    for (const auto& arg : command) wide.push_back(windows::to_wide(arg));
    std::wstring line = windows::command_line(wide);
    std::wstring program = windows::to_wide(command.at(0));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP (0x208), no inherited handles.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
        throw os_failure("cannot start " + command.at(0), static_cast<int>(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace velmora::platform
