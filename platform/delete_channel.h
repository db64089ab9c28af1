#pragma once
// The channel that removes items from the phone's photo library, one per platform:
// a program that reads the wanted stems from a names file (one per line, CRLF
// between lines) and reports, one record per line on its standard output:
//   TARGETS {count} | ERROR {reason} | SCAN {album} {k}/{n} | SENT {item} |
//   FAIL {item} {reason} | STILL {stem} | GONE {stem} | NOTFOUND {stem} | DONE
// Windows: a PowerShell script that drives the shell's portable-device view.
// Linux: velmora-ptp-delete, over the picture-transfer protocol (libgphoto2).
// Safe from any thread.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform {

// Writes whatever else the channel needs into `work_dir` (the folder that holds
// `names_file`) and returns the command line that runs it over `names_file`.
// Throws std::filesystem::filesystem_error when a file cannot be written.
std::vector<std::string> delete_channel_command(const std::filesystem::path& work_dir,
                                                const std::filesystem::path& names_file);

}  // namespace velmora::platform
