// The Windows process launcher through a real child (velmora-windows-child): every
// argument arrives as it was given whatever it holds, the environment is passed in
// UTF-8 with names that ignore case, the bounded exchange, line reads in bounded
// pieces, and a program's whole tree ended by its job, also when the application
// that started it is killed outright.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/failure.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testing::TempDir;

const std::string CHILD = std::string(VELMORA_BIN_DIR) + "/velmora-windows-child.exe";

// Output is read to its end before the wait: a child that fills the pipe while nobody reads would
// block, and the wait would never return. The options are copied so that the caller's stay as they
// are while output is always piped. An exit code other than 0 fails the test but the output is
// still returned.
std::string run_for_output(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
    ProcessOptions piped = options;
    piped.output = Stdio::pipe;
    auto child = ChildProcess::start(argv, piped);
    std::string output;
    char buffer[4096];
    while (std::size_t n = child->read_output(buffer, sizeof buffer)) output.append(buffer, n);
    EXPECT_EQ(child->wait(), 0) << output;
    return output;
}

// Each NUL ends one part, so "a\0\0" gives "a" and an empty string: an empty argument is kept.
// Text after the last NUL is dropped, and text without any NUL gives no parts.
std::vector<std::string> split_at_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    return parts;
}

// Polls every 10 ms, as a process may take a moment to vanish after it was told to end. The last
// check is made anew, so one that goes just at the deadline still counts as gone.
bool eventually_gone(std::int64_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (process_exists(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return !process_exists(pid);
}

// Ends this one process and none of its children, with exit code 1, which the wait on a killed
// application expects below. If the process can't be opened, nothing happens.
void kill_by_id(std::int64_t pid) {
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

TEST(ChildProcessWindows, EveryArgumentArrivesAsGiven) {
    // Windows hands a program one command line, not a list, so the launcher must quote each
    // argument such that the child splits it back the same. An empty argument would vanish
    // unquoted, and a backslash at the end would escape the closing quote unless doubled.
    const std::vector<std::string> arguments = {
        "plain",
        "",
        "with space",
        "tab\there",
        "quote\"inside",
        "\"",
        "trailing backslash\\",
        "\\\\",
        "backslashes\\\\\"before a quote",
        "\\\\server\\share\\folder\\",
        "C:\\Program Files\\Velmora\\",
        "line\nbreak",
        "Anna\xE2\x80\x99s iPhone \xC3\xBC \xF0\x9F\x98\x80",
        "%PATH% & del x | y > z ^ !",
        "/S \"/D=C:\\x\"",
    };
    // The program itself in a folder whose name has a space and letters beyond ASCII.
    TempDir dir;
    fs::path folder = dir.path() / fs::path(u8"with space \u00e9\u00e8");
    fs::create_directories(folder);
    fs::copy_file(CHILD, folder / "child.exe");
    // Taken as UTF-8, because string() on Windows converts to the system's code page, which may
    // lack these letters.
    const std::u8string moved = (folder / "child.exe").u8string();
    for (const std::string& program : {CHILD, std::string(moved.begin(), moved.end())}) {
        std::vector<std::string> argv = {program, "args"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // NUL is the one character no argument can hold, so it separates them without doubt, even
        // the one with a line break in it.
        EXPECT_EQ(split_at_nul(run_for_output(argv)), arguments) << program;
    }
}

TEST(ChildProcessWindows, RefusesWhatItCannotPassAndFindsOnlyPrograms) {
    TempDir dir;
    // The script really exists, so not_found below comes from its being a batch file and not from
    // a missing path.
    velmora::testing::write_file(dir / "script.bat", "@echo off\r\necho ran\r\n");
    struct {
        const char* what;
        std::vector<std::string> argv;
        OsCondition condition;
    } cases[] = {
        {"a batch file", {(dir / "script.bat").string()}, OsCondition::not_found},
        {"a batch file by its bare name", {(dir / "script").string()}, OsCondition::not_found},
        {"a program that is not there", {"velmora-no-such-program"}, OsCondition::not_found},
        {"a NUL in an argument", {CHILD, std::string("a\0b", 3)}, OsCondition::other},
        {"a quote in the program's name", {"child\".exe"}, OsCondition::other},
    };
    for (const auto& c : cases) {
        try {
            ChildProcess::start(c.argv, ProcessOptions{});
            ADD_FAILURE() << c.what << " was started";
        } catch (const Failure& e) {
            // A name that finds no program is told apart from a request that can't be passed on at
            // all, which gives other.
            EXPECT_EQ(os_condition(e.os_error()), c.condition) << c.what << ": " << e.what();
        }
    }
    // A program on PATH is found by its bare name, without its ending.
    EXPECT_EQ(run_for_output({"cmd", "/c", "exit 0"}), "");
}

TEST(ChildProcessWindows, EnvironmentIsPassedInUtf8WithNamesThatIgnoreCase) {
    velmora::testing::set_env("VELMORA_CASE_TEST", "inherited");
    velmora::testing::set_env("VELMORA_KEPT_TEST", "kept \xC3\xBC");
    ProcessOptions options;
    // The name differs from the inherited one only in case, so the given value must take its
    // place.
    options.environment = {{"Velmora_Case_Test", "given \xE2\x9C\x93"}};
    EXPECT_EQ(run_for_output({CHILD, "env", "VELMORA_CASE_TEST"}, options), "given \xE2\x9C\x93 1");
    // What options.environment doesn't name is still inherited.
    EXPECT_EQ(run_for_output({CHILD, "env", "VELMORA_KEPT_TEST"}, options), "kept \xC3\xBC 1");
    // An equals sign ends the name in an environment entry, so a name that holds one can't be
    // passed and the start throws.
    options.environment = {{"BAD=NAME", "x"}};
    EXPECT_THROW(ChildProcess::start({CHILD, "sleep"}, options), Failure);
}

TEST(ChildProcessWindows, ExchangeFeedsGathersAndKillsAtItsLimits) {
    // More than a pipe holds, so that input and output must flow together.
    std::string big(3 << 20, 'x');
    // Marks each 4096-byte block with a letter (index 0 'a', 4096 'b', 106496 'a' again), so that
    // a lost or swapped block shows in the comparison.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i / 4096 % 26);
    struct {
        const char* what;
        std::vector<std::string> argv;
        std::string input;
        std::size_t max_output;
        std::chrono::milliseconds timeout;
        // Empty when the program was killed at a limit, as it then has no exit code of its own.
        std::optional<int> exit_code;
        bool timed_out, output_too_long;
        std::string output;
    } cases[] = {
        {"echoed both ways at once", {CHILD, "cat"}, big, big.size(), 60s, 0, false, false, big},
        {"no input", {CHILD, "exit", "done", "0"}, "", 100, 60s, 0, false, false, "done"},
        {"stops reading its input", {CHILD, "head", "5", "3"}, big, 100, 60s, 3, false, false, big.substr(0, 5)},
        {"fails", {CHILD, "exit", "part", "-1073741819"}, "", 100, 60s, -1073741819, false, false, "part"},
        {"never ends", {CHILD, "sleep"}, big, 100, 300ms, std::nullopt, true, false, ""},
        // Its output stays open in a program it left behind, killed with it.
        {"leaves a program behind", {CHILD, "leave"}, "", 100, 2s, std::nullopt, true, false, "x"},
        {"writes without end", {CHILD, "yes"}, "", 1 << 20, 60s, std::nullopt, false, true, ""},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        options.input = Stdio::pipe;
        options.output = Stdio::pipe;
        options.new_session = true;
        auto child = ChildProcess::start(c.argv, options);
        Exchanged run = child->exchange(c.input, c.max_output, c.timeout);
        // Codes come back signed: -1073741819 must not turn into 3221225477, its unsigned 32-bit
        // form.
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what;
        EXPECT_EQ(run.timed_out, c.timed_out) << c.what;
        EXPECT_EQ(run.output_too_long, c.output_too_long) << c.what;
        if (!c.output_too_long) {
            // Compared inside EXPECT_TRUE so that a mismatch prints 80 bytes and not megabytes.
            EXPECT_TRUE(run.output == c.output) << c.what << ": " << run.output.substr(0, 80);
        }
        EXPECT_LE(run.output.size(), c.max_output) << c.what;
        EXPECT_FALSE(child->running()) << c.what;
    }
}

TEST(ChildProcessWindows, LinesComeInBoundedPiecesAndAPromptWaits) {
    ProcessOptions options;
    options.output = Stdio::pipe;
    // Five characters more than one read returns: the first read gives MAX_LINE of them, the
    // second the other five, both as a line.
    auto child = ChildProcess::start({CHILD, "longline", std::to_string(ChildProcess::MAX_LINE + 5)}, options);
    std::string line;
    ASSERT_EQ(child->read_line_for(line, 60s), LineRead::line);
    EXPECT_EQ(line, std::string(ChildProcess::MAX_LINE, 'a'));
    ASSERT_EQ(child->read_line_for(line, 60s), LineRead::line);
    EXPECT_EQ(line, "aaaaa");
    // The prompt is all there is, and stays pending: the read gives up at its time.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The prompt has no line end, so each read must time out and leave the text pending, never
    // hand it out as a line.
    while (child->pending_line() != "prompt> " && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(child->read_line_for(line, 100ms), LineRead::timeout);
    EXPECT_EQ(child->pending_line(), "prompt> ");
    EXPECT_TRUE(child->running());
    child->kill();
    EXPECT_EQ(child->wait(), 1);
    EXPECT_EQ(child->read_line_for(line, 60s), LineRead::line);  // what was pending, at the end
    EXPECT_EQ(line, "prompt> ");
    // The end is told only once the pending text has been handed out.
    EXPECT_EQ(child->read_line_for(line, 60s), LineRead::end);
}

TEST(ChildProcessWindows, KillEndsTheWholeTreeAndWaitForIsBounded) {
    ProcessOptions options;
    options.output = Stdio::pipe;
    options.new_session = true;
    auto child = ChildProcess::start({CHILD, "tree"}, options);
    std::string line;
    ASSERT_EQ(child->read_line_for(line, 60s), LineRead::line);
    // The child prints the id of the program it started, which must be read before the kill.
    const std::int64_t grandchild = std::stoll(line);
    EXPECT_TRUE(process_exists(grandchild));
    EXPECT_TRUE(process_exists(child->pid()));
    EXPECT_EQ(child->wait_for(100ms), std::nullopt);
    child->kill();
    EXPECT_EQ(child->wait_for(60s), 1);
    // The test has no handle to wait on for the grandchild, so it polls.
    EXPECT_TRUE(eventually_gone(grandchild));
    // Must be false although child still refers to the ended process.
    EXPECT_FALSE(process_exists(child->pid()));
    EXPECT_TRUE(process_exists(current_process_id()));
    // Id 0 is the system's idle process, which must not count as a program that runs.
    EXPECT_FALSE(process_exists(0));
}

// The application killed outright while a program it started runs: that program
// ends too (its job's last handle closes with the application). A hand-off meant to
// outlive the application is left alone.
TEST(ChildProcessWindows, EndsWithTheApplicationKilledOutright) {
    for (bool outlives : {false, true}) {
        SCOPED_TRACE(outlives ? "a hand-off" : "a program that ends with us");
        ProcessOptions options;
        options.output = Stdio::pipe;
        auto app = ChildProcess::start({CHILD, "hold", outlives ? "outlives" : "ends"}, options);
        std::string line;
        ASSERT_EQ(app->read_line_for(line, 60s), LineRead::line);
        const std::int64_t program = std::stoll(line);
        ASSERT_TRUE(process_exists(program));
        kill_by_id(app->pid());  // the application alone, not its program's job
        // The exit code that kill_by_id gave.
        EXPECT_EQ(app->wait(), 1);
        if (outlives) {
            EXPECT_TRUE(process_exists(program));
            // Nothing else would end the hand-off, so the test does, and the check below then
            // holds for both runs.
            kill_by_id(program);
        }
        EXPECT_TRUE(eventually_gone(program));
    }
}

}  // namespace
}  // namespace velmora::platform
