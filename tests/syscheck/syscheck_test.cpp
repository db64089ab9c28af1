// The checks that need no simulator: free-space judgement, the driver decision, the
// usbmuxd socket probe against real sockets, a run with no usbmuxd answering, and
// the device faults the simulator cannot show (a listing that never answers, a
// failing name query), over the in-memory phone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_device.h"
#include "tests/support/temp_dir.h"
#include "velmora/syscheck/syscheck.h"

namespace velmora::syscheck {
namespace {

// 1073741824 bytes, the unit the checks show as "GB": the 5 GB minimum is 5368709120 bytes.
constexpr std::uint64_t kGiB = 1ULL << 30;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // Copies the old value before setenv, which may invalidate the pointer getenv returned.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set before is removed, since an empty value is not the same as none.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A listening socket: TCP on 127.0.0.1 (port 0 picks a free one) or a UNIX path.
class Listener {
public:
    // Binds to port 0, which the zeroed address already holds, and then asks the kernel which port
    // it chose.
    static Listener tcp() {
        Listener l(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // getsockname overwrites the address with the bound one; its port is in network byte
        // order, hence the ntohs.
        socklen_t len = sizeof a;
        ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&a), &len);
        l.port_ = ntohs(a.sin_port);
        // Nothing here calls accept: the kernel completes connections into the backlog by itself,
        // which is enough for a probe that just connects.
        EXPECT_EQ(::listen(l.fd_, 4), 0);
        return l;
    }
    static Listener unix_socket(const std::string& path) {
        Listener l(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // copy() adds no terminator; the byte held back stays zero from the initialisation and
        // ends the path.
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(l.fd_, 4), 0);
        return l;
    }
    // Leaves -1 in the source so that one object alone closes the descriptor. The factories return
    // by value, and declaring this constructor also rules out copying.
    Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
    // Closing a UNIX socket leaves its file in place; in the tests it goes with the TempDir that
    // holds it.
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    explicit Listener(int fd) : fd_(fd) {}
    int fd_;
    int port_ = 0;
};

// A loopback port with nothing listening on it.
int closed_port() { return Listener::tcp().port(); }

TEST(DiskSpace, JudgesAndFormatsFreeBytes) {
    struct Case {
        std::uint64_t bytes;
        const char* shown;
        bool ok;
    };
    // The verdict follows the bytes and not the rounded text: 5 * kGiB - 1 and 5 * kGiB both read
    // "5.0 GB", yet the first fails. The cases also fix the number of decimals, one in "30.0 MB"
    // and none in "256 MB".
    const Case cases[] = {
        {static_cast<std::uint64_t>(4.96 * kGiB), "5.0 GB", false},  // rounds up to 5.0, still too little
        {5 * kGiB, "5.0 GB", true},                                  // exactly the minimum passes
        {5 * kGiB - 1, "5.0 GB", false},
        {0, "0 bytes", false},
        {30 * 1048576, "30.0 MB", false},                            // a small drive in its own unit
        {kGiB / 4, "256 MB", false},
        {1234 * kGiB + kGiB / 2, "1234 GB", true},                   // exact tie goes to the even digit
        {1234567ULL * kGiB, "1234567 GB", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        CheckResult r = disk_space_result(c.bytes);
        EXPECT_EQ(r.name, "Free disk space");
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.detail, std::string(c.shown) + " free at destination drive.");
        EXPECT_EQ(r.fix, c.ok ? "" : "Free up space or choose a destination with at least 5 GB free.");
    }
}

TEST(DiskSpace, MissingDestinationIsAFailingRow) {
    testing::TempDir tmp;
    // Two levels are missing here, and check_disk_space is called directly, without
    // check_destination having had a chance to make the folder.
    CheckResult r = check_disk_space((tmp / "gone" / "Velmora Backups").string());
    EXPECT_EQ(r.name, "Free disk space");
    EXPECT_FALSE(r.ok);
    // rfind with position 0 tries a match at the start alone, so this is a test for the prefix.
    EXPECT_EQ(r.detail.rfind("Could not check destination folder: ", 0), 0u) << r.detail;
    // Something must follow the prefix, but the reason itself comes from the system and is not
    // compared.
    EXPECT_GT(r.detail.size(), std::string("Could not check destination folder: ").size());
    EXPECT_EQ(r.fix, "Choose a different destination folder.");
}

// An unplugged drive takes its mount folder with it: the destination is made only
// where the folder above it is there, and only its own last folder.
TEST(DiskSpace, OnlyTheDestinationsOwnFolderIsMade) {
    testing::TempDir tmp;
    std::filesystem::create_directories(tmp / "drive");
    std::filesystem::create_directories(tmp / "there");
    // The cases run in order on one shared tree, which is checked as a whole after the loop. A
    // path ending in an empty name, like the one for "Trailing", has a slash at its end and must
    // still count as that folder.
    struct Case {
        std::string dest;
        bool ok;
    } cases[] = {
        {(tmp / "unplugged" / "Velmora Backups").string(), false},  // its drive's mount folder is gone
        {(tmp / "unplugged" / "a" / "b").string(), false},
        {(tmp / "drive" / "Velmora Backups").string(), true},       // made here, and only this folder
        {(tmp / "drive" / "Trailing" / "").string(), true},
        {(tmp / "there").string(), true},                           // already there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        // An empty result means the destination can be used; otherwise it holds the failing row to
        // show in place of the disk check.
        std::optional<CheckResult> missing = check_destination(c.dest);
        EXPECT_EQ(!missing, c.ok);
        if (!missing) {
            EXPECT_TRUE(std::filesystem::is_directory(c.dest));
            // A usable destination has no row, so reading missing any further would be invalid.
            continue;
        }
        EXPECT_EQ(missing->name, "Free disk space");
        EXPECT_FALSE(missing->ok);
        EXPECT_EQ(missing->detail, "The destination drive is not connected: " + c.dest);
        EXPECT_EQ(missing->fix, "Plug in the drive, or choose another destination folder.");
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "unplugged"));
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
        made.push_back(e.path().lexically_relative(tmp.path()).string());
    // The directory iterator promises no order, so the names are sorted before the comparison.
    std::sort(made.begin(), made.end());
    // Exactly four entries: the two made above and the two the checks made. A stray parent folder
    // or test file left by a check would show up here.
    EXPECT_EQ(made, (std::vector<std::string>{"drive", "drive/Trailing", "drive/Velmora Backups", "there"}));

}

