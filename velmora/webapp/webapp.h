#pragma once
// The application's start: paths, state, the bridge server, then the window (or,
// with VELMORA_HEADLESS=1, the page's address on standard output for a browser).
#include <filesystem>
#include <optional>

namespace velmora::webapp {

// Runs the application until its window closes (or, headless, until SIGINT/SIGTERM).
int main(int argc, char** argv);

// The page: ui/index.html in velmora/ beside the program, then beside the program,
// then in the source tree's velmora/ folder of this build. nullopt when none exists.
std::optional<std::filesystem::path> ui_path();

// The window's size: 1440 x 1100 reduced to the work area (kept when unknown).
std::pair<int, int> window_size(std::optional<std::pair<int, int>> work_area);

}  // namespace velmora::webapp
