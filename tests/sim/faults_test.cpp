// The scenario's fault keys and the live lock, as a client of the file service
// sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/sim/sim_support.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

// Runs a simulated phone holding one small photo and one 3 MiB video, and checks what an AFC
// client gets back when the scenario asks for trouble. Each test calls start() with its fault
// keys, and only then connects an Afc client, which needs the running simulator. Faults come
// either from those keys, fixed at the start, or from commands sent to sim_ while a client is
// connected. Several tests go on after the fault, to show that service returns.
constexpr const char* kUdid = "SIM-FAULT-1";
constexpr const char* kPhoto = "/DCIM/100APPLE/IMG_0001.JPG";
constexpr const char* kVideo = "/DCIM/100APPLE/IMG_0002.MOV";

class Faults : public ::testing::Test {
protected:
    // The files are written before the simulator starts. update() merges the fault keys into the
    // device object, so a key given by a test replaces a default of the same name.
    void start(const nlohmann::json& faults = nlohmann::json::object()) {
        write_file(dir_ / "dcim/100APPLE/IMG_0001.JPG", "first photo");
        // Far larger than any limit or chunk used below: 3145728 bytes is twelve reads of 256 KiB.
        write_file(dir_ / "dcim/100APPLE/IMG_0002.MOV", std::string(3 * 1024 * 1024, 'v'));
        auto d = PhoneSim::device(kUdid, dir_ / "dcim");
        d.update(faults);
        sim_ = std::make_unique<PhoneSim>(nlohmann::json{{"devices", {d}}});
    }

    // Declared before sim_ and so destroyed after it: the simulator stops before its folder is
    // removed.
    TempDir dir_;
    std::unique_ptr<PhoneSim> sim_;
};

// The refused calls themselves use up the count: with 2, the first and second lists are denied and
// the third is served. Connecting the client does not count.
TEST_F(Faults, LockedForTheFirstCallsAnswersPermissionDenied) {
    start({{"locked_for_first_n_afc_calls", 2}});
    Afc afc(kUdid);
    std::vector<std::string> names;
    EXPECT_EQ(afc.list("/DCIM", names), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc.list("/DCIM", names), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc.list("/DCIM", names), AFC_E_SUCCESS);
}

