#pragma once
// The stand-in icloudpd tool (tests/fake-icloudpd) for one test: put first on the
// search path, given an account file, a photo library with one file per item (the
// higher the number the newer), and a look at every process's command line.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace velmora::testing {

inline constexpr const char* TEST_EMAIL = "Alice.Smith@example.com";
inline constexpr const char* TEST_PASSWORD = "Correct-Horse-Battery-9174";
inline constexpr const char* TEST_CODE = "314159";

class FakeIcloudpd {
public:
    explicit FakeIcloudpd(const std::filesystem::path& root) : root_(root) {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        setenv("PATH", (std::string(FAKE_ICLOUDPD_DIR) + ":" + saved_path_).c_str(), 1);
        account = {{"email", TEST_EMAIL},
                   {"password", TEST_PASSWORD},
                   {"library", (root_ / "library").string()},
                   {"deleted", (root_ / "recently-deleted").string()},
                   {"args_log", (root_ / "args.jsonl").string()}};
        std::filesystem::create_directories(root_ / "library");
        save();
    }
    ~FakeIcloudpd() {
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("FAKE_ICLOUDPD_ACCOUNT");
    }

    // Writes the account file; call again after changing `account`.
    void save() {
        write_file(root_ / "account.json", account.dump());
        setenv("FAKE_ICLOUDPD_ACCOUNT", (root_ / "account.json").c_str(), 1);
    }

    // Photos IMG_0001.JPG .. IMG_{count}.JPG, each a minute newer than the one before.
    void make_library(int count, std::size_t size = 3000) {
        auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30);
        for (int i = 1; i <= count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
            auto file = root_ / "library" / name;
            write_file(file, std::string(size, static_cast<char>('a' + i % 26)));
            std::filesystem::last_write_time(file, base + std::chrono::minutes(i));
        }
    }

    std::filesystem::path library() const { return root_ / "library"; }
    std::filesystem::path recently_deleted() const { return root_ / "recently-deleted"; }

    // The argument lists the tool was started with, in order.
    std::vector<std::vector<std::string>> starts() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(root_ / "args.jsonl");
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        return out;
    }

    // Takes the tool off the search path: only an empty folder is searched.
    void remove_from_path() {
        std::filesystem::create_directories(root_ / "empty-bin");
        setenv("PATH", (root_ / "empty-bin").c_str(), 1);
    }

    nlohmann::json account;

private:
    std::filesystem::path root_;
    std::string saved_path_;
};

// True when some process's command line holds `secret`.
inline bool visible_in_process_list(const std::string& secret) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        if (!in) continue;
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.find(secret) != std::string::npos) return true;
    }
    return false;
}

// Processes whose command line holds `text` (for example a test's own folder).
inline int processes_mentioning(const std::string& text) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        if (!in) continue;
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.find(text) != std::string::npos) ++count;
    }
    return count;
}

// Kills (SIGKILL, by id) the processes whose command line holds `text`: what a test
// started and could not end otherwise.
inline void kill_processes_mentioning(const std::string& text) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        if (!in) continue;
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.find(text) == std::string::npos) continue;
        try {
            ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
        } catch (const std::exception&) {
        }
    }
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace velmora::testing
