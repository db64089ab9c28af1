// The process launcher: its bounded exchange (input fed while output is gathered, a
// program killed at its time, output or memory limit), and programs that end with the
// application however it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TempDir;
using velmora::testing::write_file;

struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
    std::size_t max_output;
    std::chrono::milliseconds timeout;
    std::uint64_t address_space;
    // Expected:
    std::optional<int> exit_code;
    bool timed_out, output_too_long;
    std::string output;
};

TEST(ChildProcess, ExchangeFeedsGathersAndKillsAtItsLimits) {
    // More than a pipe holds, so that input and output must flow together.
    std::string big(3 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i / 4096 % 26);
    const Case cases[] = {
        {"echoed both ways at once", {"cat"}, big, big.size(), 20s, 0, 0, false, false, big},
        {"no input", {"sh", "-c", "printf done"}, "", 100, 20s, 0, 0, false, false, "done"},
        {"stops reading its input", {"sh", "-c", "head -c 5; exit 3"}, big, 100, 20s, 0, 3, false, false, big.substr(0, 5)},
        {"crashes", {"sh", "-c", "printf part; kill -SEGV $$"}, "", 100, 20s, 0, -11, false, false, "part"},
        {"never ends", {"sleep", "1000"}, big, 100, 300ms, 0, std::nullopt, true, false, ""},
        // Its output stays open in a program it left behind, killed with it.
        {"leaves a program behind", {"sh", "-c", "sleep 1000 & printf x"}, "", 100, 300ms, 0, std::nullopt, true,
         false, "x"},
        {"writes without end", {"yes"}, "", 1 << 20, 20s, 0, std::nullopt, false, true, ""},
        // The limit is in place in the program before it sees its input (dash prints KiB).
        {"memory limit", {"sh", "-c", "cat >/dev/null; ulimit -v"}, big, 100, 20s, 256u << 20, 0, false, false,
         "262144\n"},
    };
    for (const Case& c : cases) {
        ProcessOptions options;
        options.input = Stdio::pipe;
        options.output = Stdio::pipe;
        options.new_session = true;
        options.address_space_limit = c.address_space;
        auto child = ChildProcess::start(c.argv, options);
        auto started = std::chrono::steady_clock::now();
        Exchanged run = child->exchange(c.input, c.max_output, c.timeout);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what;
        EXPECT_EQ(run.timed_out, c.timed_out) << c.what;
        EXPECT_EQ(run.output_too_long, c.output_too_long) << c.what;
        if (!c.output_too_long) {
            EXPECT_TRUE(run.output == c.output) << c.what << ": " << run.output.substr(0, 80);
        }
        EXPECT_LE(run.output.size(), c.max_output) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.what;
        EXPECT_FALSE(child->running()) << c.what;
    }
}

// True once the process of this id has ended: gone, or a zombie that its new parent
// has not collected yet.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    auto state = stat.rfind(')');
    return state == std::string::npos || stat.size() < state + 3 || stat[state + 2] == 'Z' || stat[state + 2] == 'X';
}

bool eventually_ended(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return ended(pid);
}

// The application killed outright (SIGKILL: nothing of it runs any more) while a
// program it started runs in a session of its own: that program is killed too, also
// when the thread that started it had ended long before. A hand-off meant to outlive
// the application is left alone.
TEST(ChildProcess, EndsWithTheApplicationKilledOutright) {
    TempDir dir("velmora-process");
    namespace fs = std::filesystem;
    // The icloudpd launcher is such an application too: it starts the tool beside it.
    fs::copy_file(fs::path(VELMORA_BIN_DIR) / "icloudpd-launcher", dir / "launcher");
    write_file(dir / "icloudpd", "#!/bin/sh\nread line; echo \"$$ $line\"; exec sleep 600\n");
    fs::permissions(dir / "icloudpd", fs::perms::owner_all);
    const std::string holder = std::string(VELMORA_BIN_DIR) + "/velmora-process-holder";
    struct {
        const char* what;
        std::vector<std::string> argv;
        bool says_ready;
        bool outlives;
    } cases[] = {
        {"started from a worker thread that has ended", {holder, "thread"}, true, false},
        {"started from the main thread", {holder, "main"}, true, false},
        {"the icloudpd launcher's tool", {(dir / "launcher").string()}, false, false},
        {"a hand-off that outlives the application", {holder, "outlives"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions options;
        options.input = Stdio::pipe;
        options.output = Stdio::pipe;
        auto app = ChildProcess::start(c.argv, options);
        std::string line;
        if (c.says_ready) {
            ASSERT_EQ(app->read_line_for(line, 60s), LineRead::line);
            ASSERT_EQ(line, "ready");
        }
        // The program answers: it is alive once its starter's thread is gone.
        app->write_input("hello\n");
        ASSERT_EQ(app->read_line_for(line, 60s), LineRead::line) << "the program did not answer";
        auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_EQ(line.substr(space + 1), "hello");
        pid_t program = static_cast<pid_t>(std::stol(line.substr(0, space)));
        ASSERT_FALSE(ended(program));

        ::kill(app->pid(), SIGKILL);  // the application alone, not its program's session
        EXPECT_EQ(app->wait(), -SIGKILL);
        if (c.outlives) {
            EXPECT_FALSE(ended(program));
            ::kill(program, SIGKILL);
        }
        if (!eventually_ended(program)) {
            ADD_FAILURE() << "the program " << program << " runs on";
            ::kill(program, SIGKILL);
        }
    }
}

}  // namespace
}  // namespace velmora::platform
