// The Windows window host without Edge (Wine has none): Edge found where it is
// installed, here a stand-in (velmora-windows-child) placed there; the app window's
// command line as the stand-in received it; the application's window ending when the
// stand-in ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/window.h"
#include "platform/windows/edge_windows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::set_env;
using velmora::testing::TempDir;

const fs::path CHILD = fs::path(VELMORA_BIN_DIR) / "velmora-windows-child.exe";
const fs::path EDGE = "Microsoft/Edge/Application/msedge.exe";

std::vector<std::string> split_at_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    return parts;
}

// Program Files folders of the test's own, with Edge in none, one or both.
struct FakeProgramFiles {
    TempDir dir;
    fs::path x86 = dir / "Program Files (x86)";
    fs::path native = dir / "Program Files";
    FakeProgramFiles() {
        fs::create_directories(x86);
        fs::create_directories(native);
        set_env("ProgramFiles(x86)", x86.string().c_str());
        set_env("ProgramFiles", native.string().c_str());
    }
    void install_edge(const fs::path& base) {
        fs::create_directories((base / EDGE).parent_path());
        fs::copy_file(CHILD, base / EDGE, fs::copy_options::overwrite_existing);
    }
};

TEST(WindowWindows, EdgeIsFoundWhereItIsInstalled) {
    FakeProgramFiles files;
    EXPECT_EQ(windows::find_edge(), fs::path());
    files.install_edge(files.native);
    EXPECT_EQ(windows::find_edge(), files.native / EDGE);
    // The 32-bit Program Files folder first, where Edge installs itself.
    files.install_edge(files.x86);
    EXPECT_EQ(windows::find_edge(), files.x86 / EDGE);
}

TEST(WindowWindows, ThePageOpensInAnEdgeAppWindowAndTheAppEndsWithIt) {
    FakeProgramFiles files;
    files.install_edge(files.x86);
    TempDir data;
    set_env("LOCALAPPDATA", data.path().string().c_str());
    const fs::path record = data / "edge-arguments";
    set_env("VELMORA_CHILD_RECORD", record.string().c_str());

    WindowOptions options;
    options.title = "Velmora";
    options.url = "http://127.0.0.1:8765/?token=a b&x=\"y\"";
    options.width = 1200;
    options.height = 900;
    bool created = false, started = false;
    std::string error;
    int rc = run_window(options, [&](Window&) { created = true; }, [&] { started = true; }, error);
    EXPECT_EQ(rc, 0) << error;
    EXPECT_TRUE(created);
    EXPECT_TRUE(started);
    const fs::path profile = data / "Velmora" / "EdgeProfile";
    EXPECT_TRUE(fs::is_directory(profile));
    const std::vector<std::string> expected = {
        "--app=" + options.url, "--user-data-dir=" + profile.string(), "--no-first-run", "--no-default-browser-check",
        "--window-size=1200,900"};
    EXPECT_EQ(split_at_nul(read_file(record)), expected);
    set_env("VELMORA_CHILD_RECORD", nullptr);
}

}  // namespace
}  // namespace velmora::platform
