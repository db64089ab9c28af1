// A stand-in for velmora.exe in the installer's test (tests/package/
// windows_installer_test.sh); never shipped. Like the application it holds the mark
// of a running Velmora (platform::prepare_process), and it hands over to an installer
// through the application's own hand-off. Each step is a line in the file named by
// VELMORA_STANDIN_LOG, with the version in ui\version.txt beside the program:
//   velmora.exe                       "started V", then ends
//   velmora.exe handoff INSTALLER     "started V", starts INSTALLER as an update does,
//                                     "handed off V", a moment later "ended V"
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/app_lifetime.h"
#include "platform/installer.h"

namespace {

std::filesystem::path program_dir() {
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

void log_line(const std::string& line) {
    wchar_t log[MAX_PATH * 4];
    DWORD n = GetEnvironmentVariableW(L"VELMORA_STANDIN_LOG", log, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) return;
    std::ofstream(std::filesystem::path(std::wstring(log, n)), std::ios::app | std::ios::binary) << line << "\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    velmora::platform::prepare_process();
    std::string version;
    std::ifstream(program_dir() / "ui" / "version.txt") >> version;
    log_line("started " + version);
    if (argc > 2 && std::wstring(argv[1]) == L"handoff") {
        std::filesystem::path installer(argv[2]);
        velmora::platform::start_installer(velmora::platform::installer_command_line({installer, "", 0}, true), {},
                                           installer.parent_path());
        log_line("handed off " + version);
        // As the application, which closes its window a moment after the hand-off.
        Sleep(2000);
        log_line("ended " + version);
    }
    return 0;
}
