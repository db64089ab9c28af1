// Full check runs against the simulated iPhone through the real device layer
// (libimobiledevice over the simulator's usbmux socket).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"
#include "velmora/format.h"
#include "velmora/syscheck/syscheck.h"

namespace velmora::syscheck {
namespace {

using nlohmann::json;

// The two differ in their last digit alone, so the comparisons below also catch a mix-up of
// phones.
constexpr const char* kFirst = "00008110-000A1B2C3D4E5F01";
constexpr const char* kSecond = "00008110-000A1B2C3D4E5F02";

// Holds the two folders a run needs, one for the phone's pictures and one as the backup
// destination. A test starts its own PhoneSim from phone() descriptions and keeps it alive while
// run() does the checks.
class SyscheckPhone : public ::testing::Test {
protected:
    json phone(const std::string& udid, const std::string& name, const std::string& trust = "paired",
               const std::string& connection = "USB") {
        // Starts from the simulator's own description and sets the two properties these tests
        // vary; the defaults give a trusted phone on a cable.
        json d = testing::PhoneSim::device(udid, dcim_.path(), name);
        d["trust"] = trust;
        d["connection"] = connection;
        return d;
    }
    SystemStatus run() { return run_all_checks(dest_.path().string()); }

    testing::TempDir dcim_{"velmora-dcim"};
    testing::TempDir dest_{"velmora-dest"};
};

// Lets a test compare the rows and their order in one step, so a missing, extra or moved row shows
// up by name.
std::vector<std::string> names(const SystemStatus& s) {
    std::vector<std::string> out;
    for (const auto& c : s.checks) out.push_back(c.name);
    return out;
}

// With the service answering but no phone, the trust row is left out altogether. That differs from
// a run without the service, which keeps four rows and marks the phone rows as skipped.
TEST_F(SyscheckPhone, ServiceWithoutPhoneGivesThreeRows) {
    testing::PhoneSim sim(json{{"devices", json::array()}});
    SystemStatus s = run();
    // ASSERT rather than EXPECT, because the lines below index the rows and would read past the
    // end of a shorter list.
    ASSERT_EQ(names(s), (std::vector<std::string>{"Apple iPhone driver & device service", "Free disk space",
                                                  "iPhone connected"}));
    EXPECT_TRUE(s.checks[0].ok);
    EXPECT_EQ(s.checks[0].detail,
              "Already installed and running on this PC (usbmuxd) - nothing to install.");
    EXPECT_EQ(s.checks[0].fix, "");
    // The disk row at index 1 is not judged here, as its result depends on the free space of the
    // machine running the test.
    EXPECT_FALSE(s.checks[2].ok);
    EXPECT_EQ(s.checks[2].detail, "No iPhone detected.");
    EXPECT_EQ(s.checks[2].fix, "Plug in your iPhone with its USB cable and unlock it.");
    EXPECT_TRUE(s.devices.empty());
    EXPECT_FALSE(s.device_info);
    EXPECT_FALSE(s.all_ok());
}

// The phone is detected in the four states alike, so the third row passes each time and the state
// shows in the fourth row alone.
TEST_F(SyscheckPhone, EachTrustStateGivesItsRow) {
    struct Case {
        const char* trust;
        bool ok;
        const char* detail;
        const char* fix;
    };
    const Case cases[] = {
        {"paired", true, "Trusted: Anna's iPhone (iOS 17.5)", ""},
        {"prompt", false, "Waiting for you to tap 'Trust' on the iPhone.",
         "Unlock your iPhone and tap 'Trust' on the popup, then re-run checks."},
        {"passcode", false, "The iPhone is locked.", "Unlock your iPhone with its passcode, then re-run checks."},
        {"denied", false, "'Don't Trust' was tapped on the iPhone.", "Reconnect the cable and tap 'Trust' this time."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trust);
        // A new simulator for each case, gone at the end of the loop body, so no pairing state
        // passes from one case to the next.
        testing::PhoneSim sim(json{{"devices", {phone(kFirst, "Anna's iPhone", c.trust)}}});
        SystemStatus s = run();
        ASSERT_EQ(s.checks.size(), 4u) << sim.log();
        EXPECT_TRUE(s.checks[2].ok);
        EXPECT_EQ(s.checks[2].detail, "1 iPhone detected over USB.");
        const CheckResult& trust = s.checks[3];
        EXPECT_EQ(trust.name, "iPhone trusts this PC");
        EXPECT_EQ(trust.ok, c.ok);
        EXPECT_EQ(trust.detail, c.detail);
        EXPECT_EQ(trust.fix, c.fix);
        ASSERT_EQ(s.devices.size(), 1u);
        EXPECT_EQ(s.devices[0].udid, kFirst);
        // The phone is listed whatever its trust state, but its name, version and model are
        // reported only once it is trusted.
        if (c.ok) {
            ASSERT_TRUE(s.device_info);
            // Comparing the JSON forms checks name, version, model and udid at once.
            EXPECT_EQ(Json(*s.device_info), Json(DeviceInfo{"Anna's iPhone", "17.5", "iPhone15,2", kFirst}));
        } else {
            EXPECT_FALSE(s.device_info);
        }
    }
}

// A failed check leaves nothing behind that stops the pairing once the user taps Trust.
TEST_F(SyscheckPhone, PairsOnReRunAfterTrustIsTapped) {
    testing::PhoneSim sim(json{{"devices", {phone(kFirst, "Anna's iPhone", "prompt")}}});
    // This failing check is the point of the test: it is the one that could leave a half-made
    // pairing behind for the second check to trip over.
    EXPECT_FALSE(check_trust(kFirst).ok);
    // Changes the state inside the running simulator, as a tap on the phone would; a new simulator
    // would hide anything left over from the first check.
    sim.command(std::string("trust ") + kFirst + " paired");
    TrustResult t = check_trust(kFirst);
    EXPECT_TRUE(t.ok) << t.detail;
    EXPECT_EQ(t.detail, "Trusted: Anna's iPhone (iOS 17.5)");
}

TEST_F(SyscheckPhone, WhichPhonesCountAndWhichIsAskedForTrust) {
    struct Case {
        const char* what;
        json devices;
        std::vector<std::string> kept;
        std::string trusted;  // the phone that answered the trust check
    };
    // The trust values show which phone was asked. In the first case Ben would answer "denied", so
    // a passing row means Anna, first in the list, was asked. In the last case Anna is on the
    // network and denied, so the row passes only if she is dropped in favour of Ben on USB.
    const Case cases[] = {
        {"two phones on USB", {phone(kFirst, "Anna"), phone(kSecond, "Ben", "denied")}, {kFirst, kSecond}, "Anna"},
        // Asked for its trust straight over the network, as libimobiledevice does.
        {"only a network phone", {phone(kFirst, "Anna", "paired", "Network")}, {kFirst}, "Anna"},
        {"USB preferred over network",
         {phone(kFirst, "Anna", "denied", "Network"), phone(kSecond, "Ben")},
         {kSecond},
         "Ben"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::PhoneSim sim(json{{"devices", c.devices}});
        SystemStatus s = run();
        ASSERT_EQ(s.checks.size(), 4u) << sim.log();
        EXPECT_TRUE(s.checks[2].ok);
        // The noun follows the number of phones kept, not the number attached: the last case
        // attaches two and expects "1 iPhone detected over USB."
        EXPECT_EQ(s.checks[2].detail, velmora::format::counted(static_cast<std::int64_t>(c.kept.size()), "iPhone", "iPhones") + " detected over USB.");
        std::vector<std::string> kept;
        for (const auto& d : s.devices) kept.push_back(d.udid);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(s.checks[3].name, "iPhone trusts this PC");
        EXPECT_TRUE(s.checks[3].ok) << s.checks[3].detail;
        EXPECT_EQ(s.checks[3].detail, "Trusted: " + c.trusted + " (iOS 17.5)");
        ASSERT_TRUE(s.device_info);
        // The details must belong to the first phone kept, the same one whose name stands in the
        // trust row.
        EXPECT_EQ(s.device_info->udid, c.kept.front());
    }
}

}  // namespace
}  // namespace velmora::syscheck
