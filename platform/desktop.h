#pragma once
// Handing paths and links to the desktop: file manager, default applications, and
// starting outside programs. Safe from any thread. Failures throw velmora::Failure
// from the system (os_failure) and a readable message. The hand-offs wait (a few seconds at
// most) for the opener's verdict, so "no application for this" is a failure too.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform {

// Shows `folder` in the file manager.
void show_folder(const std::filesystem::path& folder);
// Shows the folder of `file` with the file selected where the desktop supports it.
void show_file_selected(const std::filesystem::path& file);
// Opens a file with its default application.
void open_with_default_app(const std::filesystem::path& file);
// Hands a link to the system's default handler for its scheme.
void open_url(const std::string& url);

// Starts a program with these arguments, detached, without a shell (arguments are
// passed as they are, never interpreted). Throws when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

// The folder holding the running program.
std::filesystem::path program_dir();

}  // namespace velmora::platform
