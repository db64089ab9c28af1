// The bridge methods that hand work to the desktop, save options and start checks,
// against real files, a real opener program on PATH and the simulated iPhone.
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "tests/webapp/app_fixture.h"
#include "velmora/format.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

class ApiTest : public AppTest {
protected:
    void TearDown() override {
        if (!saved_path_.empty()) setenv("PATH", saved_path_.c_str(), 1);
        AppTest::TearDown();
    }

    // An opener on PATH that notes its argument and ends with `status`.
    void use_opener(int status) {
        if (saved_path_.empty()) saved_path_ = std::getenv("PATH");
        fs::path bin = root / "bin";
        fs::create_directories(bin);
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root / "opened").string() +
                                         "'\nexit " + std::to_string(status) + "\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        setenv("PATH", bin.c_str(), 1);  // no file-manager bus either: selection falls back to the folder
    }

    void answer_folder_dialog(const fs::path& folder) {
        ASSERT_TRUE(wait_until([] { return !state("folder_dialog").is_null(); }, std::chrono::seconds(10)));
        ASSERT_TRUE(api().folder_dialog_answer(folder.string()));
        wait_until([] { return state("folder_dialog").is_null(); }, std::chrono::seconds(10));
    }

    std::string saved_path_;
};

TEST_F(ApiTest, RevealWaitsForTheOpenersVerdictAndSaysItOnce) {
    const std::string dest = (root / "dest").string();
    struct Case { int status; Json answer; } cases[] = {
        {0, Json{{"result", "opened"}}},
        {3, Json{{"result", "failed"},
                 {"message", "Could not open " + dest + ": no application could open it (xdg-open exit status 3)"}}},
        {4, Json{{"result", "failed"},
                 {"message", "Could not open " + dest + ": no application could open it (xdg-open exit status 4)"}}},
        {1, Json{{"result", "failed"}, {"message", "Could not open " + dest + ": xdg-open failed with exit status 1"}}},
    };
    for (const auto& c : cases) {
        use_opener(c.status);
        fs::remove(root / "opened");
        seen = Seen{};
        EXPECT_EQ(api().open_dest(), c.answer) << c.status;
        EXPECT_EQ(read_file(root / "opened"), dest + "\n");
        EXPECT_TRUE(poll().toasts.empty()) << "the answer is the only message: " << c.status;
    }
    // The full log, selected in its folder: no file manager to ask, so its folder opens.
    webapp::_log("info", "a line");
    use_opener(3);
    EXPECT_EQ(api().open_full_log()["message"], "Could not open " + webapp::log_file_path()->string() +
                                                     ": no application could open it (xdg-open exit status 3)");
}

TEST_F(ApiTest, NothingToOpenIsSaidAsSuchAndNothingIsMade) {
    use_opener(0);
    fs::create_directories(root / "dest");
    {
        std::lock_guard lock(webapp::state_lock());
        webapp::STATE()["dest"] = (root / "dest").string();
        webapp::STATE()["outcome"] = Json{{"kind", "success"}, {"folder", (root / "dest" / "gone").string()}};
    }
    EXPECT_EQ(api().open_messages(),
              (Json{{"result", "missing"}, {"message", "No messages export yet. Back up messages first."}}));
    EXPECT_EQ(api().open_run_folder(), (Json{{"result", "missing"}, {"message", "That folder is not there any more."}}));
    EXPECT_FALSE(fs::exists(root / "dest" / "gone"));
    EXPECT_FALSE(fs::exists(root / "opened"));
    // An existing run folder opens: a failure to open it is never called "not there".
    fs::create_directories(root / "dest" / "gone");
    EXPECT_EQ(api().open_run_folder(), (Json{{"result", "opened"}}));
    EXPECT_EQ(read_file(root / "opened"), (root / "dest" / "gone").string() + "\n");
}

TEST_F(ApiTest, InTheBrowserTheOpenButtonsNameSharedAddresses) {
    use_opener(0);
    fs::path dest = root / "My Backups";
    fs::path index = dest / "Messages" / "Ann's iPhone" / "index.html";
    write_file(index, "<!doctype html>");
    {
        std::lock_guard lock(webapp::state_lock());
        webapp::STATE()["dest"] = dest.string();
        webapp::STATE()["messages_index"] = index.string();
    }
    api().open_in_browser(true);
    EXPECT_EQ(api().open_messages(),
              (Json{{"result", "url"}, {"url", "/files/dest/Messages/Ann%27s%20iPhone/index.html"}}));
    EXPECT_EQ(api().open_dest(), (Json{{"result", "url"}, {"url", "/files/dest/"}}));
    // The log lives in the data folder, which the browser is never shown.
    webapp::_log("info", "a line");
    Json log = api().open_full_log();
    EXPECT_EQ(log["result"], "failed");
    EXPECT_EQ(log["message"], "Could not open " + webapp::log_file_path()->string() +
                                  " in the browser: only the backup destination and its folders are shown there.");
    EXPECT_FALSE(fs::exists(root / "opened")) << "nothing was handed to the desktop";
    api().open_in_browser(false);
}