// Looks at the form of the text alone, because the amount free, and with it the verdict, depends
// on the machine.
TEST(DiskSpace, MeasuresAnExistingFolder) {
    testing::TempDir tmp;
    CheckResult r = check_disk_space(tmp.path().string());
    EXPECT_NE(r.detail.find(" free at destination drive."), std::string::npos) << r.detail;
}

// The probes are asked in the order port, registry, service, and the first yes ends the questions.
// An open port gives "P" and passes; a registry hit gives "PR" and the installed-but-silent
// message, even though the service would have said yes too.
TEST(Driver, OutcomesAndWhichProbesAreAsked) {
    const std::string installed = "The Apple driver is installed but its device service is not responding.";
    const std::string missing = "No Apple iPhone driver was found on this PC.";
    struct Case {
        bool port, registry, service;
        bool ok;
        std::string detail;
        std::string fix;
        std::string asked;  // probes consulted, in order
    };
    // Registry and service lead to the same message, so the last field is what tells the second
    // case from the third.
    const Case cases[] = {
        {true, false, false, true,
         "Already installed and running on this PC (usbmuxd) - nothing to install.", "", "P"},
        {false, true, true, false, installed,
         "Start the usbmuxd service (sudo systemctl start usbmuxd) or reconnect the iPhone, then click Check again.",
         "PR"},
        {false, false, true, false, installed,
         "Start the usbmuxd service (sudo systemctl start usbmuxd) or reconnect the iPhone, then click Check again.",
         "PRS"},
        {false, false, false, false, missing,
         "Install the usbmuxd package (sudo apt install usbmuxd), then click Check again.", "PRS"},
    };
    for (const auto& c : cases) {
        // Made anew for each case and declared before the probes, which hold a reference to it and
        // add their letter when called.
        std::string asked;
        DriverProbes probes{[&] { asked += 'P'; return c.port; }, [&] { asked += 'R'; return c.registry; },
                            [&] { asked += 'S'; return c.service; }};
        CheckResult r = check_apple_driver(probes);
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(r.name, "Apple iPhone driver & device service");
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.fix, c.fix);
        EXPECT_EQ(asked, c.asked);
    }
}

