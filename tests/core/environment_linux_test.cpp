// Environment variables and the search for a program on PATH (Linux: ':' between
// folders, the execute bit).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

// Sets (or clears, with nullptr) one environment variable for a scope.
class ScopedVariable {
public:
    // Swaps the value for the life of the object, so two of these on one variable nest correctly
    // as long as they end in reverse order.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // Copied into a string before the change: the pointer getenv returns may no longer hold
        // the old text once the variable is set or removed.
        if (const char* old = std::getenv(name)) old_ = old;
        velmora::testing::set_env(name, value);
    }
    // A variable that was unset before is cleared again, not left as an empty string.
    ~ScopedVariable() {
        velmora::testing::set_env(name_.c_str(), old_ ? old_->c_str() : nullptr);
    }

private:
    std::string name_;
    // Empty means the variable was unset, which is a different state from being set to "".
    std::optional<std::string> old_;
};

void write_program(const fs::path& file, bool runnable) {
    write_file(file, "#!/bin/sh\nexit 0\n");
    // The given bits replace the whole mode: 0700 for a runnable file, 0600 otherwise, whatever
    // the umask gave at creation.
    fs::permissions(file, runnable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

TEST(Environment, ValuesComeBackAsSetAndUnsetIsTold) {
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    } cases[] = {
        {"1", "1"},
        {"", ""},
        {"Anna’s iPhone", "Anna’s iPhone"},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace needs text, so the null case gets a label of its own.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Ends with each pass, so every case starts from the surrounding environment.
        ScopedVariable variable("VELMORA_TEST_VARIABLE", c.value);
        EXPECT_EQ(platform::environment("VELMORA_TEST_VARIABLE"), c.expected);
    }
}

TEST(Environment, FindProgramTakesTheFirstFolderWhoseFileCanRun) {
    TempDir dir;
    // Earlier folders hold a file of the name that cannot be run, and a folder of it.
    write_program(dir / "plain" / "tool", false);
    // Folders normally carry the execute bit too, so a search that looked at that bit alone would
    // stop here.
    fs::create_directories(dir / "folder" / "tool");
    write_program(dir / "first" / "tool", true);
    write_program(dir / "second" / "tool", true);
    const std::string path = (dir / "missing").string() + ":" + (dir / "plain").string() + ":" +
                             (dir / "folder").string() + ":" + (dir / "first").string() + ":" +
                             (dir / "second").string();
    ScopedVariable variable("PATH", path.c_str());

    EXPECT_EQ(platform::find_program("tool"), dir / "first" / "tool");
    // The search passes through all five folders, the missing one included, and ends without a
    // result instead of an error.
    EXPECT_EQ(platform::find_program("other"), std::nullopt);
    EXPECT_TRUE(platform::is_program(dir / "first" / "tool"));
    EXPECT_FALSE(platform::is_program(dir / "plain" / "tool"));
    EXPECT_FALSE(platform::is_program(dir / "folder" / "tool"));
    EXPECT_FALSE(platform::is_program(dir / "missing" / "tool"));
}

TEST(Environment, AnEmptyPathEntryIsTheCurrentFolder) {
    TempDir dir;
    write_program(dir / "tool", true);
    // The current folder belongs to the whole process, so it is kept here and put back before the
    // check.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    std::optional<fs::path> found;
    {
        // The trailing colon leaves an empty last entry, and the entry before it cannot match.
        ScopedVariable variable("PATH", ("/nonexistent-velmora:" + std::string()).c_str());
        found = platform::find_program("tool");
    }
    fs::current_path(before);
    // Relative, as the shell would run it from there.
    EXPECT_EQ(found, fs::path(".") / "tool");
}
