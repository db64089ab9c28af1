// The process launcher's bounded exchange: input fed while output is gathered, and
// a program killed at its time, output or memory limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace velmora::platform
