// The simulated phone's lockdown and AFC through libimobiledevice's own client,
// as the device layer uses them.
#include <gtest/gtest.h>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <usbmuxd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <map>
#include <memory>

#include "tests/sim/sim_support.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

// Writes a small photo tree to a temporary folder, has a PhoneSim serve it as a phone's DCIM, and
// compares what libimobiledevice and libusbmuxd report with the files on disk. SetUp() writes the
// files, start() brings the simulator up on them, and only then can an Afc connect by UDID. A test
// that needs more files or other phone settings arranges them before or through start(). The last
// tests turn to the usbmux side, where commands to the running simulator detach and attach the
// phone.
constexpr const char* kUdid = "SIM-AFC-1";

class AfcService : public ::testing::Test {
protected:
    // Not part of SetUp(), so that a test can first add files. Keys in extra replace the default
    // device's keys of the same name.
    void start(nlohmann::json extra = nlohmann::json::object()) {
        auto d = PhoneSim::device(kUdid, dir_ / "dcim", "AFC Phone");
        d.update(extra);
        sim_ = std::make_unique<PhoneSim>(nlohmann::json{{"devices", {d}}});
    }
    void SetUp() override {
        write_file(dir_ / "dcim/100APPLE/IMG_0001.JPG", "first photo");
        // 5,242,897 bytes: more than one 4 MiB read can carry, so reading it takes at least two.
        write_file(dir_ / "dcim/100APPLE/IMG_0002.MOV", std::string(5 * 1024 * 1024 + 17, 'm'));
        write_file(dir_ / "dcim/101APPLE/IMG_0100.PNG", "png");
        // Lies beside dcim, not in it. The tests on paths try to reach this file.
        write_file(dir_ / "outside/secret.txt", "secret");
    }

    // Declared before sim_, so it is destroyed after it: the simulator goes before the folder it
    // serves.
    TempDir dir_;
    std::unique_ptr<PhoneSim> sim_;
};

TEST_F(AfcService, ListsAndStatsTheServedFolder) {
    start();
    Afc afc(kUdid);
    std::vector<std::string> names;
    ASSERT_EQ(afc.list("/", names), AFC_E_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "DCIM"}));
    ASSERT_EQ(afc.list("/DCIM", names), AFC_E_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "100APPLE", "101APPLE"}));
    // A trailing slash names the same folder.
    ASSERT_EQ(afc.list("/DCIM/100APPLE/", names), AFC_E_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "IMG_0001.JPG", "IMG_0002.MOV"}));

    std::map<std::string, std::string> info;
    ASSERT_EQ(afc.stat("/DCIM/100APPLE/IMG_0001.JPG", info), AFC_E_SUCCESS);
    EXPECT_EQ(info["st_ifmt"], "S_IFREG");
    EXPECT_EQ(info["st_size"], "11");
    struct stat st {};
    ::stat((dir_ / "dcim/100APPLE/IMG_0001.JPG").c_str(), &st);
    // AFC gives times as nanoseconds since the epoch, in decimal text. 1700000000 s and 5 ns would
    // read "1700000000000000005".
    EXPECT_EQ(info["st_mtime"], std::to_string(st.st_mtim.tv_sec * 1000000000ULL + st.st_mtim.tv_nsec));
    ASSERT_EQ(afc.stat("/DCIM/101APPLE", info), AFC_E_SUCCESS);
    EXPECT_EQ(info["st_ifmt"], "S_IFDIR");

    EXPECT_EQ(afc.stat("/DCIM/100APPLE/NOPE.JPG", info), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(afc.list("/DCIM/NOPE", names), AFC_E_OBJECT_NOT_FOUND);
}

