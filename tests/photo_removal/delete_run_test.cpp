// The portable parts of velmora-ptp-delete: how the names file is read and which
// attached camera a run acts on. The tool itself runs against libgphoto2 in
// ptp_delete_tool_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/ptp-delete/delete_run.h"

namespace velmora::testing {
namespace {

using ptp_delete::CameraSeen;
using Lines = std::vector<std::string>;

// The raw text of a names file and the stems it must yield, in order.
struct NamesCase {
    std::string name;
    std::string text;
    Lines stems;
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class WantedStems : public ::testing::TestWithParam<NamesCase> {};

// Compares the whole list, so order, folding and dropped duplicates are checked together.
TEST_P(WantedStems, KeepEachNameAsWritten) {
    EXPECT_EQ(ptp_delete::wanted_stems(GetParam().text), GetParam().stems);
}

// Only lines with no characters at all are skipped; a lone tab or blank is a name. In
// "IMG_0001\r\r\n" the second CR belongs to the line end and the first stays in the stem, as does
// a final CR with no LF after it. " IMG_0001" differs from "IMG_0001" by its blank and so is not a
// duplicate.
const std::vector<NamesCase> NAMES_CASES = {
    {"CrlfBetweenLinesAndNoneAfterTheLast", "IMG_0001\r\nIMG_0002", {"img_0001", "img_0002"}},
    {"EmptyLinesAndAFinalLineEndAreSkipped", "\r\nIMG_0001\r\n\r\n\nIMG_0002\r\n", {"img_0001", "img_0002"}},
    {"LoneLineFeedEndsALine", "IMG_0001\nIMG_0002\n", {"img_0001", "img_0002"}},
    {"BlanksAndTabsStayInTheName", " IMG_0001\r\nIMG_0002 \r\nIMG\t0003\r\n\t\r\n ",
     {" img_0001", "img_0002 ", "img\t0003", "\t", " "}},
    {"OnlyTheCrOfACrlfIsALineEnd", "IMG_0001\r\r\nIMG\r0002\r\nIMG_0003\r",
     {"img_0001\r", "img\r0002", "img_0003\r"}},
    {"FoldedDuplicatesAfterTheFirstDropped", "IMG_0001\r\nimg_0001\r\n IMG_0001\r\nÉTÉ\r\nété",
     {"img_0001", " img_0001", "été"}},
    {"NoLines", "", {}},
};

INSTANTIATE_TEST_SUITE_P(DeleteRun, WantedStems, ::testing::ValuesIn(NAMES_CASES),
                         [](const auto& info) { return info.param.name; });

const char* const PHONE_UDID = "00008110-000A1B2C3D4E5F60";
// The same 24 digits as PHONE_UDID, without the dash after the eighth.
const CameraSeen THIS_PHONE{"Apple iPhone", "Universal Serial Bus", "00008110000A1B2C3D4E5F60"};
const CameraSeen OLD_PHONE{"Apple iPhone", "Universal Serial Bus", "0123456789abcdef0123456789abcdef01234567"};
const CameraSeen OTHER_PHONE{"Apple iPhone", "Universal Serial Bus", "00008030-001122334455667A"};
// Has no serial to compare and is the only entry with the last field set; the table uses it as the
// phone that would not open.
const CameraSeen LOCKED_PHONE{"Apple iPhone", "Universal Serial Bus", "", true};
const CameraSeen CARD{"Mass Storage Camera", "Media '/dev/sdb1'", ""};
// Not named like a phone: never the phone, whatever serial it reports.
const CameraSeen CAMERA_WITH_THE_SERIAL{"Canon EOS 80D", "Universal Serial Bus", "00008110000A1B2C3D4E5F60"};
// libgphoto2's folder-backed camera over a mount named like a phone; it has no serial.
const CameraSeen MOUNTED_PHONE{"Mass Storage Camera", "Media 'Test iPhone'", ""};

// One list of attached cameras, the udid asked for if there is one, and either the index to choose
// or the reason for refusing.
struct ChoiceCase {
    std::string name;
    std::vector<CameraSeen> cameras;
    std::optional<std::string> udid;
    // An index into cameras, so list order matters: 2 means the third entry.
    std::optional<std::size_t> chosen;  // or the reason below
    std::string unavailable;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChooseCamera : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseCamera, ActsOnlyOnTheRunsPhone) {
    const ChoiceCase& c = GetParam();
    std::optional<std::size_t> chosen;
    std::string unavailable;
    // A refusal arrives as an exception, which leaves chosen empty; a success leaves unavailable
    // empty. Checking both for each row catches a wrong index as well as a wrong reason.
    try {
        chosen = ptp_delete::choose_camera(c.cameras, c.udid);
    } catch (const ptp_delete::Unavailable& u) {
        unavailable = u.reason;
    }
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(unavailable, c.unavailable);
}

// With a udid, dashes and letter case are ignored and exactly one phone must match; the same
// serial twice is refused. A phone that would not open turns "no-device" into "no-access", since
// it could be the one wanted. Without a udid a single phone is taken whatever its serial, and two
// are refused. Cameras not named like a phone do not count in either case.
const std::vector<ChoiceCase> CHOICE_CASES = {
    {"SerialWithoutTheUdidsDash", {CARD, OTHER_PHONE, THIS_PHONE}, PHONE_UDID, 2, ""},
    {"UdidWithoutDashInAnotherCase", {THIS_PHONE}, "00008110000a1b2c3d4e5f60", 0, ""},
    {"SerialWithDashesAndCaseOfItsOwn", {{"Apple iPhone", "Universal Serial Bus", "00008110-000a1b2c-3d4e5f60"}},
     PHONE_UDID, 0, ""},
    {"FortyDigitUdidOfAnOlderPhone", {THIS_PHONE, OLD_PHONE}, "0123456789ABCDEF0123456789ABCDEF01234567", 1, ""},
    {"TwoPhonesOneOfThemTheRunsPhone", {OTHER_PHONE, THIS_PHONE}, PHONE_UDID, 1, ""},
    {"OnlyAnotherPhone", {OTHER_PHONE}, PHONE_UDID, std::nullopt, "no-device"},
    {"APhoneWithoutSerial", {MOUNTED_PHONE}, PHONE_UDID, std::nullopt, "no-device"},
    {"TheSerialOnACameraThatIsNoPhone", {CAMERA_WITH_THE_SERIAL}, PHONE_UDID, std::nullopt, "no-device"},
    {"NoCameraAtAll", {}, PHONE_UDID, std::nullopt, "no-device"},
    {"APhoneThatWouldNotOpen", {OTHER_PHONE, LOCKED_PHONE}, PHONE_UDID, std::nullopt, "no-access"},
    {"TheSamePhoneTwice", {THIS_PHONE, THIS_PHONE}, PHONE_UDID, std::nullopt, "several-devices"},
    {"NoUdidOnePhone", {CARD, MOUNTED_PHONE}, std::nullopt, 1, ""},
    {"NoUdidTwoPhones", {THIS_PHONE, CARD, OTHER_PHONE}, std::nullopt, std::nullopt, "several-devices"},
    {"NoUdidNoPhone", {CARD, CAMERA_WITH_THE_SERIAL}, std::nullopt, std::nullopt, "no-device"},
};

// The row names end up in the test names, so they hold only letters and digits and do not repeat.
INSTANTIATE_TEST_SUITE_P(DeleteRun, ChooseCamera, ::testing::ValuesIn(CHOICE_CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::testing