// Covers the two address forms, host:port and UNIX:path, each with a listener behind it and
// without one.
TEST(PortProbe, FollowsUsbmuxdSocketAddress) {
    testing::TempDir tmp;
    // Both listeners must live until the loop ends, since the cases hold just their addresses. The
    // TempDir above is declared first and so is removed last, after the socket in it is closed.
    Listener tcp = Listener::tcp();
    const std::string sock = (tmp / "usbmuxd").string();
    Listener unix_listener = Listener::unix_socket(sock);
    struct Case {
        std::string address;
        bool open;
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(tcp.port()), true},
        {"localhost:" + std::to_string(tcp.port()), true},
        {"127.0.0.1:" + std::to_string(closed_port()), false},
        {"UNIX:" + sock, true},
        {"UNIX:" + (tmp / "absent").string(), false},
    };
    for (const auto& c : cases) {
        // Set inside the loop, so the old value is back before the next case sets its own.
        ScopedEnv env("USBMUXD_SOCKET_ADDRESS", c.address);
        EXPECT_EQ(usbmuxd_port_open(), c.open) << c.address;
    }
}

TEST(RunAllChecks, ADestinationWhoseDriveIsGoneFailsTheDiskRow) {
    testing::TempDir tmp;
    // The listener inside closed_port() is destroyed on return, which leaves a port number that
    // refuses connections. Pointing the checks there keeps a usbmuxd or phone on this machine out
    // of the result.
    ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + std::to_string(closed_port()));
    const std::string dest = (tmp / "unplugged" / "Velmora Backups").string();
    SystemStatus s = run_all_checks(dest);
    ASSERT_EQ(s.checks.size(), 4u);
    EXPECT_EQ(s.checks[1].name, "Free disk space");
    EXPECT_FALSE(s.checks[1].ok);
    EXPECT_EQ(s.checks[1].detail, "The destination drive is not connected: " + dest);
    // The run must not create the missing mount folder, or the backup would go to the local disk
    // instead of the drive.
    EXPECT_FALSE(std::filesystem::exists(tmp / "unplugged"));
}

TEST(RunAllChecks, NoUsbmuxdAnsweringSkipsThePhoneRows) {
    testing::TempDir tmp;
    ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + std::to_string(closed_port()));
    SystemStatus s = run_all_checks(tmp.path().string());

    // The phone rows stay in the list even though they cannot be checked, so the count is four and
    // the indexes below are valid.
    ASSERT_EQ(s.checks.size(), 4u);
    EXPECT_EQ(s.checks[0].name, "Apple iPhone driver & device service");
    EXPECT_FALSE(s.checks[0].ok);
    // Which of the two failures depends on whether this machine has usbmuxd installed.
    EXPECT_EQ(s.checks[0].detail, itunes_registry_present() || amds_service_exists()
                                      ? "The Apple driver is installed but its device service is not responding."
                                      : "No Apple iPhone driver was found on this PC.");
    EXPECT_EQ(s.checks[1].name, "Free disk space");
    EXPECT_NE(s.checks[1].detail.find(" free at destination drive."), std::string::npos);
    const char* skipped[] = {"iPhone connected", "iPhone trusts this PC"};
    // i runs over 0 and 1, which are the rows at index 2 and 3. Their fix is empty because the
    // driver row already says what to do.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(s.checks[2 + i].name, skipped[i]);
        EXPECT_FALSE(s.checks[2 + i].ok);
        EXPECT_EQ(s.checks[2 + i].detail, "Skipped - install the Apple driver first.");
        EXPECT_EQ(s.checks[2 + i].fix, "");
    }
    EXPECT_TRUE(s.devices.empty());
    EXPECT_FALSE(s.device_info);
    EXPECT_FALSE(s.all_ok());
}

