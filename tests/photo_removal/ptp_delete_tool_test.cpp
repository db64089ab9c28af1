// velmora-ptp-delete against libgphoto2's folder-backed camera: a tmpfs holding a
// DCIM tree, mounted in the test's own mount namespace under a source name that
// libgphoto2 shows as the camera's port name ("Media 'Test iPhone'"). libgphoto2
// finds it as a mass-storage camera and deletes through its directory driver.
// That driver lists only file types it knows (JPG, MOV, PNG, ...), so the phone
// here holds those.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

struct ToolRun {
    Lines output;          // the helper's protocol lines
    Lines left;            // files left on the phone, "ALBUM/NAME", sorted; then a second one's, "other/ALBUM/NAME"
    int exit_status = -1;
    bool mounted = false;
};

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Case {
    std::string name;
    std::string source;  // the phone's mount source, shown as its port name
    Lines files;         // paths below DCIM
    std::string names;   // the names file
    Lines output;
    Lines left;
    int exit_status;
    std::string udid = {};         // VELMORA_DELETE_UDID, unset when empty
    std::string other_phone = {};  // the source of a second phone holding the same files
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Mounts the case's phones, runs the helper over its names, and lists what is left.
ToolRun run_tool(const Case& c) {
    TempDir work("velmora-ptp-tool");
    write_file(work / "names.txt", c.names);
    std::string script = "set -e; ";
    auto mount_phone = [&](const std::string& source, const fs::path& mnt) {
        fs::create_directories(mnt);
        script += "mount -t tmpfs " + quoted(source) + " " + quoted(mnt.string()) + "; ";
        for (const auto& f : c.files) {
            fs::path p = mnt / "DCIM" / f;
            script += "mkdir -p " + quoted(p.parent_path().string()) + "; echo " + quoted(f) + " > " +
                      quoted(p.string()) + "; ";
        }
    };
    auto list_left = [&](const fs::path& mnt, const std::string& prefix) {
        script += "(cd " + quoted((mnt / "DCIM").string()) + " && find . -type f | sed 's|^./|LEFT " + prefix +
                  "|' | sort); ";
    };
    mount_phone(c.source, work / "phone");
    if (!c.other_phone.empty()) mount_phone(c.other_phone, work / "other");
    script += "echo MOUNTED; set +e; ";
    script += c.udid.empty() ? "unset VELMORA_DELETE_UDID; " : "export VELMORA_DELETE_UDID=" + quoted(c.udid) + "; ";
    script += quoted(std::string(VELMORA_BIN_DIR) + "/velmora-ptp-delete") + " --settle-ms 0 " +
              quoted((work / "names.txt").string()) + "; echo EXIT $?; ";
    list_left(work / "phone", "");
    if (!c.other_phone.empty()) list_left(work / "other", "other/");
    platform::ChildProcess child({"unshare", "-m", "--propagation", "private", "sh", "-c", script});
    ToolRun run;
    std::string line;
    while (child.read_line(line)) {
        if (line == "MOUNTED") run.mounted = true;
        else if (line.rfind("EXIT ", 0) == 0) run.exit_status = std::stoi(line.substr(5));
        else if (line.rfind("LEFT ", 0) == 0) run.left.push_back(line.substr(5));
        else if (run.mounted && run.exit_status < 0) run.output.push_back(line);
    }
    child.wait_for(std::chrono::seconds(30));
    return run;
}

class PtpDeleteTool : public ::testing::TestWithParam<Case> {};

TEST_P(PtpDeleteTool, DeletesWhatIsWantedAndReportsInTheProtocol) {
    const Case& c = GetParam();
    ToolRun run = run_tool(c);
    if (!run.mounted) GTEST_SKIP() << "no private mount namespace here (unshare -m and a tmpfs need CAP_SYS_ADMIN)";
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.left, c.left);
    EXPECT_EQ(run.exit_status, c.exit_status);
}

