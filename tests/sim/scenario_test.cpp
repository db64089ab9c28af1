// Starting the simulator: its options and the errors a bad scenario gives.
#include <gtest/gtest.h>

#include "tests/sim/sim_support.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

// Runs the built simulator as a child process and judges it from outside by exit code and printed
// text. Scenario faults must end with 1 and command line faults with 2, each with a message that
// tells the user what to correct. The last test goes the other way: it starts the sample scenario
// and reads its photo folders through the stock tool and an AFC session.
const std::string kSim = std::string(VELMORA_BIN_DIR) + "/velmora-phone-sim";

TEST(Scenario, BadScenariosAreClearErrors) {
    TempDir dir;
    std::filesystem::create_directories(dir / "dcim");
    // Left without braces so that a case can append one faulty key to an otherwise valid device,
    // or use it twice for the duplicate. The folder it names is the one created above, beside the
    // scenario files.
    const std::string ok = R"("udid": "ABC-1", "name": "N", "dcim": "dcim")";
    struct Case {
        const char* label;
        std::string content;  // absent file when empty
        std::string message;
    } cases[] = {
        {"unreadable", "", "cannot read scenario file"},
        {"bad json", "{\"devices\": [", "is not valid JSON"},
        {"unknown top key", R"({"devices": [], "phones": []})", "unknown key \"phones\""},
        {"no list", R"({"devices": {}})", "\"devices\" must be a list"},
        {"unknown key", "{\"devices\": [{" + ok + R"(, "colour": "red"}]})", "device 1 (ABC-1): unknown key \"colour\""},
        {"wrong type", "{\"devices\": [{" + ok + R"(, "will_encrypt": "yes"}]})", "\"will_encrypt\" must be true or false"},
        {"bad count", "{\"devices\": [{" + ok + R"(, "disappear_after_bytes": -5}]})", "\"disappear_after_bytes\" must be a whole number"},
        {"bad choice", "{\"devices\": [{" + ok + R"(, "trust": "maybe"}]})", "\"trust\" must be one of"},
        {"missing udid", R"({"devices": [{"name": "N", "dcim": "dcim"}]})", "device 1: \"udid\" is missing"},
        {"missing dcim folder", R"({"devices": [{"udid": "X-2", "name": "N", "dcim": "nowhere"}]})", "device 1 (X-2): \"dcim\" names no folder"},
        {"duplicate udid", "{\"devices\": [{" + ok + "}, {" + ok + "}]}", "device 2 (ABC-1): \"udid\" is used by an earlier device"},
        {"missing backup folder", "{\"devices\": [{" + ok + R"(, "backup_files": "nowhere"}]})", "\"backup_files\" names no folder"},
        {"no rounds", "{\"devices\": [{" + ok + R"(, "backup_password_rounds": 0}]})", "\"backup_password_rounds\" must be from 1"},
        {"no connections", "{\"devices\": [{" + ok + R"(, "afc_max_connections": 0}]})", "\"afc_max_connections\" must be 1 or more"},
        {"refusal without text", "{\"devices\": [{" + ok + R"(, "backup_refusal": {"code": 5}}]})", "\"backup_refusal\" must be {"},
        {"escaping fault path", "{\"devices\": [{" + ok + R"(, "fail_read": ["/DCIM/../x"]}]})", "\"fail_read\" holds a path with \"..\""},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A new name per case, from scenario1.json on, so the case with no content cannot pick up
        // a file written by another.
        auto file = dir / ("scenario" + std::to_string(++i) + ".json");
        if (!c.content.empty()) write_file(file, c.content);
        // The child would otherwise inherit the test's own stdin; with /dev/null, a read there
        // ends at once.
        auto run = run_tool(kSim + " --scenario " + file.string() + " --port 0 </dev/null");
        EXPECT_EQ(run.exit_code, 1) << c.label << ": " << run.output;
        // A substring match, since the output may hold more than the message, such as the file's
        // path.
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.label << ": " << run.output;
    }
}

TEST(Scenario, HelpAndBadArguments) {
    auto help = run_tool(kSim + " --help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("Usage: velmora-phone-sim --scenario FILE [--port N]"), std::string::npos);
    // Each entry starts with its own space because it is glued straight onto the program path.
    // 70000 is above 65535, the highest TCP port; x.json is not created here, yet the expected
    // code is 2, not the 1 of an unreadable scenario.
    for (const char* args : {"", " --port 0", " --scenario x.json --port 70000", " --bogus"}) {
        auto run = run_tool(kSim + args + " </dev/null");
        EXPECT_EQ(run.exit_code, 2) << args << ": " << run.output;
        EXPECT_NE(run.output.find("Usage:"), std::string::npos) << args;
    }
}

TEST(Scenario, TheSampleScenarioServesItsPhotos) {
    // Declared before the Afc session, so it is destroyed after it and the phone outlives its
    // client.
    PhoneSim sim(std::filesystem::path(VELMORA_SOURCE_DIR) / "tools/phone-sim/sample/scenario.json");
    auto list = run_tool("idevice_id -l");
    ASSERT_EQ(list.exit_code, 0) << list.output;
    ASSERT_FALSE(list.output.empty());
    // The tool prints one device per line, so this takes the first; without a newline, npos keeps
    // the whole text.
    std::string udid = list.output.substr(0, list.output.find('\n'));
    Afc afc(udid.c_str());
    std::vector<std::string> names;
    ASSERT_EQ(afc.list("/DCIM", names), AFC_E_SUCCESS);
    // The comparison is exact, order and dot entries included, because list() filters nothing.
    // Adding a folder to the sample's DCIM means changing this list.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "100APPLE", "101APPLE"}));
}

}  // namespace
}  // namespace velmora::testing
