#pragma once
// What this process finds around it: its environment variables and the programs on
// its search path. One implementation per OS (platform/linux/environment_linux.cpp).
//
// Threading: safe from any thread, as long as nobody changes the environment
// meanwhile (only tests do, before they start threads).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// The value of the environment variable `name`, in UTF-8; nullopt when it is not set
// (an empty value is returned as it is).
std::optional<std::string> environment(const char* name);

// True when `file` is a regular file this user may run (on Windows: one whose
// extension is listed in PATHEXT).
bool is_program(const std::filesystem::path& file);

// The first program called `name` in the folders of the search path (PATH; an empty
// entry is the current folder), skipping files there that cannot be run. On Windows
// the folders are split on ';' and a name without an extension is tried with each
// of PATHEXT's. nullopt when there is none.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The file name of a program called `name` on this system: `name` on Linux,
// `name.exe` on Windows.
std::string program_file_name(const std::string& name);

// The system's name as users know it ("Linux", "Windows").
const char* system_name();

// The program's arguments after its own name, in UTF-8. On Windows `argv` is in the
// ANSI code page, so the wide command line is read instead and `argv` only counts.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace velmora::platform
