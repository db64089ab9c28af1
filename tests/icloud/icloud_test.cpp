// The iCloud engine against the stand-in icloudpd tool: reading prompts and lines,
// sign-in with and without a two-factor code, and download runs with their counts,
// percentages, deletions, expired sessions and stops. The password must never show
// in any process's command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

#include "platform/process.h"
#include "tests/support/fake_icloudpd.h"
#include "tests/support/temp_dir.h"
#include "velmora/common.h"
#include "velmora/errors.h"
#include "velmora/icloud/icloud.h"
#include "velmora/icloud/text.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// ---- reading the output -----------------------------------------------------------

struct ReaderCase {
    const char* name;
    const char* printf_format;  // what the program writes, as printf's format
    std::vector<icloud::OutputUnit> units;
};

class ReadingOutput : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReadingOutput, DeliversLinesAndPromptFragments) {
    const auto& c = GetParam();
    platform::ProcessOptions options;
    options.output = platform::Stdio::pipe;
    // The program is started without a shell and expands octal escapes such as \303 itself, which
    // is how bytes that are not valid UTF-8 get into its output. A percent sign in a case would be
    // taken as a format directive.
    auto proc = platform::ChildProcess::start({"printf", c.printf_format}, options);
    icloud::OutputReader reader(*proc);
    // next() gives an empty optional at the end of the output, which is distinct from a unit with
    // empty text.
    std::vector<icloud::OutputUnit> units;
    while (auto unit = reader.next()) units.push_back(*unit);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(units.size(), c.units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].text, c.units[i].text) << i;
        EXPECT_EQ(units[i].prompt, c.units[i].prompt) << i;
    }
    EXPECT_EQ(proc->wait(), 0);
}

