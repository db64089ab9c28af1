// A console reads wide text (ReadConsoleW); the narrow read would give the console's
// code page, not UTF-8.
#include <windows.h>

#include <iostream>

#include "platform/terminal.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {

std::string read_secret_line(const char* prompt) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when input is a pipe or a file; the line is then read as plain bytes,
    // without a prompt.
    if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) {
        std::string line;
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // The prompt goes to stderr, which keeps it out of redirected output.
    std::cerr << prompt << std::flush;
    ::SetConsoleMode(input, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::wstring line;
    wchar_t buffer[256];
    for (;;) {
        DWORD read = 0;
        if (!::ReadConsoleW(input, buffer, 256, &read, nullptr) || read == 0) break;
        line.append(buffer, read);
        // A line longer than the buffer arrives in pieces, so reading goes on until the line
        // break.
        if (line.find(L'\n') != std::wstring::npos) break;
    }
    ::SetConsoleMode(input, mode);
    // With echo off, Enter does not move the cursor down.
    std::cerr << "\n";
    const std::size_t end = line.find_first_of(L"\r\n");
    if (end != std::wstring::npos) line.resize(end);
    return windows::to_utf8(line);
}

}  // namespace velmora::platform
