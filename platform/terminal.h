#pragma once
// The terminal a command-line tool was started from. One implementation per OS
// (platform/linux/terminal_linux.cpp).
#include <string>

namespace velmora::platform {

// Reads one line from standard input, in UTF-8 and without its line ending. When
// standard input is a terminal, `prompt` goes to standard error first and the typed
// text is not shown; otherwise (a pipe, a file) the line is read as it comes.
std::string read_secret_line(const char* prompt);

}  // namespace velmora::platform
