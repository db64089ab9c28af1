#pragma once
// A fresh state record over a private data folder, with a controllable clock for
// the speed tracker and no log file open yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"
#include "velmora/common.h"
#include "velmora/webapp/progress_sink.h"
#include "velmora/webapp/state.h"

namespace velmora::testing {

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root / "home");
        setenv("LOCALAPPDATA", (root / "base").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        unsetenv("DUNMARROW_DEMO");
        rebuild();
    }
    void TearDown() override {
        webapp::set_clock_for_tests(nullptr);
        webapp::reset_progress_for_tests();
    }

    // Paths and STATE built again from what is on disk now.
    static void rebuild() {
        common::resolve_paths();
        webapp::reset_progress_for_tests();
        webapp::init_state();
    }

    static Json state(const std::string& key) {
        std::lock_guard lock(webapp::state_lock());
        return webapp::app_state()[key];
    }

    // The speed tracker's clock, in seconds.
    void use_clock(double* now) {
        webapp::set_clock_for_tests([now] { return *now; });
    }

    TempDir root{"velmora-state"};
};

}  // namespace velmora::testing
