// The real layer, over libimobiledevice and over Velmora's own client, against the
// simulated iPhone: listing, lockdown connections with their pairing answers,
// values, and the file-service faults (a locked phone, an unplug in the middle of
// a read).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/device/device_test_support.h"

namespace velmora::device {
namespace {

using namespace std::chrono_literals;

class DeviceServicesTest : public ::testing::TestWithParam<std::string> {
protected:
    SimulatedPhones sim_;
    std::shared_ptr<DeviceServices> services_ = open_client(GetParam());
};

Failure failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Failure& e) {
        return e;
    }
    return Failure(FailureSource::app, FailureKind::other, "no failure");
}

TEST_P(DeviceServicesTest, ListsEveryPhoneWithItsConnection) {
    auto devices = services_->list_devices(10s);
    std::map<std::string, std::string> seen;
    for (const auto& d : devices) seen[d.udid] = d.connection;
    EXPECT_EQ(seen[kPaired], "USB");
    EXPECT_EQ(seen[kNetwork], "Network");
    EXPECT_EQ(seen.size(), kSimulatedUdids.size());
}

TEST_P(DeviceServicesTest, ListingTimesOutWhenTheServiceNeverAnswers) {
    // A socket that takes connections (the kernel's backlog) but never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string old = sim_.address();
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);

    Failure e = failure_of([&] { services_->list_devices(200ms); });

    ::setenv("USBMUXD_SOCKET_ADDRESS", old.c_str(), 1);
    EXPECT_EQ(e.kind(), FailureKind::timeout) << e.what();
    EXPECT_EQ(e.source(), FailureSource::usbmux);
    // The abandoned worker still holds a connection to it; leave the socket open.
}

TEST_P(DeviceServicesTest, ListingWithoutTheServiceIsAMuxError) {
    std::string old = sim_.address();
    ::setenv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1", 1);  // nothing listens on port 1
    Failure e = failure_of([&] { services_->list_devices(10s); });
    ::setenv("USBMUXD_SOCKET_ADDRESS", old.c_str(), 1);
    EXPECT_EQ(e.kind(), FailureKind::link_lost) << e.what();
}

TEST_P(DeviceServicesTest, ConnectsToAPairedPhoneAndReadsValues) {
    auto lockdown = services_->connect(kPaired, {});
    EXPECT_EQ(lockdown->udid(), kPaired);
    EXPECT_EQ(lockdown->get_value("DeviceName"), "Test iPhone");
    EXPECT_EQ(lockdown->get_value("ProductVersion"), "17.5");
    EXPECT_EQ(lockdown->get_value("ProductType"), "iPhone15,2");
    EXPECT_EQ(lockdown->get_value("WillEncrypt", "com.apple.mobile.backup"), false);

    auto all = lockdown->get_value("");
    EXPECT_EQ(all.at("DeviceName"), "Test iPhone");
    // Data arrives as base64 text: here the PEM text "-----BEGIN RSA ...".
    EXPECT_EQ(all.at("DevicePublicKey").get<std::string>().rfind("LS0tLS1CRUdJTiBSU0Eg", 0), 0u);
    EXPECT_EQ(lockdown->get_value("", "com.apple.mobile.backup").at("WillEncrypt"), false);

    auto encrypting = services_->connect(kLocked, {});
    EXPECT_EQ(encrypting->get_value("WillEncrypt", "com.apple.mobile.backup"), true);
}

TEST_P(DeviceServicesTest, ConnectsToANetworkPhone) {
    // libimobiledevice reaches a network phone directly over TCP at the listing's
    // NetworkAddress (lockdown on 62078, then each service's port), not through
    // usbmux; the simulator serves each network phone on its own loopback address.
    // The own client goes through usbmux, which reaches network phones too.
    auto lockdown = services_->connect(kNetwork, {});
    EXPECT_EQ(lockdown->udid(), kNetwork);
    EXPECT_EQ(lockdown->get_value("DeviceName"), "Test iPhone");
    auto afc = lockdown->start_afc();
    AfcFile file(*afc, "/DCIM/100APPLE/IMG_0002.MOV");
    EXPECT_EQ(read_all(file), kTree[1].bytes);
}

