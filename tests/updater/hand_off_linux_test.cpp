// The hand-off proves the installer again and hands over exactly what it proved: a
// private copy on the user's side, and on Linux a root-owned copy proven once more
// by the step that runs as the super user.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "tests/support/private_mounts.h"
#include "tests/updater/updater_fixture.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Splits text in which every part ends with a NUL: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
// Anything after the last NUL is dropped. An argument cannot contain a NUL itself, so the split is
// exact even for spaces and line breaks.
std::vector<std::string> nul_separated(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        parts.push_back(text.substr(at, end - at));
    return parts;
}

// Polls without a time limit, because the hand-off runs detached and gives the test nothing to
// join.
void wait_for(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Hand-off copies go to the system's temporary folder; each test gets its own.
class UpdateHandOffTest : public UpdaterTest {
protected:
    // The base class goes first, since temp() lies below the root used by the fixture. The old
    // value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    void SetUp() override {
        UpdaterTest::SetUp();
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        fs::create_directories(temp());
        setenv("TMPDIR", temp().c_str(), 1);
    }
    void TearDown() override {
        // An unset TMPDIR is restored as unset and not as an empty string, which is why the old
        // value is optional.
        if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
    }

public:
    fs::path temp() const { return root / "tmp"; }

    // A recording program in front of the hand-off: it waits for `go`, then keeps
    // its arguments, the bytes of the copy it was given and that copy's folder's
    // mode and owner.
    void record_hand_offs() {
        fs::path fake = root / "fake-installer";
        const std::string r = (root / "record").string();
        // $8 is the path of the copy, the last of the eight words of the command. The arguments
        // are written to a .tmp file and renamed last, so once the record exists it is complete,
        // and so are .copy and .folder.
        write_file(fake, "#!/bin/sh\n"
                         "while [ ! -e '" + r + ".go' ]; do sleep 0.02; done\n"
                         "cat \"$8\" > '" + r + ".copy'\n"
                         "stat -c '%a %u' \"$(dirname \"$8\")\" > '" + r + ".folder'\n"
                         "printf '%s\\0' \"$@\" > '" + r + ".tmp'\n"
                         "mv '" + r + ".tmp' '" + r + "'\n");
        fs::permissions(fake, fs::perms::owner_all);
        // Starts from the current configuration and swaps only the command, so the fixture's other
        // settings stay in force.
        updater::UpdateConfig c = updater::config();
        c.installer_command = fake.string();
        updater::set_config_for_tests(c);
    }
    fs::path record(const std::string& ending = "") const { return root / ("record" + ending); }

private:
    std::optional<std::string> old_tmpdir_;
};

TEST_F(UpdateHandOffTest, HandsOverExactlyWhatItProved) {
    record_hand_offs();
    const std::string proven(300000, 'p');
    fs::path installer = updater::download_dir() / "Velmora-Setup-9.9.9.deb";
    write_file(installer, proven);
    std::string sha = sha256_hex(proven);
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));

    // Given in capitals on purpose. The command must carry the lower-case form, which is compared
    // with `sha` below.
    updater::install(installer, upper);
    // Replaced once the hand-off has started: what is installed is still the proven file.
    write_file(installer, std::string(300000, 'e'));
    // Releases the recorder only now, so it reads its copy after the download was overwritten. The
    // replacement has the same 300000 bytes, so a look at the size would not tell the two apart.
    write_file(record(".go"), "");
    wait_for([&] { return fs::exists(record()); });

    std::vector<std::string> args = nul_separated(read_file(record()));
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0], "pkexec");
    EXPECT_EQ(args[4], "velmora-update");
    EXPECT_EQ(args[5], sha);
    EXPECT_EQ(args[6], "300000");
    fs::path copy = args[7];
    EXPECT_EQ(copy.filename(), installer.filename());
    EXPECT_EQ(copy.parent_path().parent_path(), temp());
    // This beginning of the folder's name is what the clean-up test further down relies on to find
    // stale copies.
    EXPECT_EQ(copy.parent_path().filename().string().rfind("velmora-update-", 0), 0u) << copy;
    // Compared inside EXPECT_TRUE, so a failure does not print 300000 characters.
    EXPECT_TRUE(read_file(record(".copy")) == proven);
    // Mode 700 and the user's own id: no other ordinary user can enter the folder and swap the
    // copy.
    EXPECT_EQ(read_file(record(".folder")), "700 " + std::to_string(::getuid()) + "\n");
    // Once the installer has ended, the hand-off removes its copy.
    wait_for([&] { return !fs::exists(copy.parent_path()); });
}

