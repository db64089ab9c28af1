// Environment variables through the wide API (the narrow one goes through the ANSI
// code page), and the search path as cmd.exe walks it: ';' between folders, quoted
// folders allowed, and PATHEXT's endings tried for a name without one.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "platform/environment.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

using windows::to_utf8;
using windows::to_wide;

std::optional<std::wstring> wide_environment(const wchar_t* name) {
    // The value may change between the two calls; try again while it grows.
    std::wstring value(256, L'\0');
    // On success the call returns the length without the terminator; when the buffer is too small,
    // the size needed with it. A value of 300 characters first gives 301, the buffer grows to
    // that, and the second call returns 300, which is below 301 and so accepted.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // An empty value also returns 0. Without clearing the error first, an old
        // ERROR_ENVVAR_NOT_FOUND could make a variable that is set but empty look unset.
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);
    }
    return std::nullopt;
}

std::wstring lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// The endings that make a file a program, lower-cased (".com", ".exe", ...).
std::vector<std::wstring> program_endings() {
    std::wstring list = wide_environment(L"PATHEXT").value_or(L"");
    if (list.empty()) list = L".COM;.EXE;.BAT;.CMD";
    std::vector<std::wstring> endings;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(L';', start);
        if (end == std::wstring::npos) end = list.size();
        std::wstring ending = lower(list.substr(start, end - start));
        // Drops empty pieces, a lone "." and anything without a leading dot: ".COM;;EXE;.BAT"
        // gives ".com" and ".bat".
        if (ending.size() > 1 && ending.front() == L'.') endings.push_back(ending);
        start = end + 1;
    }
    return endings;
}

// `endings` must be lower-cased already, as program_endings returns them; only the file's own
// ending is lowered here.
bool listed_ending(const fs::path& file, const std::vector<std::wstring>& endings) {
    std::wstring ending = lower(file.extension().wstring());
    return !ending.empty() && std::find(endings.begin(), endings.end(), ending) != endings.end();
}

bool regular_file(const fs::path& file) {
    DWORD attributes = GetFileAttributesW(file.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::optional<std::string> environment(const char* name) {
    auto value = wide_environment(to_wide(name).c_str());
    if (!value) return std::nullopt;
    return to_utf8(*value);
}

bool is_program(const fs::path& file) { return listed_ending(file, program_endings()) && regular_file(file); }

std::optional<fs::path> find_program(const std::string& name) {
    const std::vector<std::wstring> endings = program_endings();
    const fs::path program = fs::path(to_wide(name));
    std::vector<fs::path> names;
    // A name with a listed ending is looked for as it stands. Otherwise each ending is appended,
    // not swapped in: "tool.v2" is tried as "tool.v2.com", "tool.v2.exe" and so on.
    if (listed_ending(program, endings)) names.push_back(program);
    else
        for (const auto& ending : endings) names.push_back(fs::path(program.wstring() + ending));

    std::wstring dirs = wide_environment(L"PATH").value_or(L"");
    std::size_t start = 0;
    // `<=` lets an empty PATH, or one ending in ';', give one more, empty piece, which stands for
    // the current folder below.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(L';', start);
        if (end == std::wstring::npos) end = dirs.size();
        std::wstring dir = dirs.substr(start, end - start);
        dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
        fs::path folder = dir.empty() ? fs::path(L".") : fs::path(dir);
        // Folders come before endings: a tool.cmd in an earlier folder wins over a tool.exe in a
        // later one. PATHEXT's order decides only within one folder.
        for (const auto& candidate : names)
            if (regular_file(folder / candidate)) return folder / candidate;
        start = end + 1;
    }
    return std::nullopt;
}

const char* system_name() { return "Windows"; }

std::string program_file_name(const std::string& name) { return name + ".exe"; }

// The narrow arguments are ignored because they have been through the ANSI code page; the wide
// command line is split again instead. The program's own name is left out, and a failed split
// gives an empty list.
std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

}  // namespace velmora::platform
