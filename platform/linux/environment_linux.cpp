/*
 * Looks up environment variables, programs and arguments the way a Linux shell user expects;
 * program names need no added ending here.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <cstdlib>

namespace velmora::platform {

namespace fs = std::filesystem;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_program(const fs::path& file) {
    std::error_code ec;
    // The regular-file test comes first because folders usually carry the execute bit too and
    // would pass access alone.
    return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets a trailing colon yield one last empty entry: "/bin:" has size 5, and after
    // "/bin" start is 5. An empty entry means the current folder.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / fs::path(name);
        if (is_program(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

const char* system_name() { return "Linux"; }

std::string program_file_name(const std::string& name) { return name; }

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    // Starts at 1 because argv[0] is the program itself.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

}  // namespace velmora::platform
