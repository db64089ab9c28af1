// The stock libimobiledevice tools against the simulated iPhone: what a real
// client sees must match a real phone closely enough for them to work.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/sim/sim_support.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

// Already written with its dash, 8 characters then 16, so tests can compare it with tool output
// unchanged. The serial test at the end covers the form without a dash.
constexpr const char* kPaired = "00008110-001A2B3C4D5E6F70";

// Each test gets a fresh simulator and folder, so a trust change or unplug in one test cannot leak
// into the next.
class StockTools : public ::testing::Test {
protected:
    StockTools() {
        write_file(dir_ / "dcim/100APPLE/IMG_0001.JPG", "photo");
        auto paired = PhoneSim::device(kPaired, dir_ / "dcim", "Ada's iPhone");
        paired["will_encrypt"] = true;
        // The braces build a one-element JSON array rather than a copy of the object, which is why
        // push_back can append the other phones below.
        nlohmann::json devices = {paired};
        // These three phones differ only in udid and trust state. They get no name here, so they
        // answer with the simulator's default, which a later test sees as "Test iPhone".
        for (auto [udid, trust] : {std::pair{"PROMPT-1", "prompt"}, {"PASSCODE-1", "passcode"}, {"DENIED-1", "denied"}}) {
            auto d = PhoneSim::device(udid, dir_ / "dcim");
            d["trust"] = trust;
            devices.push_back(d);
        }
        sim_ = std::make_unique<PhoneSim>(nlohmann::json{{"devices", devices}});
    }

    // Declared before sim_ so that it is destroyed after it: the simulated phones point at dcim
    // inside this folder.
    TempDir dir_;
    std::unique_ptr<PhoneSim> sim_;
};

TEST_F(StockTools, IdeviceIdListsEveryDevice) {
    auto run = run_tool("idevice_id -l");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // Compares the whole output, so it also pins the order: phones are listed in the order the
    // fixture added them.
    EXPECT_EQ(run.output, std::string(kPaired) + "\nPROMPT-1\nPASSCODE-1\nDENIED-1\n");
}

TEST_F(StockTools, IdeviceinfoReadsNameAndBackupDomain) {
    auto name = run_tool(std::string("ideviceinfo -u ") + kPaired + " -k DeviceName");
    EXPECT_EQ(name.exit_code, 0) << name.output;
    EXPECT_EQ(name.output, "Ada's iPhone\n");

    // The value comes from will_encrypt, set on this phone alone in the fixture; -q selects the
    // domain it is read from.
    auto encrypt = run_tool(std::string("ideviceinfo -u ") + kPaired + " -q com.apple.mobile.backup -k WillEncrypt");
    EXPECT_EQ(encrypt.exit_code, 0) << encrypt.output;
    EXPECT_EQ(encrypt.output, "true\n");
}

// Puts each untrusted phone through two tools, because they word the same refusal differently.
// Only ideviceinfo's exit code is checked; for idevicepair the message alone decides.
TEST_F(StockTools, UntrustedPhonesGiveTheThreePairingErrors) {
    struct Case {
        const char* udid;
        const char* pair_says;
        const char* info_says;
    } cases[] = {
        {"PROMPT-1", "Please accept the trust dialog", "Pairing dialog response pending (-19)"},
        {"PASSCODE-1", "because a passcode is set", "Password protected (-17)"},
        {"DENIED-1", "said that the user denied the trust dialog", "User denied pairing (-18)"},
    };
    for (const auto& c : cases) {
        auto pair = run_tool(std::string("idevicepair -u ") + c.udid + " pair");
        EXPECT_NE(pair.output.find(c.pair_says), std::string::npos) << c.udid << ": " << pair.output;
        auto info = run_tool(std::string("ideviceinfo -u ") + c.udid + " -k DeviceName");
        EXPECT_NE(info.exit_code, 0);
        EXPECT_NE(info.output.find(c.info_says), std::string::npos) << c.udid << ": " << info.output;
    }
}

TEST_F(StockTools, TrustingLaterLetsTheHostPairAndConnect) {
    // Must fail before the trust change, otherwise the successes below would prove nothing about
    // it.
    EXPECT_NE(run_tool("ideviceinfo -u PROMPT-1 -k DeviceName").exit_code, 0);
    sim_->command("trust PROMPT-1 paired");
    // The first connection pairs and saves its record; the second uses that record.
    for (int i = 0; i < 2; ++i) {
        auto info = run_tool("ideviceinfo -u PROMPT-1 -k DeviceName");
        EXPECT_EQ(info.exit_code, 0) << info.output;
        EXPECT_EQ(info.output, "Test iPhone\n");
    }
    auto validate = run_tool("idevicepair -u PROMPT-1 validate");
    EXPECT_NE(validate.output.find("SUCCESS"), std::string::npos) << validate.output;
}

TEST_F(StockTools, UnplugAndPlugChangeTheListing) {
    EXPECT_NE(run_tool("idevice_id -l").output.find(kPaired), std::string::npos);
    // A successful control command is answered with "ok " and the command repeated.
    EXPECT_EQ(sim_->command(std::string("unplug ") + kPaired), std::string("ok unplug ") + kPaired);
    EXPECT_EQ(run_tool("idevice_id -l").output.find(kPaired), std::string::npos);
    auto gone = run_tool(std::string("ideviceinfo -u ") + kPaired + " -k DeviceName");
    EXPECT_NE(gone.exit_code, 0);
    sim_->command(std::string("plug ") + kPaired);
    EXPECT_NE(run_tool("idevice_id -l").output.find(kPaired), std::string::npos);
    // Replugging must bring back a phone that still connects and keeps its name, not just a line
    // in the listing.
    EXPECT_EQ(run_tool(std::string("ideviceinfo -u ") + kPaired + " -k DeviceName").output, "Ada's iPhone\n");
}

// Covers an unknown phone, an unknown trust value and an unknown verb. A refusal reaches the test
// as an exception.
TEST_F(StockTools, BadControlCommandsAreRefused) {
    EXPECT_THROW(sim_->command("unplug NO-SUCH-PHONE"), std::runtime_error);
    EXPECT_THROW(sim_->command("trust PROMPT-1 maybe"), std::runtime_error);
    EXPECT_THROW(sim_->command("explode PROMPT-1"), std::runtime_error);
    EXPECT_EQ(sim_->command("lock PROMPT-1"), "ok lock PROMPT-1");  // still answering
}

// Runs its own one-phone simulator instead of the fixture, so the listing can be compared exactly,
// down to empty after the unplug.
TEST(StockToolsSerial, TwentyFourCharacterUdidsTakeTheDashLibusbmuxdAdds) {
    TempDir dir;
    std::filesystem::create_directories(dir / "dcim");
    PhoneSim sim(nlohmann::json{{"devices", {PhoneSim::device("00008110001A2B3C4D5E6F71", dir / "dcim", "Dash")}}});
    EXPECT_EQ(run_tool("idevice_id -l").output, "00008110-001A2B3C4D5E6F71\n");
    EXPECT_EQ(run_tool("ideviceinfo -u 00008110-001A2B3C4D5E6F71 -k DeviceName").output, "Dash\n");
    // Control commands take the udid as configured, without the dash, while the tools above need
    // the dashed form.
    sim.command("unplug 00008110001A2B3C4D5E6F71");
    EXPECT_EQ(run_tool("idevice_id -l").output, "");
}

}  // namespace
}  // namespace velmora::testing