const std::vector<Case> CASES = {
    {"LivePhotoGoesWholeAndAStemInTwoAlbumsComesBackStill",
     "Test iPhone",
     {"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0001.MOV", "100APPLE/IMG_0002.JPG", "101APPLE/IMG_0002.JPG",
      "101APPLE/IMG_0004.PNG", "101APPLE/IMG_0005.JPG"},
     "img_0001\r\nimg_0002\r\nIMG_0009\r\n\r\nimg_0004",
     {"TARGETS 4", "SCAN 101APPLE 1/2", "SENT IMG_0002.JPG", "SENT IMG_0004.PNG", "SCAN 100APPLE 2/2",
      "SENT IMG_0001.JPG", "STILL img_0002", "GONE img_0004", "GONE img_0001", "NOTFOUND img_0009", "DONE"},
     {"100APPLE/IMG_0002.JPG", "101APPLE/IMG_0005.JPG"},
     0},
    {"SearchEndsOnceEveryStemIsFound",
     "Apple iPhone",
     {"100APPLE/IMG_0001.JPG", "101APPLE/IMG_0007.JPG"},
     "img_0007",
     {"TARGETS 1", "SCAN 101APPLE 1/2", "SENT IMG_0007.JPG", "GONE img_0007", "DONE"},
     {"100APPLE/IMG_0001.JPG"},
     0},
    {"NoPhoneAmongTheCameras",
     "Camera Card",
     {"100APPLE/IMG_0001.JPG"},
     "img_0001",
     {"TARGETS 1", "ERROR no-device"},
     {"100APPLE/IMG_0001.JPG"},
     1},
    {"PhoneOfAnotherUdid",
     "Test iPhone",
     {"100APPLE/IMG_0001.JPG"},
     "img_0001",
     {"TARGETS 1", "ERROR no-device"},
     {"100APPLE/IMG_0001.JPG"},
     1,
     "00008110-000A1B2C3D4E5F60"},
    {"TwoPhonesAndNoUdid",
     "Test iPhone",
     {"100APPLE/IMG_0001.JPG"},
     "img_0001",
     {"TARGETS 1", "ERROR several-devices"},
     {"100APPLE/IMG_0001.JPG", "other/100APPLE/IMG_0001.JPG"},
     1,
     "",
     "Second iPhone"},
    // A name is the photo of exactly that name: a blank or tab more or less is another photo.
    {"LeadingBlankIsPartOfTheName",
     "Test iPhone",
     {"100APPLE/IMG_0002.JPG", "100APPLE/ IMG_0003.JPG"},
     " img_0002\r\n img_0003",
     {"TARGETS 2", "SCAN 100APPLE 1/1", "SENT  IMG_0003.JPG", "GONE  img_0003", "NOTFOUND  img_0002", "DONE"},
     {"100APPLE/IMG_0002.JPG"},
     0},
    {"TrailingBlankIsPartOfTheName",
     "Test iPhone",
     {"100APPLE/IMG_0002.JPG", "100APPLE/IMG_0003 .JPG"},
     "img_0002 \r\nimg_0003 \r\n",
     {"TARGETS 2", "SCAN 100APPLE 1/1", "SENT IMG_0003 .JPG", "GONE img_0003 ", "NOTFOUND img_0002 ", "DONE"},
     {"100APPLE/IMG_0002.JPG"},
     0},
    {"TabIsPartOfTheName",
     "Test iPhone",
     {"100APPLE/IMG_0002.JPG", "100APPLE/IMG\t0003.JPG"},
     "img_0002\t\r\nimg\t0003",
     {"TARGETS 2", "SCAN 100APPLE 1/1", "SENT IMG\t0003.JPG", "GONE img\t0003", "NOTFOUND img_0002\t", "DONE"},
     {"100APPLE/IMG_0002.JPG"},
     0},
};

INSTANTIATE_TEST_SUITE_P(Gphoto, PtpDeleteTool, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::testing
