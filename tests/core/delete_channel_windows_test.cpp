// The Windows deletion channel without PowerShell (Wine has none): the script it
// writes keeps the channel's record protocol and Windows line ends, and the command
// line reaches the program intact, here a stand-in (velmora-windows-child) in
// PowerShell's place, with a work folder whose name has spaces and letters beyond
// ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/delete_channel.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(DeleteChannelWindows, ScriptKeepsTheProtocolAndTheCommandArrivesIntact) {
    TempDir dir;
    const fs::path work = dir.path() / fs::path(u8"batch \u00e9t\u00e9 1");
    const fs::path names = work / "names.txt";
    write_file(names, "IMG_0001\r\nIMG_0002\r\n");
    std::vector<std::string> command = delete_channel_command(work, names);

    ASSERT_GE(command.size(), 2u);
    EXPECT_EQ(command[0], "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    const std::vector<std::string> switches = {"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass"};
    EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.begin() + 6), switches);

    const std::string script = read_file(work / "delete.ps1");
    // Windows line ends throughout.
    for (std::size_t at = script.find('\n'); at != std::string::npos; at = script.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && script[at - 1] == '\r') << "a bare line feed at " << at;
    // Every record the channel's reader knows, and the refusals before anything is deleted.
    for (const char* record : {"Say \"TARGETS ", "Say 'ERROR no-device'", "Say 'ERROR several-devices'",
                               "Say 'ERROR no-storage'", "Say \"SCAN ", "Say \"SENT ", "Say \"FAIL ",
                               "Say \"STILL ", "Say \"GONE ", "Say \"NOTFOUND ", "Say 'DONE'", "$NamesFile"})
        EXPECT_NE(script.find(record), std::string::npos) << record;

    // The stand-in prints its arguments: the paths arrive whole, and name what was written.
    command[0] = std::string(VELMORA_BIN_DIR) + "/velmora-windows-child.exe";
    ProcessOptions options;
    options.output = Stdio::pipe;
    auto channel = ChildProcess::start(command, options);
    std::string output;
    char buffer[4096];
    while (std::size_t n = channel->read_output(buffer, sizeof buffer)) output.append(buffer, n);
    EXPECT_EQ(channel->wait(), 0);
    std::vector<std::string> received;
    for (std::size_t start = 0, end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
        received.push_back(output.substr(start, end - start));
    EXPECT_EQ(received, std::vector<std::string>(command.begin() + 1, command.end()));
    auto file = std::find(received.begin(), received.end(), "-File");
    ASSERT_NE(file, received.end());
    ASSERT_NE(file + 1, received.end());
    const std::string script_path = *(file + 1);
    EXPECT_EQ(read_file(fs::path(std::u8string(script_path.begin(), script_path.end()))), script);
}

}  // namespace
}  // namespace velmora::platform
