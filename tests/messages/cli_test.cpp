// velmora-messages as a user runs it: its exit codes and messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/messages/sample_backup.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

// Runs the built program through a shell, as a user would, and checks both its exit code and its
// text. run() feeds standard input and gathers the result in a CliRun, which the tests compare
// with what they expect for backups written to a temporary folder. The code stays -1 unless the
// shell itself exits normally, and no test expects that value.
struct CliRun {
    int code = -1;
    std::string output;  // standard output and error together
};

// Neither argument is escaped: args reaches the shell as it stands, so a space splits it, and
// stdin_text sits inside single quotes, so it must hold none. Without stdin_text the program sees
// an input that ends at once.
CliRun run(const std::string& args, const std::string& stdin_text = "") {
    std::string cmd = "printf '%s' '" + stdin_text + "' | '" VELMORA_BIN_DIR "/velmora-messages' " + args + " 2>&1";
    CliRun r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int status = pclose(p);
    // The status is the shell's, which passes on that of the last command in the pipe: the
    // program, not printf.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(MessagesCli, ExportsAnEncryptedBackupWithThePasswordOnStandardInput) {
    TempDir dir;
    write_sample_backup(dir / "bk", SAMPLE_PASSWORD);
    CliRun r = run((dir / "bk").string() + " " + (dir / "out").string() + " --layout by_type",
                std::string(SAMPLE_PASSWORD) + "\n");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("[ 91%] Opening backup (decrypting)..."), std::string::npos) << r.output;
    // A message that belongs to two conversations counts once in each.
    EXPECT_NE(r.output.find("Exported 13 messages in 4 conversations, 9 attachment files."), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / "Message Media" / "Photos" / "IMG_0001.jpg"));
    EXPECT_EQ(r.output.find(SAMPLE_PASSWORD), std::string::npos);
}

// Code 1 means the export failed, 2 that the command line was wrong.
TEST(MessagesCli, FailsClearly) {
    TempDir dir;
    write_sample_backup(dir / "bk", SAMPLE_PASSWORD);
    write_file(dir / "wrong.txt", "not it\n");
    write_file(dir / "right.txt", std::string(SAMPLE_PASSWORD) + "\n");
    // A regular file where a parent folder is needed, so a-file/sub cannot be created.
    write_file(dir / "a-file", "x");
    std::filesystem::create_directories(dir / "empty");
    // An export folder whose "conversations" is a link to a folder elsewhere.
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directories(dir / "linked");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked" / "conversations");
    const std::string bk = (dir / "bk").string(), out = (dir / "out").string();
    struct Case {
        std::string args;
        int code;
        std::string says;
    } cases[] = {
        {(dir / "empty").string() + " " + out, 1, "not a device backup"},
        {bk + " " + out + " --password-file " + (dir / "wrong.txt").string(), 1, "wrong password"},
        {bk + " " + out, 1, "its password is needed"},  // empty standard input
        {bk + " " + (dir / "a-file" / "sub").string() + " --password-file " + (dir / "right.txt").string(), 1,
         "cannot create the export folder"},
        {bk + " " + (dir / "linked").string() + " --password-file " + (dir / "right.txt").string(), 1,
         "cannot write the export"},
        {bk + " " + out + " --password=secret", 2, "never taken on the command line"},
        {bk + " " + out + " --layout sideways", 2, "--layout takes"},
        {bk, 2, "expected BACKUP_FOLDER and EXPORT_FOLDER"},
        {"--help", 0, "Usage: velmora-messages"},
    };
    for (const auto& c : cases) {
        CliRun r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    // Failing is not enough: nothing may have been written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace velmora::testing
