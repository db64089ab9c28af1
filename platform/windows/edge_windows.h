#pragma once
// Microsoft Edge as the window host on Windows (platform/windows/window_windows.cpp):
// where it is and how it is asked for an app window. Apart for the tests.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform::windows {

// msedge.exe under Program Files (x86), then Program Files, then where the App Paths
// registry key (the machine's, then the user's) says; empty when none is there.
std::filesystem::path find_edge();

// The command that shows `url` in an app window of Edge (no tabs, no address bar)
// with a profile of Velmora's own in `profile`, so that the user's browser, its
// windows and its extensions stay apart.
std::vector<std::string> edge_app_command(const std::filesystem::path& edge, const std::string& url,
                                          const std::filesystem::path& profile, int width, int height);

// The profile folder: Velmora's data folder's "EdgeProfile".
std::filesystem::path edge_profile_dir();

}  // namespace velmora::platform::windows
