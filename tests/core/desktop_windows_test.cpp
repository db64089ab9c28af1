// The desktop hand-offs on Windows as far as Wine allows: what is refused before
// anything starts (a missing path, a program or script handed over as a document, a
// link of a scheme that could start a program), and the program's own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/desktop.h"
#include "platform/failure.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(DesktopWindows, RefusesWhatCouldStartAProgramOrIsNotThere) {
    TempDir dir;
    for (const char* name : {"setup.exe", "run.bat", "script.js", "link.lnk", "noending"})
        write_file(dir / name, "x");
    struct {
        const char* what;
        std::function<void()> call;
        FailureKind kind;
    } cases[] = {
        {"a program", [&] { open_with_default_app(dir / "setup.exe"); }, FailureKind::permission},
        {"a batch file", [&] { open_with_default_app(dir / "run.bat"); }, FailureKind::permission},
        {"a script", [&] { open_with_default_app(dir / "script.js"); }, FailureKind::permission},
        {"a shortcut", [&] { open_with_default_app(dir / "link.lnk"); }, FailureKind::permission},
        {"a file without an ending", [&] { open_with_default_app(dir / "noending"); }, FailureKind::permission},
        {"a missing file", [&] { open_with_default_app(dir / "gone.txt"); }, FailureKind::not_found},
        {"a missing folder", [&] { show_folder(dir / "gone"); }, FailureKind::not_found},
        {"a missing file to select", [&] { show_file_selected(dir / "gone.txt"); }, FailureKind::not_found},
        {"a file link", [&] { open_url("file:///C:/windows/system32/cmd.exe"); }, FailureKind::permission},
        {"a path as a link", [&] { open_url("C:\\windows\\system32\\cmd.exe"); }, FailureKind::permission},
        {"a link without a scheme", [&] { open_url("cmd.exe"); }, FailureKind::permission},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << " was handed over";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        }
    }
}

TEST(DesktopWindows, ProgramFolderIsWhereTheTestProgramIs) {
    EXPECT_TRUE(fs::equivalent(program_dir(), fs::path(VELMORA_BIN_DIR)));
    EXPECT_TRUE(fs::is_regular_file(program_dir() / "velmora-tests-core.exe"));
}

}  // namespace
}  // namespace velmora::platform