TEST_F(UpdateHandOffTest, RefusesWhatItCannotProveAgain) {
    record_hand_offs();
    // Written in advance, so a recorder started by mistake would not sit waiting but would leave
    // its record.
    write_file(record(".go"), "");
    const std::string proven = "the proven installer";
    const std::string changed_text =
        "The downloaded installer has changed since it was checked, so it was not installed. "
        "Download the update again.";
    struct Case {
        std::string name;
        std::function<void(const fs::path& installer, UpdateHandOffTest&)> make;
        // Rows that leave it empty pass the right checksum, so it is the state of the file that
        // gets them refused.
        std::string sha256;  // empty: the proven file's
        std::string error;
        // Tells apart a file that differs from what was proven and cases where there is no file or
        // no usable checksum to compare. The handler that catches the exception shows which kind
        // it was, which the message alone would not.
        bool changed;  // refused as InstallerChanged
    };
    const std::vector<Case> cases = {
        {"replaced after the download",
         [](const fs::path& p, UpdateHandOffTest&) { write_file(p, "a replaced installer"); }, "", changed_text, true},
        {"a link to the proven bytes",
         [&](const fs::path& p, UpdateHandOffTest& t) {
             write_file(t.root / "elsewhere.deb", proven);
             // Following the link would give the right bytes and the right checksum. It is refused
             // all the same, because the entry itself is not a plain file.
             fs::create_symlink(t.root / "elsewhere.deb", p);
         },
         "", changed_text, true},
        {"a folder in its place", [](const fs::path& p, UpdateHandOffTest&) { fs::create_directories(p); }, "", changed_text,
         true},
        {"gone", [](const fs::path&, UpdateHandOffTest&) {}, "", "The downloaded installer has gone missing.", false},
        {"a checksum that is no SHA-256",
         [&](const fs::path& p, UpdateHandOffTest&) { write_file(p, proven); }, "$(reboot)",
         "The update manifest has no usable checksum.", false},
    };
    fs::path installer = updater::download_dir() / "Velmora-Setup-9.9.9.deb";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(updater::download_dir());
        // The folder has to exist before the row runs, as create_symlink does not create parent
        // folders. Removing it first clears the link or folder that an earlier row put at the
        // installer's path.
        fs::create_directories(updater::download_dir());
        c.make(installer, *this);
        try {
            updater::install(installer, c.sha256.empty() ? sha256_hex(proven) : c.sha256);
            ADD_FAILURE() << "handed over";
        } catch (const updater::InstallerChanged& e) {
            EXPECT_TRUE(c.changed);
            EXPECT_EQ(e.what(), c.error);
        } catch (const updater::UpdateError& e) {
            EXPECT_FALSE(c.changed);
            EXPECT_EQ(e.what(), c.error);
        }
        // Refused before anything was started, and no copy is left behind.
        EXPECT_FALSE(fs::exists(record()));
        // The private folder must be gone too, even where the refusal came after it was made.
        EXPECT_EQ(names_in(temp()), std::vector<std::string>{});
    }
}

