// Settings against what only POSIX systems have: a process killed outright in the
// middle of a save, a FIFO and a dangling link at the settings file's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/core/core_fixture.h"
#include "velmora/common.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::CoreTest;
using velmora::testing::unreadable_copies;

class Settings : public CoreTest {};

TEST_F(Settings, AKilledSaveNeverLeavesAHalfFile) {
    common::save_settings({{"dest", "/media/backup"}});
    const std::string big(300000, 'b');
    for (int kill_at = 0; kill_at < 40; ++kill_at) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) common::save_settings({{"options", {{"round", i}, {"pad", big}}}});
        }
        // Somewhere inside one of the saves, a different place each round.
        usleep(static_cast<useconds_t>(1000 + 700 * kill_at));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        Json settings = common::load_settings();
        ASSERT_EQ(settings["dest"], "/media/backup") << "after kill " << kill_at;
    }
}

TEST_F(Settings, AnythingButARegularFileIsMovedAside) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::size_t kept_aside;
    } cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, 1},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 1},
        {"a link to nowhere", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }, 0},
    };
    for (const auto& c : cases) {
        fs::remove_all(common::appdata_dir());
        fs::create_directories(common::appdata_dir());
        c.make(common::settings_file());
        EXPECT_EQ(common::load_settings(), Json::object()) << c.what;  // and returns: no hang on a FIFO
        common::save_settings({{"dest", "/media/backup"}});
        EXPECT_EQ(common::load_settings()["dest"], "/media/backup") << c.what;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(common::settings_file()))) << c.what;
        EXPECT_FALSE(fs::exists(common::appdata_dir() / "gone")) << c.what;  // never written through a link
        EXPECT_EQ(unreadable_copies(common::appdata_dir(), "settings.json").size(), c.kept_aside) << c.what;
    }
}