// A unit written without a flag is no prompt. "\r\n" counts as one break and a lone "\r" as one
// too, and a last line without a break is still delivered. A prompt seen in passing ends at its
// colon, then the whole line follows with its trailing space. The stray byte \377 becomes U+FFFD
// (EF BF BD), while \303\251 is a valid "é" and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingOutput,
    ::testing::Values(
        ReaderCase{"LineBreaks", "one\ntwo\r\nthree\rfour", {{"one"}, {"two"}, {"three"}, {"four"}}},
        // Prompts of a program that did not wait for an answer: the line up to its colon.
        ReaderCase{"PasswordPromptWithoutAWait", "Password: ", {{"Password:", true}, {"Password: "}}},
        ReaderCase{"TwoFactorPromptWithoutAWait",
                   "Please enter two-factor authentication code: EOFError\n",
                   {{"Please enter two-factor authentication code:", true},
                    {"Please enter two-factor authentication code: EOFError"}}},
        ReaderCase{"OtherColonsAreNoPrompt", "Warning: it may be echoed\n", {{"Warning: it may be echoed"}}},
        // A whole line comes at once, never in pieces at the colons of its time.
        ReaderCase{"LogTimeColons", "2024-05-18 10:42:07 INFO     ok\n", {{"2024-05-18 10:42:07 INFO     ok"}}},
        ReaderCase{"MalformedUtf8", "caf\\303\\251 \\377x\n", {{"caf\xC3\xA9 \xEF\xBF\xBDx"}}},
        ReaderCase{"EmptyLines", "\n\r\n\n", {{""}, {""}, {""}}},
        ReaderCase{"EmptyOutput", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that stops in the middle of a line and reads its input: the line so far
// comes as a prompt when it looks like one, and the answered line then comes whole.
struct PromptCase {
    const char* name;
    std::string before;  // written before the program reads a line of input
    std::vector<icloud::OutputUnit> units;
};

// Unlike the cases above, the program here really blocks on its input, so the reader has to decide
// about an unfinished line while no more output comes.
class PromptsWaitingForAnAnswer : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptsWaitingForAnAnswer, ComeOnceAndThenTheAnsweredLine) {
    const auto& c = GetParam();
    platform::ProcessOptions options;
    options.input = platform::Stdio::pipe;
    options.output = platform::Stdio::pipe;
    // The second "sh" fills $0, so c.before arrives as $1 and is printed through '%s' without
    // being read as a format. The program then waits for a line and adds it in brackets: after the
    // answer "ok", the text "Password: " ends up as the line "Password:  <ok>".
    auto proc = platform::ChildProcess::start(
        {"sh", "-c", "printf '%s' \"$1\"; read answer; printf ' <%s>\\n' \"$answer\"", "sh", c.before}, options);
    icloud::OutputReader reader(*proc);
    std::vector<icloud::OutputUnit> units;
    icloud::OutputUnit unit;
    // Counts the waits without output over the whole run. At the 30th, after about three seconds,
    // the input is closed once; read then ends with an empty answer and the program prints " <>".
    int quiet = 0;
    while (true) {
        // The timed form of next() tells three outcomes apart: a unit, silence for 100 ms, and the
        // end of the output. Without the middle one, a program waiting for an answer that is not
        // recognised as a prompt would block this loop.
        auto got = reader.next(unit, std::chrono::milliseconds(100));
        if (got == icloud::OutputReader::Got::end) break;
        if (got == icloud::OutputReader::Got::quiet) {
            // No prompt came although the program waits: it gets the end of its input.
            if (++quiet == 30) proc->close_input();
            continue;
        }
        units.push_back(unit);
        // An answer is written only on a prompt, so a prompt delivered twice would show up as an
        // extra unit in the comparison below.
        if (unit.prompt) proc->write_input("ok\n");
    }
    ASSERT_EQ(units.size(), c.units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Comparing the first 200 bytes and then the size keeps a failure message short, even for
        // the line of 5000 characters.
        EXPECT_EQ(units[i].text.substr(0, 200), c.units[i].text.substr(0, 200)) << i;
        EXPECT_EQ(units[i].text.size(), c.units[i].text.size()) << i;
        EXPECT_EQ(units[i].prompt, c.units[i].prompt) << i;
    }
    EXPECT_EQ(proc->wait(), 0);
}

// After a carriage return, the waiting text "Password: " is offered first, although "warming up"
// was written before it; the finished lines follow in their order. The prompt keeps its trailing
// space here, because the unfinished line is passed on as it stands. The line of 5001 characters
// must not be offered as a prompt, so it gets no answer and ends in "<>".
INSTANTIATE_TEST_SUITE_P(
    Cases, PromptsWaitingForAnAnswer,
    ::testing::Values(
        PromptCase{"Password",
                   "iCloud Password for alice@example.com:",
                   {{"iCloud Password for alice@example.com:", true}, {"iCloud Password for alice@example.com: <ok>"}}},
        PromptCase{"TwoFactorPromptBeforeItsColon",
                   "Please enter two-factor authentication code",
                   {{"Please enter two-factor authentication code", true},
                    {"Please enter two-factor authentication code <ok>"}}},
        PromptCase{"AfterACarriageReturn",
                   "warming up\rPassword: ",
                   {{"Password: ", true}, {"warming up"}, {"Password:  <ok>"}}},
        // Far longer than any prompt of the tool: output that happens to end in a colon.
        PromptCase{"LongLineEndingInAColon", std::string(5000, 'x') + ":", {{std::string(5000, 'x') + ": <>"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The matchers over the tool's lines: what a line means, also for lines far longer
// than the tool ever writes.
TEST(ToolLines, SayWhatTheyMean) {
    const std::string x60k(60000, 'x');
    // The flags stand in the order in which the six matchers are called below. Several lines
    // differ from a real one in a single point: "code" before "two-factor" is no request for a
    // code, a second colon or text after the colon makes no password prompt, and a finished
    // message inside a file name or followed by more text does not count as one.
    struct {
        std::string line;
        bool code, password, refused, download_complete, signin_complete, item_failed;
    } cases[] = {
        {"Please enter two-factor authentication code: ", true, false, false, false, false, false},
        {"Enter the MFA code", true, false, false, false, false, false},
        {"mfa code:", true, false, false, false, false, false},
        {"Please enter verification code", true, false, false, false, false, false},
        {"Enter two_factor authentication code", true, false, false, false, false, false},
        {"code: enter two-factor", false, false, false, false, false, false},
        {"iCloud Password for alice@example.com:", false, true, false, false, false, false},
        {"PASSWORD:", false, true, false, false, false, false},
        {"Password for a:b:", false, false, false, false, false, false},
        {"Password for alice: not yet", false, false, false, false, false, false},
        {"2024-05-18 10:42:07 INFO     ('Invalid email/password combination.', "
         "PyiCloudAPIResponseException('Unauthorized (-20101)'))",
         false, false, true, false, false, false},
        {"Failed to login: invalid password", false, false, true, false, false, false},
        {"2024-05-18 10:42:07 INFO     Failed to verify two-factor authentication code", false, false, true, false,
         false, false},
        {"2024-05-18 10:42:07 INFO     All photos and videos have been downloaded", false, false, false, true, false,
         false},
        {"2024-05-18 10:42:07 INFO     All photos have been downloaded", false, false, false, true, false, false},
        {"2024-05-18 10:42:07 DEBUG    Downloading /x/All photos have been downloaded...", false, false, false, false,
         false, false},
        {"2024-05-18 10:42:07 INFO     Authentication completed successfully", false, false, false, false, true,
         false},
        {"Authentication completed successfully, or not", false, false, false, false, false, false},
        {"2024-05-18 10:42:07 ERROR    Could not download IMG_0001.JPG. Please try again later.", false, false,
         false, false, false, true},
        {"2024-05-18 10:42:07 ERROR    IOError while writing file to /x/IMG_0001.JPG. Skipping this file...", false,
         false, false, false, false, true},
        // Far beyond anything the tool writes; once fatal to the matching.
        {"Please enter " + x60k, false, false, false, false, false, false},
        {"Please enter " + x60k + " two factor " + x60k + " code", true, false, false, false, false, false},
        {std::string(200000, ':'), false, false, false, false, false, false},
        {"Password for " + x60k + ":", false, true, false, false, false, false},
        {std::string(30000, '2') + "-05-18 10:42:07 INFO " + x60k, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Some lines run to 200000 characters, so a failure message shows just the first 80.
        std::string shown = c.line.substr(0, 80);
        // Each line goes through all six matchers, so a pattern that becomes too wide fails on the
        // lines meant for the others.
        EXPECT_EQ(icloud::asks_for_code(c.line), c.code) << shown;
        EXPECT_EQ(icloud::asks_for_password(c.line), c.password) << shown;
        EXPECT_EQ(icloud::reports_signin_failure(c.line), c.refused) << shown;
        EXPECT_EQ(icloud::reports_download_complete(c.line), c.download_complete) << shown;
        EXPECT_EQ(icloud::reports_signin_complete(c.line), c.signin_complete) << shown;
        EXPECT_EQ(icloud::reports_item_failure(c.line), c.item_failed) << shown;
    }
}

TEST(ToolLines, CountsAndLimits) {
    // The lines are given in lower case. "the first" counts as 1. A number too large for 64 bits
    // gives no count instead of a wrapped one, and a "downloading" without a number after it does
    // not end the search: the last case still finds 12.
    struct {
        std::string low;
        std::optional<std::int64_t> count;
    } counts[] = {
        {"downloading 5 original photos and videos to /x ...", 5},
        {"downloading the first original photo or video to /x ...", 1},
        {"downloading /x/img_0001.jpg...", std::nullopt},
        {"downloading 99999999999999999999999 original photos", std::nullopt},
        {"downloading " + std::string(100000, '7') + " x", std::nullopt},
        {"downloading x downloading 12 original photos", 12},
    };
    for (const auto& c : counts) EXPECT_EQ(icloud::announced_count(c.low), c.count) << c.low.substr(0, 80);
    // The limit counts bytes and includes the three dots. Of 7 bytes, 4 are left for text: "caf"
    // and the first half of "é". The half character is dropped, so the result has 6 bytes and
    // stays valid UTF-8.
    EXPECT_EQ(icloud::shortened("caf\xC3\xA9 au lait", 7), "caf...");
    EXPECT_EQ(icloud::shortened("short", 300), "short");
    // Without a second argument the limit is 300, dots included.
    EXPECT_EQ(icloud::shortened(std::string(100000, 'y')).size(), 300u);
    // Each occurrence becomes eight stars whatever its length, so two in a row give sixteen.
    EXPECT_EQ(icloud::redact("pw=secret, again secretsecret", "secret"), "pw=********, again ****************");
    // The worst growth: 100000 matches of one character turn into 100000 * 8 = 800000 stars.
    EXPECT_EQ(icloud::redact(std::string(100000, 's'), "s"), std::string(800000, '*'));
}

struct CleanCase {
    // An absent line is allowed and cleans to an empty text.
    std::optional<std::string> in;
    std::string out;
};

TEST(CleaningErrors, LeavesTheMessageAlone) {
    // Cleaning removes the time and level, takes the first quoted part out of a bracketed pair,
    // and trims blanks and a stray quote. When a log line follows an answered prompt on the same
    // line, the text from the log line on is what remains.
    const CleanCase cases[] = {
        {"2024-05-18 10:42:07 INFO     ('Invalid email/password combination.', "
         "PyiCloudAPIResponseException('Unauthorized (-20101)'))",
         "Invalid email/password combination."},
        {"  Failed to verify two-factor authentication code  ", "Failed to verify two-factor authentication code"},
        {"\"quoted", "quoted"},
        // The tool's next line follows an answered prompt on the same line.
        {"Please enter two-factor authentication code: 2024-05-18 10:42:07 INFO     Failed to verify "
         "two-factor authentication code",
         "Failed to verify two-factor authentication code"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(icloud::clean_tool_line(c.in), c.out) << c.in.value_or("(absent)");
}

// ---- the engine with the stand-in tool ---------------------------------------------

class Icloud : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment has to point into this test's own folder before resolve_paths() runs, so
        // that the paths it works out lie there and not in the real home.
        setenv("LOCALAPPDATA", (root / "data").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        common::resolve_paths();
        // The sign-in state belongs to the process and not to the fixture, so without this reset a
        // test would start with what the one before it left.
        icloud::reset_signin_for_tests();
    }
    void TearDown() override {
        icloud::reset_signin_for_tests();
        // Runs after each test of this fixture, whatever it was about, so a password in a command
        // line is noticed even where no test looks for it.
        EXPECT_FALSE(visible_in_process_list(TEST_PASSWORD));
    }

    static Json status() { return icloud::signin_status(); }
    static bool done() { return status()["done"].get<bool>(); }

    // Signs in as a user would and leaves the session and the remembered password for the download
    // that follows. A failed ASSERT here leaves this helper only; the calling test still goes on.
    void sign_in() {
        icloud::start_signin(TEST_EMAIL, TEST_PASSWORD);
        if (fake.account.contains("mfa_code")) {
            // The code may be sent only once the tool has asked for it, so the test waits for the
            // flag instead of sending it right after the start.
            ASSERT_TRUE(eventually([] { return status()["mfa_needed"].get<bool>(); })) << status().dump();
            ASSERT_TRUE(icloud::submit_mfa(TEST_CODE));
        }
        ASSERT_TRUE(eventually(done));
        ASSERT_TRUE(status()["ok"].get<bool>()) << status().dump();
    }

    struct Report {
        // Absent for reports that carry a message but no progress.
        std::optional<double> pct;
        std::string message;
        ProgressStats stats;
    };

    // Runs a whole download on the calling thread and collects what it reports. Every report is
    // also a moment to look for the password in the process list while the tool may still be
    // running.
    icloud::DownloadResult download(bool delete_after, bool flatten, std::int64_t recent,
                                    std::function<bool()> stop = [] { return false; }) {
        return icloud::run_backup(
            TEST_EMAIL, dest.string(), delete_after, flatten,
            [this](std::optional<double> pct, const std::string& message, const ProgressStats& stats) {
                reports.push_back({pct, message, stats});
                // Once the password has been seen the flag stays set, and the process list is not
                // searched again.
                password_seen = password_seen || visible_in_process_list(TEST_PASSWORD);
            },
            stop, recent);
    }

    std::vector<std::string> files_in(const fs::path& folder) const {
        std::vector<std::string> names;
        // Folders are walked in no fixed order, so the relative names are sorted to make them
        // comparable with an expected list.
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file()) names.push_back(fs::relative(e.path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay the first member: fake and dest are built from it, and members are destroyed in
    // reverse order, so the folder outlives them.
    TempDir root{"velmora-icloud"};
    FakeIcloudpd fake{root.path()};
    fs::path dest = root / "dest";
    std::vector<Report> reports;
    bool password_seen = false;
};

// Sign-in, from start to end, with the user's answers.
struct SigninCase {
    const char* name;
    bool two_factor;
    const char* password;
    std::optional<std::string> code;  // sent when the prompt shows
    bool cancel_at_prompt;
    bool ok;
    // Compared with the cleaned message in the status, which is empty after a success.
    const char* error;
};

// Takes the set-up and checks of Icloud and adds the parameter, so the plain TEST_F tests and
// these share one fixture.
class Signin : public Icloud, public ::testing::WithParamInterface<SigninCase> {};

TEST_P(Signin, EndsAsTheUserAnswered) {
    const auto& c = GetParam();
    if (c.two_factor) fake.account["mfa_code"] = TEST_CODE;
    fake.save();
    icloud::start_signin(TEST_EMAIL, c.password);
    EXPECT_EQ(status()["email"], TEST_EMAIL);
    if (c.two_factor) {
        // Waits for the prompt or the end. A sign-in that ends too early is then reported at once
        // by the next check, with its status, instead of after the full wait.
        ASSERT_TRUE(eventually([] { return status()["mfa_needed"].get<bool>() || done(); })) << status().dump();
        ASSERT_TRUE(status()["mfa_needed"].get<bool>()) << status().dump();
        // The tool holds the password now and waits for the code.
        EXPECT_FALSE(visible_in_process_list(c.password));
        if (c.code) {
            EXPECT_TRUE(icloud::submit_mfa(*c.code));
        }
        // Cancelling while the tool waits for the code leaves its last words as the error, which
        // is why that case expects the prompt itself as its message.
        if (c.cancel_at_prompt) icloud::stop_signin();
    }
    ASSERT_TRUE(eventually(done));
    Json s = status();
    EXPECT_EQ(s["ok"].get<bool>(), c.ok) << s.dump();
    EXPECT_EQ(s["error"], c.error) << s.dump();
    EXPECT_EQ(icloud::has_session(TEST_EMAIL), c.ok);
    // The status is searched as a whole, so the password may not show up in its error text either.
    EXPECT_EQ(s.dump().find(c.password), std::string::npos);
    // The tool ended: a code sent now goes nowhere and clears the flag.
    EXPECT_FALSE(icloud::submit_mfa(TEST_CODE));
    EXPECT_FALSE(status()["mfa_needed"].get<bool>());
    // The password went through the tool's input, never its arguments.
    for (const auto& args : fake.starts()) {
        EXPECT_EQ(std::find(args.begin(), args.end(), std::string(c.password)), args.end());
        EXPECT_EQ(std::find(args.begin(), args.end(), "--password"), args.end());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Signin,
    ::testing::Values(
        SigninCase{"WithoutTwoFactor", false, TEST_PASSWORD, std::nullopt, false, true, ""},
        SigninCase{"WithCode", true, TEST_PASSWORD, "  314159 ", false, true, ""},
        SigninCase{"WrongCode", true, TEST_PASSWORD, "271828", false, false,
                   "Failed to verify two-factor authentication code"},
        SigninCase{"WrongPassword", false, "Not-The-Password-5521", std::nullopt, false, false,
                   "Invalid email/password combination."},
        SigninCase{"CancelledAtTheCodePrompt", true, TEST_PASSWORD, std::nullopt, true, false,
                   "Please enter two-factor authentication code:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Icloud, SigninCommandLineUsesTheConsolePasswordProvider) {
    sign_in();
    auto starts = fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    // The list is compared whole and in order, so an added argument, such as one holding the
    // password, fails the test.
    EXPECT_EQ(starts[0], (std::vector<std::string>{"--username", TEST_EMAIL, "--password-provider", "console",
                                                   "--mfa-provider", "console", "--cookie-directory",
                                                   icloud::cookie_dir().string(), "--auth-only"}));
    // The session files lie in this folder, so nobody but its owner may enter it.
    EXPECT_EQ(fs::status(icloud::cookie_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Icloud, HasSessionMatchesTheLocalPartOfTheAccount) {
    EXPECT_FALSE(icloud::has_session(TEST_EMAIL));  // no cookie folder yet
    write_file(icloud::cookie_dir() / "ALICESMITHexamplecom", "");
    struct {
        const char* email;
        bool expected;
    } cases[] = {{"", false},
                 {"alicesmith@other.org", true},
                 {"Alice.Smith@example.com", true},  // the tool leaves the dot out of its names
                 {"bob@example.com", false},
                 {"alicesmith", true}};
    for (const auto& c : cases) EXPECT_EQ(icloud::has_session(c.email), c.expected) << c.email;
}

TEST_F(Icloud, MissingToolFailsPlainly) {
    fake.remove_from_path();
    EXPECT_FALSE(icloud::tool_available());
    try {
        icloud::start_signin(TEST_EMAIL, TEST_PASSWORD);
        // Reached only when no exception came; without it a start that wrongly succeeds would pass
        // unnoticed.
        FAIL() << "the sign-in started without the tool";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), icloud::TOOL_MISSING_KIND);
        EXPECT_EQ(std::string(e.what()), icloud::TOOL_MISSING_MESSAGE);
    }
    // A start that failed must not look like a sign-in that has finished.
    EXPECT_FALSE(status()["done"].get<bool>());
    EXPECT_THROW(download(false, true, 0), Failure);
}

// Download runs over a signed-in account.
struct DownloadCase {
    const char* name;
    int library;
    bool delete_after;
    bool flatten;
    // The number of newest items to fetch; 0 sets no limit.
    std::int64_t recent;
    std::vector<double> pcts;
    std::vector<std::string> files;  // in the target folder afterwards
};

class Download : public Icloud, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(Download, CountsAndReportsEachItem) {
    const auto& c = GetParam();
    // The library is filled first, then the sign-in leaves the session that the download needs.
    fake.make_library(c.library);
    sign_in();
    auto result = download(c.delete_after, c.flatten, c.recent);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.code, 0);
    // Every item expected in the target folder is also expected in the counts, so the case's file
    // list gives the numbers too.
    std::size_t items = c.files.size();
    EXPECT_EQ(result.downloaded, static_cast<std::int64_t>(items));
    EXPECT_EQ(result.deleted, c.delete_after ? static_cast<std::int64_t>(items) : 0);
    EXPECT_EQ(result.skipped, 0);

    // Reports without a percentage are left out, so the list holds the progress steps in the order
    // they came.
    std::vector<double> pcts;
    for (const auto& r : reports)
        if (r.pct) pcts.push_back(*r.pct);
    EXPECT_EQ(pcts, c.pcts);
    ASSERT_FALSE(reports.empty());
    // The announcement comes before the first item and already carries the total, which the
    // percentages are worked out from.
    EXPECT_EQ(reports[0].message, "iCloud: " + std::to_string(items) + " items to download");
    EXPECT_EQ(reports[0].stats.found, static_cast<std::int64_t>(items));
    // Searched from the back, because with deletion the very last report is about the deletion and
    // not about a copy.
    const auto& last_copy = *std::find_if(reports.rbegin(), reports.rend(), [](const Report& r) { return r.stats.icon == LogIcon::copy; });
    EXPECT_EQ(last_copy.stats.items_done, static_cast<std::int64_t>(items));
    EXPECT_EQ(last_copy.stats.items_total, static_cast<std::int64_t>(items));
    EXPECT_EQ(files_in(dest), c.files);
    if (c.delete_after) {
        // The oldest item comes last.
        EXPECT_EQ(reports.back().message, "iCloud: moved to Recently Deleted: " + c.files.front());
        EXPECT_EQ(reports.back().stats.icon, LogIcon::trash);
        EXPECT_EQ(files_in(fake.recently_deleted()).size(), items);
    }
    EXPECT_FALSE(password_seen);

    // A second run finds everything in place.
    reports.clear();
    auto again = download(c.delete_after, c.flatten, c.recent);
    EXPECT_TRUE(again.ok);
    // With deletion the first run has emptied the library, so there is nothing left to skip and
    // the second run just has to succeed.
    if (!c.delete_after) {
        EXPECT_EQ(again.downloaded, 0);
        EXPECT_EQ(again.skipped, static_cast<std::int64_t>(items));
    }
}

// Both ends are included: numbered(4, 5) gives IMG_0004.JPG and IMG_0005.JPG. Four digits with
// leading zeros keep the list in the sorted order that files_in() returns.
std::vector<std::string> numbered(int from, int to, const std::string& folder = "") {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        out.push_back(folder + name);
    }
    return out;
}

// Four copies without deletion step by 100 / 4 = 25. With deletion the copies fill up to 90, so
// the step is 90 / 4 = 22.5. Of 15 items the trial takes the ten newest, which are numbers 6 to
// 15, as a higher number means a newer file.
INSTANTIATE_TEST_SUITE_P(
    Cases, Download,
    ::testing::Values(DownloadCase{"Flat", 4, false, true, 0, {25, 50, 75, 100}, numbered(1, 4)},
                      DownloadCase{"DeleteAfter", 4, true, true, 0, {22.5, 45, 67.5, 90}, numbered(1, 4)},
                      DownloadCase{"TrialOfTheTenNewest", 15, false, true, 10,
                                   {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, numbered(6, 15)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Icloud, TheToolsOwnFoldersWithoutFlattening) {
    fake.make_library(2);
    sign_in();
    auto result = download(false, false, 0);
    ASSERT_TRUE(result.ok);
    auto files = files_in(dest);
    ASSERT_EQ(files.size(), 2u);
    // The folders come from each file's date, so the test checks the year/month/day pattern and
    // not a fixed day.
    for (const auto& f : files) EXPECT_TRUE(std::regex_match(f, std::regex(R"(\d{4}/\d\d/\d\d/IMG_000[12]\.JPG)"))) << f;
}

// The command line, part by part, and where the password goes.
TEST_F(Icloud, DownloadCommandLines) {
    fake.make_library(1);
    sign_in();
    // The part common to all runs. Whole lists are compared, so the order of the arguments
    // matters, here and in the tails.
    const std::vector<std::string> base{"--username",  TEST_EMAIL,   "--cookie-directory", icloud::cookie_dir().string(),
                                        "--directory", dest.string(), "--mfa-provider",     "console"};
    // The order of the cases matters: once the password is forgotten it stays so, hence the two
    // cases that need it come first. Without a password in memory, no password provider is named.
    // The first case also deletes the single item, which is no problem, since the results of the
    // runs are not looked at.
    struct {
        bool forget_password;
        bool flatten;
        std::int64_t recent;
        bool delete_after;
        std::vector<std::string> tail;
    } cases[] = {
        {false, true, 10, true,
         {"--password-provider", "console", "--folder-structure", "none", "--recent", "10", "--delete-after-download"}},
        {false, false, 0, false, {"--password-provider", "console"}},
        {true, false, 0, false, {}},
        {true, true, 3, false, {"--folder-structure", "none", "--recent", "3"}},
    };
    for (const auto& c : cases) {
        if (c.forget_password) icloud::reset_signin_for_tests();  // as after a restart
        // The sign-in and the earlier cases have logged starts too, so the test looks for exactly
        // one more and compares the last.
        std::size_t before = fake.starts().size();
        download(c.delete_after, c.flatten, c.recent);
        auto starts = fake.starts();
        ASSERT_EQ(starts.size(), before + 1);
        auto expected = base;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(starts.back(), expected);
    }
}

// The session gives out part-way: the tool asks again for what it cannot have.
TEST_F(Icloud, ExpiredSessionDuringADownload) {
    for (bool password_known : {true, false}) {
        SCOPED_TRACE(password_known ? "password known" : "after a restart");
        // Files left from the first round would be reported as already there, and the count of 2
        // downloads would not be reached.
        fs::remove_all(dest);
        fake.make_library(5);
        fake.account.erase("session_expires_after");
        fake.save();
        sign_in();
        // Forgets the password but leaves the session files, so the download starts as usual and
        // has no answer when the tool asks for the password.
        if (!password_known) icloud::reset_signin_for_tests();
        fake.account["session_expires_after"] = 2;
        fake.save();
        reports.clear();
        auto result = download(false, true, 0);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.error, icloud::SESSION_EXPIRED);
        EXPECT_EQ(result.downloaded, 2);
        // The newest items come first, so of five the numbers 5 and 4 were copied before the
        // session ran out. They stay in place.
        EXPECT_EQ(files_in(dest), numbered(4, 5));
        bool logged = std::any_of(reports.begin(), reports.end(), [](const Report& r) {
            // The log time stands between the two parts and changes from run to run, so just the
            // start and the end are compared.
            return r.message.starts_with("iCloud: ") && r.message.ends_with("ERROR    Session error, re-authenticating...");
        });
        EXPECT_TRUE(logged);
        EXPECT_FALSE(password_seen);
        // The target folder is among the tool's arguments, so a tool still running would be found
        // by it.
        EXPECT_EQ(processes_mentioning(dest.string()), 0);
    }
}

// With the password known, a session the tool must renew is renewed through its
// console prompt and the run goes on.
TEST_F(Icloud, RenewedSessionWithThePasswordFromMemory) {
    fake.make_library(3);
    sign_in();
    fake.account["session_expired"] = true;
    fake.save();
    auto result = download(false, true, 0);
    EXPECT_TRUE(result.ok) << result.code;
    EXPECT_EQ(result.downloaded, 3);
    EXPECT_FALSE(password_seen);
}

TEST_F(Icloud, StopKillsTheTool) {
    fake.make_library(6);
    sign_in();
    fake.account["hold_after"] = 3;  // then the tool waits until killed
    fake.save();
    // A cursor into the reports, so that each call of the stop check looks just at those added
    // since the last one. The second copy sets the flag, and it stays set for later calls.
    int copies = 0;
    bool stop = false;
    EXPECT_THROW(download(false, true, 0,
                          [&] {
                              for (; static_cast<std::size_t>(copies) < reports.size(); ++copies)
                                  if (reports[copies].stats.icon == LogIcon::copy && reports[copies].stats.items_done == 2)
                                      stop = true;
                              return stop;
                          }),
                 InterruptedError);
    EXPECT_EQ(processes_mentioning(dest.string()), 0);
    // Stop is asked for at the second copy, but the tool may finish its third before it is killed.
    // After that it waits, so more than 3 of the 6 files would mean that the run went on.
    EXPECT_LE(files_in(dest).size(), 3u);
}

// Hostile stand-ins: whatever the tool writes and however it ends, the engine stays
// within bounds, takes a download or a sign-in as done only on the tool's own word,
// and Stop ends it.
enum class Mode { download, signin };

struct HostileCase {
    const char* name;
    Mode mode;
    Json behaviour;  // the stand-in's switches
    bool stop;       // Stop (download) or cancel (sign-in) once the tool runs
    // Expected:
    bool ok;
    std::string error;  // the download's error, the sign-in's message
    // This and the next count default to 0, so cases that fetch nothing and sign-in cases can
    // leave them out.
    std::int64_t downloaded = 0;
    std::int64_t failed = 0;
};

// GoogleTest finds this function through the type's namespace and uses it to show the parameter by
// its name.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class IcloudHostileTool : public Icloud, public ::testing::WithParamInterface<HostileCase> {
protected:
    // Also runs when an ASSERT has left the test early, so the program left behind does not live
    // on for its ten minutes. The base version has to be called by hand, or its reset and password
    // check would be skipped.
    void TearDown() override {
        end_left_behind();
        Icloud::TearDown();
    }

    // Ends the program the stand-in left behind in a session of its own.
    void end_left_behind() {
        std::ifstream in(root / "left-behind.pid");
        long pid = 0;
        // Without a pid file the read fails and nothing is sent. The check for a positive number
        // matters because kill() takes 0 and negative numbers as process groups.
        if (in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

TEST_P(IcloudHostileTool, EndsOnlyOnTheToolsWord) {
    const auto& c = GetParam();
    fake.make_library(3);
    // The sign-in comes before the switches are set, so it meets a well-behaved tool and the
    // download alone meets the hostile one.
    if (c.mode == Mode::download) sign_in();
    for (const auto& [key, value] : c.behaviour.items()) fake.account[key] = value;
    if (c.behaviour.contains("leave_behind")) fake.account["leave_behind"] = (root / "left-behind.pid").string();
    fake.save();
    const std::size_t starts = fake.starts().size();
    // Started, and with what it leaves behind in place.
    const fs::path left_behind = root / "left-behind.pid";
    auto started = [&] {
        std::error_code ec;
        bool left = !c.behaviour.contains("leave_behind") || (fs::file_size(left_behind, ec) > 0 && !ec);
        return fake.starts().size() > starts && left;
    };

    if (c.mode == Mode::download) {
        // Runs on a thread of its own so that a download that hangs can be noticed after 120
        // seconds.
        auto run = std::async(std::launch::async, [&] {
            return download(false, true, 0, [&] { return c.stop && started(); });
        });
        bool ended = run.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        // The future's destructor waits for the thread, so the processes must be killed before the
        // ASSERT leaves the test, or the test would hang there itself.
        if (!ended) kill_processes_mentioning(root.path().string());
        ASSERT_TRUE(ended) << "the run did not end";
        if (c.stop) {
            // get() passes on the exception thrown on the other thread.
            EXPECT_THROW(run.get(), InterruptedError);
        } else {
            auto result = run.get();
            EXPECT_EQ(result.ok, c.ok);
            EXPECT_EQ(result.error, c.error);
            EXPECT_EQ(result.downloaded, c.downloaded);
            EXPECT_EQ(result.failed, c.failed);
            if (c.downloaded > 0) {
                EXPECT_EQ(files_in(dest).size(), static_cast<std::size_t>(c.downloaded));
            }
        }
    } else {
        icloud::start_signin(TEST_EMAIL, TEST_PASSWORD);
        if (c.stop) {
            // Cancelling before the tool runs would not test how a running one is ended.
            ASSERT_TRUE(eventually(started));
            icloud::stop_signin();
        }
        bool ended = eventually(done, std::chrono::seconds(120));
        if (!ended) kill_processes_mentioning(root.path().string());
        ASSERT_TRUE(ended) << "the sign-in did not end";
        Json s = status();
        EXPECT_EQ(s["ok"].get<bool>(), c.ok) << s.dump();
        EXPECT_EQ(s["error"], c.error) << s.dump();
        EXPECT_EQ(icloud::has_session(TEST_EMAIL), c.ok);
    }
    end_left_behind();
    // A killed process takes a moment to disappear, hence the repeated check.
    EXPECT_TRUE(eventually([&] { return processes_mentioning(root.path().string()) == 0; }));
}

Json noise(const std::string& text, long times, const std::string& end = "\n") {
    return Json{{"text", text}, {"times", times}, {"end", end}};
}

// "Please enter xxx...xxx code": the shape that once sent the matching into recursion.
const Json HUGE_LINE = Json::array({noise("2024-05-18 10:42:07 INFO     Please enter ", 1, ""), noise("x", 60000, " code\n")});
const Json COLONS = Json::array({noise(":", 200000)});
// 2 << 20 is 2097152 characters, written as one line.
const Json TWO_MEBIBYTES = Json::array({noise("x", 2L << 20)});
// Exit code 0 after a line that reports a failure: the line has to win over the code.
const Json FAILURE_LINE = {{"say", "Failed to login: invalid password"}, {"code", 0}};
const Json SILENT_EXIT = {{"code", 0}};

INSTANTIATE_TEST_SUITE_P(
    Cases, IcloudHostileTool,
    ::testing::Values(
        HostileCase{"DownloadAfterAHugeLine", Mode::download, {{"noise", HUGE_LINE}}, false, true, "", 3},
        HostileCase{"DownloadAfterATwoMebibyteLine", Mode::download, {{"noise", TWO_MEBIBYTES}}, false, true, "", 3},
        HostileCase{"DownloadAfterALineOfColons", Mode::download, {{"noise", COLONS}}, false, true, "", 3},
        HostileCase{"DownloadFailureLineThenExit0", Mode::download, {{"quit_at_once", FAILURE_LINE}}, false, false,
                    "iCloud refused the sign-in (Failed to login: invalid password). Sign in again in the iCloud "
                    "block of the page, then try again."},
        HostileCase{"DownloadSilentExit0", Mode::download, {{"quit_at_once", SILENT_EXIT}}, false, false,
                    icloud::DOWNLOAD_UNFINISHED},
        HostileCase{"DownloadSilentUntilStopped", Mode::download, {{"silent_hold", true}}, true, false, ""},
        HostileCase{"DownloadLeavingAProgramThatHoldsItsOutput", Mode::download, {{"leave_behind", true}}, false,
                    true, "", 3},
        HostileCase{"DownloadGivingUpOnAFile", Mode::download, {{"failed_items", {"IMG_0002.JPG"}}}, false, true, "",
                    2, 1},
        HostileCase{"SigninAfterAHugeLine", Mode::signin, {{"noise", HUGE_LINE}}, false, true, ""},
        HostileCase{"SigninAfterALineOfColons", Mode::signin, {{"noise", COLONS}}, false, true, ""},
        HostileCase{"SigninFailureLineThenExit0", Mode::signin, {{"quit_at_once", FAILURE_LINE}}, false, false,
                    "Failed to login: invalid password"},
        HostileCase{"SigninSilentExit0", Mode::signin, {{"quit_at_once", SILENT_EXIT}}, false, false,
                    icloud::SIGNIN_UNFINISHED},
        HostileCase{"SigninPasswordAskedTwiceThenExit0", Mode::signin, {{"password_twice", true}}, false, false,
                    icloud::PASSWORD_REFUSED},
        HostileCase{"SigninSilentUntilCancelled", Mode::signin, {{"silent_hold", true}}, true, false, "exit code -9"},
        HostileCase{"SigninSilentWithAProgramThatHoldsItsOutputUntilCancelled", Mode::signin,
                    {{"silent_hold", true}, {"leave_behind", true}}, true, false, "exit code -9"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// The launcher starts the tool beside it with its own arguments and hands back the
// tool's exit code.
TEST(Launcher, PassesArgumentsAndExitCodeThrough) {
    namespace fs = std::filesystem;
    TempDir dir("velmora-launcher");
    // The launcher looks for the tool beside itself, so it is copied into a folder where the test
    // decides what lies there.
    fs::copy_file(fs::path(VELMORA_BIN_DIR) / "icloudpd-launcher", dir / "launcher");
    // The script writes its arguments one to a line and ends with 7, a code that neither success
    // nor a plain failure would give by chance.
    write_file(dir / "icloudpd", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                                 "exit 7\n");
    // A file just written is not executable, and the launcher could not start it.
    fs::permissions(dir / "icloudpd", fs::perms::owner_all);
    auto launcher = platform::ChildProcess::start(
        {(dir / "launcher").string(), "--username", "a b@example.com", "--auth-only"}, platform::ProcessOptions{});
    EXPECT_EQ(launcher->wait(), 7);
    // The name with a blank must arrive as one argument, on one line.
    EXPECT_EQ(read_file(dir / "args"), "--username\na b@example.com\n--auth-only\n");

    // Placed under the tool's own name it refuses to start itself.
    fs::remove(dir / "icloudpd");
    // The script was removed first because copy_file() without options fails when the target
    // exists. Now the tool that the launcher would start is the launcher itself, and it must end
    // with 127 instead of starting itself again and again.
    fs::copy_file(dir / "launcher", dir / "icloudpd");
    auto itself = platform::ChildProcess::start({(dir / "icloudpd").string(), "--help"}, platform::ProcessOptions{});
    EXPECT_EQ(itself->wait(), 127);
}

}  // namespace
}  // namespace velmora::testing
