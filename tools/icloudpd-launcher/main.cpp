// The icloudpd launcher: starts the program "icloudpd" in the launcher's own folder
// with the launcher's arguments, unchanged and in order, waits for it and exits with
// its exit code (128 + the signal number when a signal ended it). Input, output and
// errors are the launcher's own.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/failure.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path tool = velmora::platform::program_dir() / "icloudpd";
    std::error_code ec;
    // Installed under that very name, the launcher would only start itself again.
    if (fs::equivalent(tool, "/proc/self/exe", ec)) {
        std::cerr << "icloudpd launcher: " << tool.string() << " is the launcher itself, not the tool" << std::endl;
        return 127;
    }
    std::vector<std::string> args{tool.string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    velmora::platform::ProcessOptions options;
    options.input = velmora::platform::Stdio::inherit;
    options.output = velmora::platform::Stdio::inherit;
    options.merge_errors = false;
    try {
        auto child = velmora::platform::ChildProcess::start(args, options);
        int code = child->wait();
        return code < 0 ? 128 - code : code;
    } catch (const velmora::Failure& e) {
        std::cerr << "icloudpd launcher: " << e.what() << std::endl;
        return 127;
    }
}
