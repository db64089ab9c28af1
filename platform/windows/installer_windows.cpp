// The update hand-off on Windows: the release's installer (NSIS, packaging/windows/
// velmora.nsi), started detached in its own process group without our handles. The
// installer waits for this application to end, replaces it and, asked with
// /RESTART, starts it again.
#include <windows.h>

#include "platform/failure.h"
#include "platform/installer.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {

namespace {

// One argument quoted for CommandLineToArgvW.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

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
    std::wstring line;
    for (const auto& arg : command) append_quoted(line, windows::to_wide(arg));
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