TEST_F(ApiTest, QuickOptionChangesReachTheFileInTheirOrder) {
    // Each thread flips its own option; whatever the interleaving, the file must end
    // up holding what STATE holds.
    const char* keys[] = {"delete_after", "device_backup_in_dest", "icloud_engine", "photo_layout"};
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        for (const char* key : keys)
            threads.emplace_back([&, key] {
                for (int i = 0; i < 40; ++i) {
                    Json value = std::string(key) == "photo_layout" ? Json(i % 2 ? "date" : "iphone") : Json(i % 2 == 0);
                    api().set_option(key, value);
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(common::load_settings()["options"], state("options")) << "round " << round;
    }
}

// A small tmpfs of its own for a destination with little free space.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=3m") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// A window whose folder dialog picks the folder the test names, at once.
struct PickingWindow : platform::Window {
    void minimize() override {}
    bool close() override { return true; }
    std::optional<std::string> choose_folder(const std::string&) override { return pick.string(); }
    bool in_front() const override { return true; }
    void bring_to_front() override {}
    fs::path pick;
};

TEST_F(ApiTest, OneCheckRunAtATimeAndTheNewestDestinationWins) {
    SmallDisk small(root / "small");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(root / "dcim");
    fs::create_directories(root / "big");
    // A phone whose Trust prompt is still open: each check run waits a while for it,
    // so a second request always comes while the first run works.
    auto phone = PhoneSim::device("00008110-000A1", root / "dcim", "Anna's iPhone");
    phone["trust"] = "prompt";
    PhoneSim sim(nlohmann::json{{"devices", {phone}}});
    PickingWindow window;
    api().set_window(&window);
    // The small drive shows 0.0 GB free; the big one (this machine's disk) more.
    auto on_big = [](const Json& free) { return free.is_number() && free.get<double>() >= 0.5; };

    std::atomic<bool> watching{true};
    std::vector<std::pair<bool, Json>> samples;  // checks_running, dest_free_gb, as the page could see them
    std::thread watcher([&] {
        while (watching) {
            std::pair<bool, Json> sample;
            {
                std::lock_guard lock(webapp::state_lock());
                sample = {webapp::STATE()["checks_running"].get<bool>(), webapp::STATE()["dest_free_gb"]};
            }
            if (samples.empty() || samples.back() != sample) samples.push_back(sample);
        }
    });

    // The small drive; once its check run has read the destination, at once the big one.
    window.pick = root / "small";
    {
        std::lock_guard hold(webapp::state_lock());
        EXPECT_EQ(api().browse_dest(), (root / "small").string());
        webapp::STATE()["status"] = "";
    }
    ASSERT_TRUE(wait_until([] { return state("status") != ""; }));
    window.pick = root / "big";
    EXPECT_EQ(api().browse_dest(), (root / "big").string());
    EXPECT_FALSE(api().rerun_checks());  // busy
    ASSERT_TRUE(wait_until([] { return workers_in_flight() == 0; }));
    watching = false;
    watcher.join();
    api().set_window(nullptr);
    {
        // The watcher may not have run since the last write; the page's next poll would see this.
        std::lock_guard lock(webapp::state_lock());
        std::pair<bool, Json> last{webapp::STATE()["checks_running"].get<bool>(), webapp::STATE()["dest_free_gb"]};
        if (samples.back() != last) samples.push_back(last);
    }

    EXPECT_EQ(state("dest"), (root / "big").string());
    EXPECT_TRUE(on_big(state("dest_free_gb"))) << state("dest_free_gb");
    EXPECT_EQ(state("device")["name"], "iPhone (trust pending)");
    // checks_running stayed true until the newest destination's result was in: no
    // older run ended the flag early or published last.
    std::size_t first_busy = 0;
    while (first_busy < samples.size() && !samples[first_busy].first) ++first_busy;
    ASSERT_LT(first_busy, samples.size());
    for (std::size_t i = first_busy; i + 1 < samples.size(); ++i)
        EXPECT_TRUE(samples[i].first) << "checks_running went false at sample " << i << " of " << samples.size();
    EXPECT_FALSE(samples.back().first);
    EXPECT_TRUE(on_big(samples.back().second)) << samples.back().second;
}

}  // namespace
}  // namespace velmora::testing
