// The hand-off of a proven installer to the Linux package installer, as the super
// user through pkexec.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/updater/updater_fixture.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

class InstallerHandOff : public UpdaterTest {};

TEST_F(InstallerHandOff, HandOffCommandLines) {
    fs::path copy = "/tmp/velmora-update-a1b2c3/Velmora-Setup-1.0.3.deb";
    const std::string sha(64, 'c');
    std::vector<std::string> line = updater::installer_command(copy, sha, 12345);
    ASSERT_EQ(line.size(), 8u);
    EXPECT_EQ((std::vector<std::string>(line.begin(), line.begin() + 3)),
              (std::vector<std::string>{"pkexec", "/bin/sh", "-c"}));
    EXPECT_EQ((std::vector<std::string>(line.begin() + 4, line.end())),
              (std::vector<std::string>{"velmora-update", sha, "12345", copy.string()}));
    // What runs as the super user is one fixed text: nothing from outside is in it.
    std::vector<std::string> other = updater::installer_command("/x/'$(reboot)'.deb", std::string(64, '0'), 1);
    EXPECT_EQ(line[3], other[3]);
    EXPECT_NE(line[3].find("apt-get install -y --no-remove \"$copy\""), std::string::npos) << line[3];
}

// The hand-off runs the installer command detached; a recording program stands in
// for the system's package installer.
TEST_F(InstallerHandOff, InstallStartsTheInstallerOrSaysItIsMissing) {
    fs::path record = root / "args.txt";
    fs::path fake = root / "fake-installer";
    write_file(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() +
                         ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(fake, fs::perms::owner_all);
    updater::UpdateConfig config = updater::config();
    config.installer_command = fake.string();
    updater::set_config_for_tests(config);

    fs::path installer = updater::download_dir() / "Velmora-Setup-9.9.9.deb";
    try {
        updater::install(installer, sha256_hex("package"));
        ADD_FAILURE() << "started a missing installer";
    } catch (const updater::UpdateError& e) {
        EXPECT_STREQ(e.what(), "The downloaded installer has gone missing.");
    }
    EXPECT_FALSE(fs::exists(record));

    write_file(installer, "package");
    updater::install(installer, sha256_hex("package"));
    // The installer runs on its own; wait for its record (no time limit is asserted).
    while (!fs::exists(record)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> args;
    std::string text = read_file(record);
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        args.push_back(text.substr(at, end - at));
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0], "pkexec");
    EXPECT_EQ(args[5], sha256_hex("package"));
    EXPECT_EQ(args[6], "7");
    // A copy of its own is handed over, never the file in the download folder.
    EXPECT_EQ(fs::path(args[7]).filename(), installer.filename());
    EXPECT_NE(fs::path(args[7]).parent_path(), installer.parent_path());
}

}  // namespace
}  // namespace velmora::testing
