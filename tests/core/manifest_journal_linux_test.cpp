// The manifest's journal against a process killed outright (POSIX fork and SIGKILL).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <nlohmann/json.hpp>

#include "tests/core/manifest_journal_fixture.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::keys;
using velmora::testing::ManifestJournal;
using velmora::testing::path_of;
using velmora::testing::read_file;

// Killed at any moment (during an append, a fold, a record): every batch whose
// checkpoint had returned is there afterwards, in order, and the file is whole.
TEST_F(ManifestJournal, KilledAtAnyMomentKeepsEveryCheckpoint) {
    std::mt19937 rng(7);
    for (int round = 1; round <= 12; ++round) {
        SCOPED_TRACE(round);
        const std::string udid = "kill-" + std::to_string(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            for (int batch = 0;; ++batch) {
                for (int i = 0; i < 25; ++i)
                    store(udid).record(path_of(batch * 25 + i), i, "/x/" + std::string(200, 'd'));
                auto flush = batch % 2 ? manifest::Flush::background : manifest::Flush::now;
                bool ok = batch % 9 == 8 ? store(udid).save() : store(udid).checkpoint(nullptr, flush);
                if (!ok || ::write(fds[1], &batch, sizeof batch) != sizeof batch) ::_exit(1);
            }
        }
        ::close(fds[1]);
        const int kill_after = static_cast<int>(rng() % 40);
        int acked = -1;
        for (int b; acked < kill_after && ::read(fds[0], &b, sizeof b) == sizeof b;) acked = b;
        ::usleep(rng() % 3000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (int b; ::read(fds[0], &b, sizeof b) == sizeof b;) acked = b;
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";

        const auto& back = reload(udid);
        const int kept = static_cast<int>(back.size());
        EXPECT_GE(kept, (acked + 1) * 25);
        EXPECT_EQ(kept % 25, 0) << "a batch taken in part";
        std::vector<std::string> want;
        for (int i = 0; i < kept; ++i) want.push_back(path_of(i));
        EXPECT_EQ(keys(back), want);
        // Folded on loading: the file alone holds it all, for any reader.
        auto json = nlohmann::json::parse(read_file(manifest::manifest_path(udid)));
        EXPECT_EQ(json.at("items").size(), back.size());
        EXPECT_FALSE(fs::exists(manifest::journal_path(udid)));
    }
}
