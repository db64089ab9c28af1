// Desktop hand-offs on Windows: Explorer (from the Windows folder, never found on
// PATH) shows folders and selects files; ShellExecuteExW opens files and links with
// the user's default handler and says when there is none.
//
// What is handed over comes from the page, so nothing here may start a program the
// user did not mean to run: files of a type Windows counts as dangerous (programs,
// scripts, shortcuts) are refused, and links only of a few schemes go out.
#include "platform/desktop.h"

#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <cctype>

#include "platform/failure.h"
#include "platform/process.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {
namespace {

using windows::to_wide;

std::wstring windows_folder() {
    wchar_t folder[MAX_PATH];
    UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) throw os_failure("cannot find the Windows folder", static_cast<int>(GetLastError()));
    return std::wstring(folder, n);
}

// An absolute path Explorer can be given in quotes: Windows names never hold a quote
// or a control character, so one that does is refused rather than passed.
std::wstring explorer_path(const std::filesystem::path& path) {
    std::wstring text = std::filesystem::absolute(path).wstring();
    if (std::any_of(text.begin(), text.end(), [](wchar_t c) { return c == L'"' || c < 32; }))
        throw os_failure("cannot show " + path.string() + ": the name cannot be passed to Explorer",
                         ERROR_INVALID_NAME);
    return text;
}

// Explorer reads its command line itself ("/select," then the path in quotes), so the
// line is built here rather than by the process launcher's quoting.
void start_explorer(const std::wstring& arguments) {
    std::wstring program = windows_folder() + L"\\explorer.exe";
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB, nullptr,
                        nullptr, &startup, &process) &&
        !CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        throw os_failure("cannot start Explorer", static_cast<int>(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void must_exist(const std::filesystem::path& path, bool folder) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw os_failure(path.string() + " is not there", ERROR_FILE_NOT_FOUND);
    if (folder != static_cast<bool>(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw os_failure(path.string() + (folder ? " is not a folder" : " is a folder"),
                         folder ? ERROR_DIRECTORY : 336);  // ERROR_DIRECTORY_NOT_SUPPORTED
}

// Hands `target` to its default handler and waits for the verdict.
void shell_open(const std::wstring& target, const std::string& shown) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Synchronous (the verdict comes back here) and without the shell's own error box.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) return;
    DWORD error = GetLastError();
    if (error == ERROR_NO_ASSOCIATION || error == ERROR_NOT_FOUND)
        throw os_failure("no application could open " + shown, static_cast<int>(error));
    throw os_failure("cannot open " + shown + ": " + os_error_text(static_cast<int>(error)), static_cast<int>(error));
}

// Links of these schemes alone: a "file:" or other scheme would let a page start
// whatever program it names.
bool url_can_be_opened(const std::string& url) {
    std::string lower(url.substr(0, url.find(':')));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return url.find(':') != std::string::npos &&
           (lower == "https" || lower == "http" || lower == "mailto" || lower == "ms-windows-store");
}

// Endings that Windows runs rather than opens, whatever the system's own list
// (AssocIsDangerous) says on this machine.
bool runs_as_program(const std::wstring& ending) {
    static const wchar_t* const programs[] = {
        L".exe", L".com", L".bat", L".cmd", L".pif", L".scr", L".lnk", L".url", L".js", L".jse", L".vbs", L".vbe",
        L".wsf", L".wsh", L".ps1", L".psc1", L".msi", L".msp", L".hta", L".cpl", L".reg", L".scf", L".inf", L".jar",
        L".application", L".appref-ms", L".msc", L".gadget", L".settingcontent-ms", L".library-ms", L".search-ms"};
    for (const wchar_t* program : programs)
        if (CompareStringOrdinal(ending.c_str(), -1, program, -1, TRUE) == CSTR_EQUAL) return true;
    return AssocIsDangerous(ending.c_str());
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw os_failure("no program given", ERROR_INVALID_PARAMETER);
    ProcessOptions options;
    options.ends_with_app = false;
    ChildProcess::start(argv, options)->detach();
}

void show_folder(const std::filesystem::path& folder) {
    must_exist(folder, true);
    start_explorer(L"\"" + explorer_path(folder) + L"\"");
}

void show_file_selected(const std::filesystem::path& file) {
    must_exist(file, false);
    start_explorer(L"/select,\"" + explorer_path(file) + L"\"");
}

void open_with_default_app(const std::filesystem::path& file) {
    must_exist(file, false);
    std::wstring ending = file.extension().wstring();
    // No ending, or one Windows runs (.exe, .bat, .lnk, .js ...): never "opened".
    if (ending.empty() || runs_as_program(ending))
        throw os_failure("will not open " + file.string() + ": files of this type are programs", ERROR_ACCESS_DENIED);
    shell_open(std::filesystem::absolute(file).wstring(), file.string());
}

void open_url(const std::string& url) {
    if (!url_can_be_opened(url)) throw os_failure("will not open the link " + url, ERROR_ACCESS_DENIED);
    shell_open(to_wide(url), url);
}

std::filesystem::path program_dir() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::filesystem::current_path();
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace velmora::platform