TEST_F(Faults, LiveLockFailsCallsUntilUnlock) {
    start();
    Afc afc(kUdid);
    uint64_t handle = 0;
    // Opened before the lock, to show that the handle outlives it.
    ASSERT_EQ(afc_file_open(afc.afc, kPhoto, AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
    sim_->command(std::string("lock ") + kUdid);
    char buf[64];
    uint32_t got = 0;
    EXPECT_EQ(afc_file_read(afc.afc, handle, buf, sizeof buf, &got), AFC_E_PERM_DENIED);
    std::vector<std::string> names;
    EXPECT_EQ(afc.list("/DCIM", names), AFC_E_PERM_DENIED);
    sim_->command(std::string("unlock ") + kUdid);
    // The denied read did not move the file position, so this one still starts at the first byte
    // and returns the whole text.
    ASSERT_EQ(afc_file_read(afc.afc, handle, buf, sizeof buf, &got), AFC_E_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "first photo");
}

// With afc_max_connections, a further file service is refused as a phone does
// (ServiceLimit), also through a usbmux connection already granted, until one closes.
TEST_F(Faults, AfcMaxConnectionsRefusesFurtherFileServices) {
    start({{"afc_max_connections", 2}});
    // Held by pointer so the test can close this connection early; together with second it fills
    // both places.
    auto first = std::make_unique<Afc>(kUdid);
    Afc second(kUdid);
    lockdownd_service_descriptor_t service = nullptr;
    EXPECT_EQ(lockdownd_start_service(second.lockdown, AFC_SERVICE_NAME, &service), LOCKDOWN_E_SERVICE_LIMIT);
    EXPECT_THROW(Afc third(kUdid), std::runtime_error);
    // A service granted before the limit was reached still finds the door shut.
    afc_client_t late = nullptr;
    // This reuses the descriptor that second already connected with, so no new service start is
    // involved.
    EXPECT_NE(afc_client_new(second.device, second.service, &late), AFC_E_SUCCESS);
    if (late) afc_client_free(late);

    std::vector<std::string> names;
    EXPECT_EQ(second.list("/DCIM", names), AFC_E_SUCCESS);
    first.reset();
    // The phone notices the closed connection shortly after the client lets it go.
    bool served = false;
    // At most 200 tries with 10 ms pauses, about two seconds of waiting. A client made here is
    // destroyed at the end of its pass, so it does not hold a place against the next one.
    for (int i = 0; i < 200 && !served; ++i) {
        try {
            Afc again(kUdid);
            served = again.list("/DCIM", names) == AFC_E_SUCCESS;
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(served);
}

TEST_F(Faults, ListedPathsFailStatOrReadAndMayLackTheirTime) {
    // The fail_read path is spelled with a doubled slash and a "." on purpose: it must still match
    // kPhoto, so paths are compared after being normalised.
    start({{"fail_stat", {kVideo}}, {"fail_read", {"/DCIM//100APPLE/./IMG_0001.JPG"}}, {"no_mtime", {kPhoto}}});
    Afc afc(kUdid);
    std::map<std::string, std::string> info;
    EXPECT_EQ(afc.stat(kVideo, info), AFC_E_IO_ERROR);
    ASSERT_EQ(afc.stat(kPhoto, info), AFC_E_SUCCESS);
    EXPECT_EQ(info.count("st_mtime"), 0u);
    EXPECT_EQ(info["st_size"], "11");
    ASSERT_EQ(afc.stat("/DCIM/100APPLE", info), AFC_E_SUCCESS);
    EXPECT_EQ(info.count("st_mtime"), 1u);

    std::string data;
    EXPECT_EQ(afc.read_all(kPhoto, data), AFC_E_READ_ERROR);
    // The video fails only stat; its content still reads in full, as faults belong to one
    // operation on one path.
    EXPECT_EQ(afc.read_all(kVideo, data), AFC_E_SUCCESS);
    EXPECT_EQ(data.size(), 3u * 1024 * 1024);
}

TEST_F(Faults, NoMtimeTrueCoversEveryPath) {
    // Here no_mtime is a plain true, not a list of paths, and it covers folders too.
    start({{"no_mtime", true}, {"afc_free_bytes", 123456789}});
    Afc afc(kUdid);
    std::map<std::string, std::string> info;
    for (const char* path : {kPhoto, kVideo, "/DCIM"}) {
        ASSERT_EQ(afc.stat(path, info), AFC_E_SUCCESS);
        EXPECT_EQ(info.count("st_mtime"), 0u) << path;
    }
    char** device_info = nullptr;
    ASSERT_EQ(afc_get_device_info(afc.afc, &device_info), AFC_E_SUCCESS);
    std::map<std::string, std::string> kv;
    // The reply is a flat array of alternating keys and values ended by a null. Testing both
    // entries of a pair keeps the loop from reading past that end.
    for (int i = 0; device_info[i] && device_info[i + 1]; i += 2) kv[device_info[i]] = device_info[i + 1];
    afc_dictionary_free(device_info);
    EXPECT_EQ(kv["FSFreeBytes"], "123456789");
}

TEST_F(Faults, DisappearsAfterTheGivenBytesOnceUntilPluggedAgain) {
    // The limit counts file bytes: 600 in the first read, the remaining 400 in the second although
    // 600 were asked for, and an error in the third.
    start({{"disappear_after_bytes", 1000}});
    {
        Afc afc(kUdid);
        uint64_t handle = 0;
        ASSERT_EQ(afc_file_open(afc.afc, kVideo, AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
        char buf[600];
        uint32_t got = 0;
        ASSERT_EQ(afc_file_read(afc.afc, handle, buf, sizeof buf, &got), AFC_E_SUCCESS);
        EXPECT_EQ(got, 600u);
        ASSERT_EQ(afc_file_read(afc.afc, handle, buf, sizeof buf, &got), AFC_E_SUCCESS);
        EXPECT_EQ(got, 400u);  // the last bytes before the phone went
        EXPECT_NE(afc_file_read(afc.afc, handle, buf, sizeof buf, &got), AFC_E_SUCCESS);
    }
    EXPECT_EQ(run_tool("idevice_id -l").output, "");
    sim_->command(std::string("plug ") + kUdid);
    Afc afc(kUdid);
    std::string data;
    // Reading 3 MiB passes the 1000-byte limit many times over, so success shows that the fault
    // does not fire again after the plug.
    ASSERT_EQ(afc.read_all(kVideo, data), AFC_E_SUCCESS);
    EXPECT_EQ(data.size(), 3u * 1024 * 1024);
}

TEST_F(Faults, ThrottledAndSlowPhonesStillServeEveryByte) {
    start({{"throughput_mbps", 200}, {"latency_ms", 2}});
    Afc afc(kUdid);
    std::string data;
    ASSERT_EQ(afc.read_all(kVideo, data, 256 * 1024), AFC_E_SUCCESS);
    // Compares the content, not just the size, so a chunk lost, repeated or out of order would
    // show. Nothing is asserted about the time taken.
    EXPECT_EQ(data, read_file(dir_ / "dcim/100APPLE/IMG_0002.MOV"));
}

}  // namespace
}  // namespace velmora::testing