TEST(DeviceFaults, ListingThatDoesNotAnswerFailsTheRowWithinTenSeconds) {
    // The fake holds one phone, so the empty list expected at the end comes from the failed
    // listing and not from having no phone attached.
    auto services = std::make_shared<testing::FakeDeviceServices>(
        std::vector{std::make_shared<testing::FakePhone>()});
    services->listing_times_out = true;
    auto [row, kept] = check_device_connected(services);
    EXPECT_EQ(row.name, "iPhone connected");
    EXPECT_FALSE(row.ok);
    EXPECT_THAT(row.detail, ::testing::StartsWith("Could not query connected devices: "));
    EXPECT_THAT(row.detail, ::testing::HasSubstr("10000 ms"));  // the bound asked of the listing
    EXPECT_EQ(row.fix, "Reconnect your iPhone with its USB cable.");
    EXPECT_TRUE(kept.empty());
}

TEST(DeviceFaults, FailingNameQueryFallsBackToPlainIphone) {
    auto phone = std::make_shared<testing::FakePhone>("00008030-000A1B2C3D4E5F60");
    // Only the name is taken away, yet the version and the model are expected to fall back to "?"
    // as well.
    phone->values.erase("DeviceName");
    auto services = std::make_shared<testing::FakeDeviceServices>(std::vector{phone});
    TrustResult t = check_trust(phone->udid, services);
    // Trust and details are judged apart: a phone that accepts the pairing passes even when it
    // does not give its name.
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.detail, "Trusted: iPhone (iOS ?)");
    EXPECT_EQ(t.fix, "");
    ASSERT_TRUE(t.device_info);
    EXPECT_EQ(Json(*t.device_info), Json(DeviceInfo{"iPhone", "?", "?", phone->udid}));
}

TEST(DeviceFaults, OtherLockdownFailureNamesTheError) {
    auto phone = std::make_shared<testing::FakePhone>();
    // A failure that is none of the trust states, so it must end in the general message and not in
    // advice to tap Trust.
    phone->connect_failure = FailureKind::protocol;
    auto services = std::make_shared<testing::FakeDeviceServices>(std::vector{phone});
    TrustResult t = check_trust(phone->udid, services);
    EXPECT_FALSE(t.ok);
    EXPECT_THAT(t.detail, ::testing::StartsWith("Could not talk to the iPhone: "));
    // The length shows that the error's own text follows the prefix, without tying the test to its
    // wording.
    EXPECT_GT(t.detail.size(), std::string("Could not talk to the iPhone: ").size());
    EXPECT_EQ(t.fix, "Reconnect the USB cable and unlock the phone.");
    EXPECT_FALSE(t.device_info);
}

// Compares the dumped text because key order is part of what is checked: the keys follow the
// record's fields, while a JSON type that sorts its keys would put "detail" before "name".
TEST(Records, JsonInRecordOrder) {
    Json check = CheckResult{"Free disk space", true, "12.0 GB free at destination drive.", ""};
    EXPECT_EQ(check.dump(), R"({"name":"Free disk space","ok":true,"detail":"12.0 GB free at destination drive.","fix":""})");
    Json info = DeviceInfo{"Ann's iPhone", "17.5", "iPhone15,2", "00008110-0001"};
    EXPECT_EQ(info.dump(), R"({"name":"Ann's iPhone","ios":"17.5","model":"iPhone15,2","udid":"00008110-0001"})");
}

}  // namespace
}  // namespace velmora::syscheck