TEST_F(UpdateHandOffTest, CleanupRemovesOnlyStaleHandOffCopies) {
    // Four entries, of which one meets all conditions: the right beginning of the name, being a
    // folder, and being old enough. The other three each miss one of them.
    const auto now = fs::file_time_type::clock::now();
    write_file(temp() / "velmora-update-old" / "Velmora-Setup-1.0.3.deb", "x");
    write_file(temp() / "velmora-update-new" / "Velmora-Setup-1.0.3.deb", "x");
    write_file(temp() / "other-old" / "x", "x");
    write_file(temp() / "velmora-update-file", "x");
    // Set after the files are written, because creating an entry in a folder renews the folder's
    // own time.
    fs::last_write_time(temp() / "velmora-update-old", now - std::chrono::hours(2));
    fs::last_write_time(temp() / "other-old", now - std::chrono::hours(2));
    fs::last_write_time(temp() / "velmora-update-file", now - std::chrono::hours(2));
    updater::cleanup("1.0.2");
    EXPECT_EQ(names_in(temp()), (std::vector<std::string>{"other-old", "velmora-update-file", "velmora-update-new"}));
}

// The step that runs as the super user, run as root inside a private mount namespace
// with an empty /var/cache and a recording program in place of apt-get.
TEST_F(UpdateHandOffTest, RootStepInstallsOnlyTheProvenPackage) {
    const std::string proven(200000, 'd');
    const std::string sha = sha256_hex(proven);
    const fs::path copy = root / "copy" / "Velmora-Setup-9.9.9.deb";
    const fs::path apt = root / "apt";
    const fs::path fake_apt = root / "fake-apt-get";
    // $4 is the package, after install, -y and --no-remove. The recorder keeps the arguments, the
    // bytes apt-get would have read, and the owner and mode of the folder and the file.
    write_file(fake_apt, "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" + apt.string() + ".args'\n"
                         "cat \"$4\" > '" + apt.string() + ".package'\n"
                         "stat -c '%U %a' \"$(dirname \"$4\")\" \"$4\" > '" + apt.string() + ".owners'\n");
    fs::permissions(fake_apt, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    struct Case {
        std::string name;
        // Alters what the root step receives: the two arguments through the references, or the
        // file at the path. It stands for whatever happens between the user's check and the start
        // of the step.
        std::function<void(std::string& sha, std::string& size, const fs::path& copy)> change;
        // As the rows show, 2 means a malformed argument, 3 that the path is no plain file, 4 a
        // wrong checksum and 0 an installed package.
        int exit_code;
        std::string refusal;  // in its output; empty: installed
    };
    // Only the stated number of bytes counts. With "more" appended the file has 200004 bytes, the
    // first 200000 still match and are installed, so that row expects success. A shorter or
    // altered file fails the checksum.
    const std::vector<Case> cases = {
        {"the proven package", [](std::string&, std::string&, const fs::path&) {}, 0, ""},
        {"bytes appended after the check",
         [](std::string&, std::string&, const fs::path& p) { write_file(p, std::string(200000, 'd') + "more"); }, 0,
         ""},
        {"changed after the check",
         [](std::string&, std::string&, const fs::path& p) { write_file(p, std::string(200000, 'e')); }, 4,
         "velmora-update: the package does not match its SHA-256; nothing was installed"},
        {"cut short after the check",
         [](std::string&, std::string&, const fs::path& p) { write_file(p, std::string(100, 'd')); }, 4,
         "velmora-update: the package does not match its SHA-256; nothing was installed"},
        {"a link to the proven bytes",
         [&](std::string&, std::string&, const fs::path& p) {
             write_file(root / "elsewhere.deb", proven);
             // The name must be free first, since create_symlink fails on an existing one.
             fs::remove(p);
             fs::create_symlink(root / "elsewhere.deb", p);
         },
         3, "velmora-update: the package is not a plain file; nothing was installed"},
        {"gone", [](std::string&, std::string&, const fs::path& p) { fs::remove(p); }, 3,
         "velmora-update: the package is not a plain file; nothing was installed"},
        {"a checksum that is no SHA-256",
         [](std::string& s, std::string&, const fs::path&) { s = "$(touch /pwned)" + std::string(49, 'a'); }, 2,
         "velmora-update: the checksum is not a SHA-256; nothing was installed"},
        {"a short checksum", [](std::string& s, std::string&, const fs::path&) { s.pop_back(); }, 2,
         "velmora-update: the checksum is not a SHA-256; nothing was installed"},
        {"a size that is no number", [](std::string&, std::string& n, const fs::path&) { n = "1; reboot"; }, 2,
         "velmora-update: the size is not a number; nothing was installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refused rows are judged by the absence of .args, so the record of an earlier successful
        // row must not remain.
        for (const char* ending : {".args", ".package", ".owners"}) fs::remove(apt.string() + ending);
        write_file(copy, proven);
        std::string arg_sha = sha, arg_size = std::to_string(proven.size());
        c.change(arg_sha, arg_size, copy);
        // Built from the good values and altered afterwards, so it is the script's own checks that
        // meet the bad ones, not those of installer_command.
        std::vector<std::string> line = updater::installer_command(copy, sha, proven.size());
        ASSERT_EQ(line.at(0), "pkexec");
        // The step already runs as root in here, so pkexec is dropped. Every word moves down by
        // one, which puts the checksum at index 4 and the size at index 5.
        line.erase(line.begin());
        line[4] = arg_sha;
        line[5] = arg_size;

        ChildOutcome outcome = in_private_mounts([&]() -> std::string {
            // An empty 64 MiB file system, so whatever is found in it later was left by the step.
            ScratchMount cache("tmpfs", "/var/cache", 64 << 20);
            if (!cache.mounted()) return "SKIP: " + cache.error();
            // Lays the recorder over the real program for this mount namespace only; the system
            // outside keeps its own apt-get.
            if (::mount(fake_apt.c_str(), "/usr/bin/apt-get", nullptr, MS_BIND, nullptr) != 0)
                return "SKIP: cannot stand in for apt-get";
            platform::ProcessOptions options;
            options.input = platform::Stdio::pipe;
            options.output = platform::Stdio::pipe;
            auto step = platform::ChildProcess::start(line, options);
            platform::Exchanged result = step->exchange("", 1 << 20, std::chrono::minutes(2));
            std::string problems;
            // The exit code is optional. A step that ended without one never equals the expected
            // number and is reported as "none".
            if (result.exit_code != c.exit_code)
                problems += "exit " + (result.exit_code ? std::to_string(*result.exit_code) : "none") + ": " +
                            result.output + "\n";
            if (!c.refusal.empty() && result.output.find(c.refusal) == std::string::npos)
                problems += "output: " + result.output + "\n";
            // The root-owned copy has to be removed after an installation and after a refusal
            // alike.
            if (auto left = names_in("/var/cache"); !left.empty()) problems += "left in /var/cache: " + left[0] + "\n";
            return problems;
        });
        // Where the mounts cannot be set up, the whole test is skipped and not only this row.
        if (outcome.skipped) GTEST_SKIP() << outcome.problems;
        EXPECT_EQ(outcome.problems, "");
        if (c.refusal.empty()) {
            std::string args = read_file(apt.string() + ".args");
            // The path lies below /var/cache, so apt-get was given root's own copy and not the
            // file that the user can still change.
            EXPECT_EQ(args.rfind("install\n-y\n--no-remove\n/var/cache/velmora-update.", 0), 0u) << args;
            EXPECT_TRUE(args.ends_with("/velmora-update.deb\n")) << args;
            // Exactly the proven bytes, in a folder only root can write.
            EXPECT_TRUE(read_file(apt.string() + ".package") == proven);
            // The first line is the folder and the second the package, in the order in which stat
            // was given them.
            EXPECT_EQ(read_file(apt.string() + ".owners"), "root 755\nroot 644\n");
        } else {
            // The recorder writes .args before anything else, so its absence shows that it never
            // ran.
            EXPECT_FALSE(fs::exists(apt.string() + ".args")) << "apt-get was started";
        }
    }
    // One row hides a touch command in a checksum of the right length, 15 characters plus 49. This
    // file would exist if the shell had ever expanded it.
    EXPECT_FALSE(fs::exists("/pwned"));
}

}  // namespace
}  // namespace velmora::testing