TEST_F(AfcService, ReadsWholeFilesClampingEachReadToFourMiB) {
    start();
    Afc afc(kUdid);
    std::string data;
    ASSERT_EQ(afc.read_all("/DCIM/100APPLE/IMG_0001.JPG", data), AFC_E_SUCCESS);
    EXPECT_EQ(data, "first photo");

    uint64_t handle = 0;
    ASSERT_EQ(afc_file_open(afc.afc, "/DCIM/100APPLE/IMG_0002.MOV", AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
    // Larger than the whole file, so a short first read can come only from the 4 MiB limit, not
    // from the buffer or the end of the file.
    std::string buf(8 * 1024 * 1024, '\0');
    uint32_t got = 0;
    ASSERT_EQ(afc_file_read(afc.afc, handle, buf.data(), buf.size(), &got), AFC_E_SUCCESS);
    EXPECT_EQ(got, 4u * 1024 * 1024);
    // Taken between the read and the tell, so the position checked next also shows that locking
    // does not move it.
    ASSERT_EQ(afc_file_lock(afc.afc, handle, AFC_LOCK_EX), AFC_E_SUCCESS);
    uint64_t pos = 0;
    ASSERT_EQ(afc_file_tell(afc.afc, handle, &pos), AFC_E_SUCCESS);
    EXPECT_EQ(pos, 4u * 1024 * 1024);
    // Seven bytes before the end is offset 5,242,890. The read asks for 8 MiB again and must get
    // just the 7 that are left.
    ASSERT_EQ(afc_file_seek(afc.afc, handle, -7, SEEK_END), AFC_E_SUCCESS);
    ASSERT_EQ(afc_file_read(afc.afc, handle, buf.data(), buf.size(), &got), AFC_E_SUCCESS);
    EXPECT_EQ(got, 7u);
    ASSERT_EQ(afc_file_read(afc.afc, handle, buf.data(), buf.size(), &got), AFC_E_SUCCESS);
    EXPECT_EQ(got, 0u);  // end of file
    EXPECT_EQ(afc_file_close(afc.afc, handle), AFC_E_SUCCESS);

    // 8 << 20 is 8 MiB, above both the limit and the file's size. The content is whole only if
    // reading goes on after the first short answer.
    ASSERT_EQ(afc.read_all("/DCIM/100APPLE/IMG_0002.MOV", data, 8 << 20), AFC_E_SUCCESS);
    EXPECT_EQ(data, read_file(dir_ / "dcim/100APPLE/IMG_0002.MOV"));
}

TEST_F(AfcService, PathsNeverLeaveTheServedFolder) {
    // Both links are made before start(), one to a file and one to a folder, and both point out of
    // the served tree.
    std::filesystem::create_symlink(dir_ / "outside/secret.txt", dir_ / "dcim/100APPLE/LINK.JPG");
    std::filesystem::create_symlink(dir_ / "outside", dir_ / "dcim/OUT");
    start();
    Afc afc(kUdid);
    std::string data;
    std::vector<std::string> names;
    std::map<std::string, std::string> info;
    // A ".." is refused as a bad argument wherever it stands in the path. The links further down
    // get a different answer: they look as if they did not exist.
    EXPECT_EQ(afc.read_all("/DCIM/../outside/secret.txt", data), AFC_E_INVALID_ARG);
    EXPECT_EQ(afc.read_all("/DCIM/100APPLE/../../outside/secret.txt", data), AFC_E_INVALID_ARG);
    EXPECT_EQ(afc.list("..", names), AFC_E_INVALID_ARG);
    EXPECT_EQ(afc.read_all("/DCIM/100APPLE/LINK.JPG", data), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(afc.list("/DCIM/OUT", names), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(afc.stat("/DCIM/OUT/secret.txt", info), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(afc.list("/etc", names), AFC_E_OBJECT_NOT_FOUND);
    // Removal must not follow the link either. The check at the end looks at the real file on the
    // host.
    EXPECT_EQ(afc_remove_path(afc.afc, "/DCIM/OUT/secret.txt"), AFC_E_OBJECT_NOT_FOUND);
    // None of the refused reads may have delivered a byte.
    EXPECT_EQ(data, "");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "outside/secret.txt"));
}

// The calls build on each other: the folder is refused while it holds its one file, goes once that
// file has gone, and is then not found.
TEST_F(AfcService, RemovesFilesAndOnlyEmptyFolders) {
    start();
    Afc afc(kUdid);
    EXPECT_EQ(afc_remove_path(afc.afc, "/DCIM/101APPLE"), AFC_E_DIR_NOT_EMPTY);
    EXPECT_EQ(afc_remove_path(afc.afc, "/DCIM/101APPLE/IMG_0100.PNG"), AFC_E_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "dcim/101APPLE/IMG_0100.PNG"));
    EXPECT_EQ(afc_remove_path(afc.afc, "/DCIM/101APPLE"), AFC_E_SUCCESS);
    EXPECT_EQ(afc_remove_path(afc.afc, "/DCIM/101APPLE"), AFC_E_OBJECT_NOT_FOUND);
    // DCIM still holds 100APPLE here, yet the answer is "permission denied" rather than "not
    // empty": the top folder is refused for what it is, not for what it contains.
    EXPECT_EQ(afc_remove_path(afc.afc, "/DCIM"), AFC_E_PERM_DENIED);
}

TEST_F(AfcService, LockdownValuesAndServices) {
    start({{"will_encrypt", true}, {"ios", "16.7.2"}, {"model", "iPhone14,5"}});
    Afc afc(kUdid);
    plist_t all = nullptr;
    // No domain and no key asks for all values of the default domain in one dictionary, which the
    // caller must free.
    ASSERT_EQ(lockdownd_get_value(afc.lockdown, nullptr, nullptr, &all), LOCKDOWN_E_SUCCESS);
    char* s = nullptr;
    // The item still belongs to the dictionary, but the string is a copy. Each one is freed before
    // s is used again.
    plist_get_string_val(plist_dict_get_item(all, "DeviceName"), &s);
    EXPECT_STREQ(s, "AFC Phone");
    free(s);
    plist_get_string_val(plist_dict_get_item(all, "ProductVersion"), &s);
    EXPECT_STREQ(s, "16.7.2");
    free(s);
    plist_get_string_val(plist_dict_get_item(all, "ProductType"), &s);
    EXPECT_STREQ(s, "iPhone14,5");
    free(s);
    // Only the presence of these is checked, as the test sets no values for them.
    for (const char* key : {"BuildVersion", "SerialNumber", "UniqueDeviceID"})
        EXPECT_NE(plist_dict_get_item(all, key), nullptr) << key;
    plist_free(all);

    plist_t backup = nullptr;
    ASSERT_EQ(lockdownd_get_value(afc.lockdown, "com.apple.mobile.backup", nullptr, &backup), LOCKDOWN_E_SUCCESS);
    uint8_t flag = 0;
    plist_get_bool_val(plist_dict_get_item(backup, "WillEncrypt"), &flag);
    EXPECT_EQ(flag, 1);
    plist_free(backup);

    plist_t missing = nullptr;
    EXPECT_EQ(lockdownd_get_value(afc.lockdown, nullptr, "NoSuchKey", &missing), LOCKDOWN_E_MISSING_VALUE);
    lockdownd_service_descriptor_t other = nullptr;
    EXPECT_EQ(lockdownd_start_service(afc.lockdown, "com.apple.no.such.service", &other), LOCKDOWN_E_INVALID_SERVICE);
}

TEST_F(AfcService, NetworkPhonesAreListedAsNetwork) {
    auto d = PhoneSim::device("SIM-WIFI-1", dir_ / "dcim");
    d["connection"] = "Network";
    PhoneSim sim(nlohmann::json{{"devices", {d}}});
    usbmuxd_device_info_t* list = nullptr;
    // The call returns the number of devices, so the assertion also guards the use of list[0].
    ASSERT_EQ(usbmuxd_get_device_list(&list), 1);
    EXPECT_STREQ(list[0].udid, "SIM-WIFI-1");
    EXPECT_EQ(list[0].conn_type, CONNECTION_TYPE_NETWORK);
    usbmuxd_device_list_free(&list);
}

TEST_F(AfcService, UnplugBreaksOpenConnections) {
    start();
    Afc afc(kUdid);
    std::vector<std::string> names;
    ASSERT_EQ(afc.list("/DCIM", names), AFC_E_SUCCESS);
    sim_->command(std::string("unplug ") + kUdid);
    // Any error will do, as long as the connection opened before the unplugging no longer works.
    EXPECT_NE(afc.list("/DCIM", names), AFC_E_SUCCESS);
    idevice_t device = nullptr;
    EXPECT_NE(idevice_new(&device, kUdid), IDEVICE_E_SUCCESS);
    sim_->command(std::string("plug ") + kUdid);
    // A new connection, since the old one does not come back with the phone.
    Afc again(kUdid);
    EXPECT_EQ(again.list("/DCIM", names), AFC_E_SUCCESS);
}

// What a usbmux listener hears, as "+UDID" and "-UDID".
struct Events {
    // Guards seen, which libusbmuxd's listener thread fills while the test reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    // Static, to fit the C callback type. self is the pointer given when subscribing.
    static void record(const usbmuxd_event_t* event, void* self) {
        auto* events = static_cast<Events*>(self);
        std::lock_guard lock(events->mutex);
        if (event->event == UE_DEVICE_ADD) events->seen.push_back(std::string("+") + event->device.udid);
        // A removal is noted by the device's handle, so handle 1 gives "-1".
        if (event->event == UE_DEVICE_REMOVE) events->seen.push_back("-" + std::to_string(event->device.handle));
        events->changed.notify_all();
    }
    // Bounded wait: a missing event fails the test instead of hanging it.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // The condition is checked before waiting too, so events that came earlier count. After a
        // timeout the caller gets what there is, and its comparison fails.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= count; });
        return seen;
    }
};

TEST_F(AfcService, ListenersHearAttachAndDetach) {
    start();
    Events events;
    usbmuxd_subscription_context_t context = nullptr;
    ASSERT_EQ(usbmuxd_events_subscribe(&context, Events::record, &events), 0);
    // A new listener first hears of the phones already attached. Waiting for that here fixes the
    // order of what follows.
    EXPECT_EQ(events.wait_for(1), (std::vector<std::string>{std::string("+") + kUdid}));
    sim_->command(std::string("unplug ") + kUdid);
    sim_->command(std::string("plug ") + kUdid);
    // The count is the total since subscribing, not the number of new events.
    EXPECT_EQ(events.wait_for(3), (std::vector<std::string>{std::string("+") + kUdid, "-1", std::string("+") + kUdid}));
    // Must come before events goes out of scope, because the listener holds a pointer to it.
    usbmuxd_events_unsubscribe(context);
}

}  // namespace
}  // namespace velmora::testing
