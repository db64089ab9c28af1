// A photo run with "Free up the iPhone" on, through Api against the simulated
// iPhone, with a fake photo library as the deletion channel: the backed-up items
// leave the phone, the run says how many, and the log shows the deletion's steps.
#include <algorithm>

#include "tests/webapp/app_fixture.h"
#include "velmora/photo_removal/photo_removal.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
const std::string UDID = "00008110-000F1";

class FreeUp : public AppTest {
protected:
    ~FreeUp() override { ::unsetenv(photo_removal::CHANNEL_ENV); }

    // Deletes every file of each wanted stem from the simulated phone's folder.
    void install_library() {
        fs::path script = root / "channel.sh";
        write_file(script, "#!/bin/sh\n"
                           "dcim='" + (root / "dcim").string() + "'\n"
                           "echo TARGETS\n"
                           "for stem in $(tr -d '\\r' < \"$1\"); do\n"
                           "  hit=\n"
                           "  for f in \"$dcim\"/*/*; do\n"
                           "    name=${f##*/}; s=$(printf '%s' \"${name%.*}\" | tr 'A-Z' 'a-z')\n"
                           "    if [ \"$s\" = \"$stem\" ]; then rm -f \"$f\"; hit=1; echo \"SENT $name\"; fi\n"
                           "  done\n"
                           "  if [ -n \"$hit\" ]; then echo \"GONE $stem\"; else echo \"NOTFOUND $stem\"; fi\n"
                           "done\n"
                           "echo DONE\n");
        fs::permissions(script, fs::perms::owner_all);
        ::setenv(photo_removal::CHANNEL_ENV, script.c_str(), 1);
    }

    // A deletion channel that only writes `lines` and ends with `status`.
    void install_channel(const std::string& lines, int status) {
        fs::path script = root / "channel.sh";
        write_file(script, "#!/bin/sh\nprintf '" + lines + "'\nexit " + std::to_string(status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
        ::setenv(photo_removal::CHANNEL_ENV, script.c_str(), 1);
    }

    std::optional<PhoneSim> sim;
};

TEST_F(FreeUp, BackedUpItemsLeaveThePhoneAndTheRunSaysHowMany) {
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0002.MOV"})
        write_file(root / "dcim" / "100APPLE" / name, std::string("content of ") + name);
    sim.emplace(nlohmann::json{{"devices", {PhoneSim::device(UDID, root / "dcim", "Anna's iPhone")}}});
    install_library();
    run_checks();
    ASSERT_TRUE(state("ready").get<bool>()) << state("checks").dump();
    ASSERT_TRUE(api().set_option("delete_after", true));

    ASSERT_TRUE(api().start_backup("photos", ""));
    ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(120)));

    auto& seen = poll();
    EXPECT_TRUE(seen.has_log("trash", "Copy verified. Removing 2 items from the iPhone's photo library..."));
    EXPECT_TRUE(seen.has_log("done", "Photos done: 3 copied, 0 already backed up, 0 failed. Deleted 2 from the iPhone."));
    auto deleted = std::find(seen.toasts.begin(), seen.toasts.end(),
                             std::make_pair(std::string("warning"), std::string("Deleted 2 backed-up items from the iPhone")));
    auto complete = std::find(seen.toasts.begin(), seen.toasts.end(),
                              std::make_pair(std::string("success"), std::string("Backup complete!")));
    EXPECT_NE(deleted, seen.toasts.end());
    EXPECT_NE(complete, seen.toasts.end());
    EXPECT_LT(deleted, complete) << "the deletion's toast comes before the run's ending";
    EXPECT_TRUE(fs::is_empty(root / "dcim" / "100APPLE"));
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0002.MOV"})
        EXPECT_EQ(read_file(root / "dest" / "Photos" / "Anna's iPhone" / name), std::string("content of ") + name);
}

// Nothing removed although freeing up the phone was asked for: a warning that says
// why and what to do, never "Backup complete!". The copies are whole, so the
// last-backup record moves on.
TEST_F(FreeUp, NothingRemovedIsAWarningThatSaysWhyAndWhatToDo) {
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.HEIC"})
        write_file(root / "dcim" / "100APPLE" / name, std::string("content of ") + name);
    sim.emplace(nlohmann::json{{"devices", {PhoneSim::device(UDID, root / "dcim", "Anna's iPhone")}}});
    run_checks();
    ASSERT_TRUE(state("ready").get<bool>()) << state("checks").dump();
    ASSERT_TRUE(api().set_option("delete_after", true));
    const std::string unreachable =
        "its photo library could not be reached. Unlock the iPhone, keep it plugged in, and try again.";
    struct Case {
        const char* lines;
        int status;
        std::string why;
    } cases[] = {
        {"TARGETS 2\\nERROR no-device\\n", 1, unreachable},
        {"TARGETS 2\\nERROR no-access\\n", 1,
         "the iPhone did not allow access to its photo library. Unlock it, tap Trust if it asks, and try again."},
        {"", 3, unreachable},  // ended without a word
        {"TARGETS 2\\nSTILL img_0001\\nSTILL img_0002\\nDONE\\n", 0,
         "the iPhone kept every item it was asked to remove. See the activity log, then try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        install_channel(c.lines, c.status);
        ASSERT_TRUE(api().start_backup("photos", ""));
        ASSERT_TRUE(wait_until([] { return idle(); }, std::chrono::seconds(120)));
        const std::string text = "Backup finished, but nothing was removed from the iPhone: " + c.why;
        auto& seen = poll();
        EXPECT_TRUE(seen.has_toast("warning", text));
        EXPECT_TRUE(seen.has_log("warn", text));
        EXPECT_FALSE(seen.has_toast("success", "Backup complete!"));
        EXPECT_EQ(state("outcome")["kind"], "incomplete");
        EXPECT_EQ(state("outcome")["text"], text);
        EXPECT_TRUE(state("last_backup").is_object());
        EXPECT_TRUE(fs::exists(root / "dcim" / "100APPLE" / "IMG_0001.JPG"));
        seen.toasts.clear();  // the next case's lines only
        seen.log.clear();
    }
}

}  // namespace
}  // namespace velmora::testing
