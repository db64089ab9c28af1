// What only Velmora's own phone client does, against the simulated iPhone: pairing
// a phone that trusts this computer but holds no record (the record saved through
// usbmux serves TLS sessions of both clients afterwards), and refusing a phone
// whose TLS certificate is not the one it was paired with.
#include <gtest/gtest.h>

#include "tests/device/device_test_support.h"
#include "velmora/device/device_plist.h"
#include "velmora/device/usbmux_client.h"

namespace velmora::device {
namespace {

using namespace std::chrono_literals;

class OwnClientTest : public ::testing::Test {
protected:
    // Makes the phone forget this computer and then trust it again: the next
    // connection must pair (no prompt) before it can start a session.
    void forget_pairing(const char* udid) {
        sim_.command(std::string("trust ") + udid + " denied");
        sim_.command(std::string("trust ") + udid + " paired");
    }

    SimulatedPhones sim_;
    std::shared_ptr<DeviceServices> own_ = open_own_device_services();
};

TEST_F(OwnClientTest, FirstConnectionPairsAndSavesTheRecordForLaterSessions) {
    forget_pairing(kPaired);
    ASSERT_FALSE(detail::usbmux_read_pair_record(kPaired));

    auto first = own_->connect(kPaired, {});
    EXPECT_EQ(first->get_value("DeviceName"), "Test iPhone");

    auto saved = detail::usbmux_read_pair_record(kPaired);
    ASSERT_TRUE(saved);
    detail::PlistPtr record = detail::parse_plist(*saved);
    ASSERT_TRUE(record);
    for (const char* key : {"DeviceCertificate", "HostCertificate", "HostPrivateKey", "RootCertificate", "RootPrivateKey",
                            "EscrowBag"})
        EXPECT_TRUE(detail::plist_dict_data(record.get(), key)) << key;
    EXPECT_FALSE(detail::plist_dict_string(record.get(), "HostID").value_or("").empty());

    // The saved record starts TLS sessions without pairing again, for this client
    // and for libimobiledevice alike; services run over them.
    for (const auto& name : kClients) {
        SCOPED_TRACE(name);
        auto again = open_client(name)->connect(kPaired, {.autopair = false});
        EXPECT_EQ(again->get_value("ProductVersion"), "17.5");
        auto afc = again->start_afc();
        AfcFile file(*afc, kTree[0].path);
        EXPECT_EQ(read_all(file), kTree[0].bytes);
    }
    EXPECT_EQ(detail::usbmux_read_pair_record(kPaired), saved);
}

TEST_F(OwnClientTest, APhoneWithAnotherCertificateIsRefused) {
    // The record names a device certificate whose key is not the phone's: the
    // session's TLS must fail rather than talk to an impostor.
    auto bytes = detail::usbmux_read_pair_record(kPaired);
    ASSERT_TRUE(bytes);
    detail::PlistPtr record = detail::parse_plist(*bytes);
    auto root = detail::plist_dict_data(record.get(), "RootCertificate");
    ASSERT_TRUE(root);
    plist_dict_set_item(record.get(), "DeviceCertificate", plist_new_data(root->data(), root->size()));
    auto listed = detail::usbmux_list_devices(10s);
    auto it = std::find_if(listed.begin(), listed.end(), [](const auto& d) { return d.udid == kPaired; });
    ASSERT_NE(it, listed.end());
    detail::usbmux_save_pair_record(kPaired, it->device_id, detail::plist_xml(record.get()));

    try {
        own_->connect(kPaired, {.autopair = false});
        FAIL() << "connected to a phone with another certificate";
    } catch (const Failure& e) {
        EXPECT_EQ(e.source(), FailureSource::lockdown) << e.what();
        EXPECT_EQ(e.kind(), FailureKind::protocol) << e.what();
        EXPECT_NE(std::string(e.what()).find("not the one it was paired with"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velmora::device
