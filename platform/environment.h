#pragma once
// What this process finds around it: its environment variables and the programs on
// its search path. One implementation per OS (platform/linux/environment_linux.cpp).
//
// Threading: safe from any thread, as long as nobody changes the environment
// meanwhile (only tests do, before they start threads).
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace velmora::platform
