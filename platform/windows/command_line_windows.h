#pragma once
// The one way a command line is made on Windows, for the launcher and the update
// hand-off alike.
#include <string>
#include <vector>

namespace velmora::platform::windows {

// The command line that the C runtime and CommandLineToArgvW both split back into
// `args`. The program's name is read up to the next quote with no escapes, so it is
// always quoted and may hold no quote itself. In the other arguments, backslashes are
// literal except before a quote: 2n of them then stand for n, and 2n+1 for n and a
// quote that is part of the argument.
inline std::wstring command_line(const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + args.at(0) + L"\"";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        line += L' ';
        if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += arg;
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace velmora::platform::windows
