#pragma once
// A fresh application for one test: its own data folder and home, STATE built
// again, the real device services (pointed at a simulated iPhone when a test starts
// one), and helpers to wait for what background threads publish.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"
#include "velmora/common.h"
#include "velmora/manifest.h"
#include "velmora/webapp/api.h"
#include "velmora/webapp/check_runner.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/services.h"
#include "velmora/webapp/state.h"

namespace velmora::testing {

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LOCALAPPDATA", (root / "data").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        std::filesystem::create_directories(root / "home");
        common::resolve_paths();
        webapp::init_state();
        webapp::set_manifest_stores(nullptr);
        webapp::reset_progress_for_tests();
        webapp::set_device_services(nullptr);
        set_dest(root / "dest");
        app.emplace();
    }

    void TearDown() override {
        // No run or check thread may outlive the test's folders or write into the
        // next test's state: wait for the threads themselves to end.
        wait_until([] { return workers_in_flight() == 0; }, std::chrono::seconds(120));
    }

    void set_dest(const std::filesystem::path& dest) {
        std::lock_guard lock(webapp::state_lock());
        webapp::app_state()["dest"] = dest.string();
    }

    static Json state(const std::string& key) {
        std::lock_guard lock(webapp::state_lock());
        return webapp::app_state()[key];
    }

    static bool wait_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    // Runs the check runner to its end on this thread.
    static void run_checks() { webapp::run_checks_thread(); }

    static bool idle() {
        std::lock_guard lock(webapp::state_lock());
        return !webapp::app_state()["running"].get<bool>();
    }

    // Everything polled from now on: log lines and toasts accumulate here.
    struct Seen {
        std::vector<std::pair<std::string, std::string>> toasts;  // type, msg
        std::vector<std::pair<std::string, std::string>> log;     // icon, text
        std::int64_t seq = 0;
        void take(const Json& snapshot) {
            for (const auto& t : snapshot["toasts_new"]) toasts.emplace_back(t["type"], t["msg"]);
            for (const auto& l : snapshot["log_new"]) {
                log.emplace_back(l["icon"], l["text"]);
                seq = l["seq"].get<std::int64_t>();
            }
        }
        bool has_toast(const std::string& type, const std::string& msg) const {
            return std::find(toasts.begin(), toasts.end(), std::make_pair(type, msg)) != toasts.end();
        }
        bool has_log(const std::string& icon, const std::string& text) const {
            return std::find(log.begin(), log.end(), std::make_pair(icon, text)) != log.end();
        }
    };

    Seen& poll() {
        seen.take(api().poll(seen.seq));
        return seen;
    }

    webapp::Api& api() { return *app; }

    TempDir root{"velmora-app"};
    std::optional<webapp::Api> app;
    Seen seen;
};

}  // namespace velmora::testing
