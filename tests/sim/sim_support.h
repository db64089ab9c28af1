#pragma once
// Helpers for the simulator's own tests: run a stock tool and capture its output.
#include <cstdio>
#include <string>

namespace velmora::testing {

struct ToolRun {
    int exit_code = -1;
    std::string output;  // stdout and stderr together
};

inline ToolRun run_tool(const std::string& command_line) {
    ToolRun run;
    FILE* pipe = ::popen((command_line + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace velmora::testing