TEST_P(DeviceServicesTest, TellsThePairingAnswersApartFromOtherFailures) {
    struct Case {
        const char* udid;
        FailureKind kind;
        const char* text;
    };
    const Case cases[] = {
        {kPrompt, FailureKind::trust_pending, "Trust"},
        {kPasscode, FailureKind::locked, "passcode"},
        {kDenied, FailureKind::trust_denied, "trust"},
        {"00008030-00000000000FFFFF", FailureKind::link_lost, "Could not connect to the iPhone (device not found)"},
        {"", FailureKind::link_lost, "Could not connect to the iPhone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.udid);
        Failure e = failure_of([&] { services_->connect(c.udid, {.autopair = true, .pairing_wait = 300ms}); });
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // Without automatic pairing an unpaired phone is a plain lockdown failure.
    EXPECT_EQ(failure_of([&] { services_->connect(kPrompt, {.autopair = false}); }).kind(), FailureKind::protocol);
}

TEST_P(DeviceServicesTest, WaitsForTheTrustAnswerAndPairs) {
    auto connecting = std::async(std::launch::async, [&] {
        return services_->connect(kPrompt, {.autopair = true, .pairing_wait = 60s});
    });
    // Let the first Pair request see the prompt, then trust: the wait must pick it up.
    std::this_thread::sleep_for(500ms);
    sim_.command(std::string("trust ") + kPrompt + " paired");
    auto lockdown = connecting.get();
    EXPECT_EQ(lockdown->get_value("DeviceName"), "Test iPhone");
    // The saved pairing serves the next connection without a prompt.
    EXPECT_NO_THROW(services_->connect(kPrompt, {}));
}

TEST_P(DeviceServicesTest, ALockedPhoneFailsWithALockHintUntilUnlocked) {
    auto lockdown = services_->connect(kLocked, {});
    auto afc = lockdown->start_afc();
    Failure e = failure_of([&] { afc->list("/DCIM"); });
    EXPECT_EQ(e.kind(), FailureKind::locked);
    EXPECT_TRUE(looks_locked(e)) << e.what();
    // The phone answers as locked for its first two calls only.
    failure_of([&] { afc->list("/DCIM"); });
    EXPECT_FALSE(afc->list("/DCIM").empty());
}

TEST_P(DeviceServicesTest, AnUnplugDuringAReadFailsWithAConnectionHint) {
    auto lockdown = services_->connect(kUnplugs, {});
    auto afc = lockdown->start_afc();
    Failure e = failure_of([&] {
        AfcFile file(*afc, "/DCIM/100APPLE/IMG_0002.MOV");
        read_all(file);
    });
    EXPECT_EQ(e.kind(), FailureKind::link_lost) << e.what();
    EXPECT_NE(std::string(e.what()).find("connection"), std::string::npos) << e.what();
    // Later calls fail the same way rather than hang, and the handles' cleanup
    // (done above on the way out) did not throw.
    Failure again = failure_of([&] { afc->list("/DCIM"); });
    EXPECT_TRUE(looks_locked(again)) << failure_kind_name(again.kind()) << ": " << again.what();
    EXPECT_FALSE(services_->list_devices(10s).empty());
}

TEST_P(DeviceServicesTest, AnUnpluggedPhoneCannotBeReached) {
    sim_.command(std::string("unplug ") + kPaired);
    Failure e = failure_of([&] { services_->connect(kPaired, {}); });
    EXPECT_EQ(e.kind(), FailureKind::link_lost) << e.what();
    for (const auto& d : services_->list_devices(10s)) EXPECT_NE(d.udid, kPaired);
}

INSTANTIATE_TEST_SUITE_P(Clients, DeviceServicesTest, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::device
