// The backup service against a host written here on libimobiledevice's
// backup-service client: what the phone does when the host fails a step, and the
// protocol versions it agrees to. (The stock tool never fails a step.)
#include <gtest/gtest.h>
#include <libimobiledevice/mobilebackup2.h>
#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "tests/sim/sim_support.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Plays the computer's side of a backup by hand, so that a chosen step can be answered with an
// error. Session opens the connection and knows the raw stream format, run_backup() answers the
// phone's messages in a loop until its final verdict, and Outcome carries that verdict and the
// uploaded paths back to the tests. The order on the connection matters: an upload must be read to
// its end before its status is sent, and each request needs its answer before the phone goes on.
constexpr const char* kUdid = "00008110-001A2B3C4D5E6F71";

// A backup-service connection, after the DeviceLink version exchange.
struct Session {
    // The first member, so it is destroyed last, after the destructor below has freed the client
    // that was opened on its device.
    Afc afc{kUdid};  // lockdown session and device, reused for the backup service
    lockdownd_service_descriptor_t service = nullptr;
    mobilebackup2_client_t client = nullptr;

    Session() {
        // Lockdown starts the service and describes where it listens, then the client connects
        // there. An exception fails the test, so no test goes on with a null client.
        if (lockdownd_start_service(afc.lockdown, MOBILEBACKUP2_SERVICE_NAME, &service) != LOCKDOWN_E_SUCCESS ||
            mobilebackup2_client_new(afc.device, service, &client) != MOBILEBACKUP2_E_SUCCESS)
            throw std::runtime_error("no backup service");
    }
    ~Session() {
        if (client) mobilebackup2_client_free(client);
        if (service) lockdownd_service_descriptor_free(service);
    }

    // A single receive may bring fewer bytes than asked for, so this loops until all are in. It
    // returns false on an error, with the buffer perhaps partly filled.
    bool recv_all(void* data, uint32_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            uint32_t got = 0;
            if (mobilebackup2_receive_raw(client, p, size, &got) != MOBILEBACKUP2_E_SUCCESS) return false;
            // Success with no bytes means nothing has come yet, so it asks again.
            if (got == 0) continue;
            p += got;
            size -= got;
        }
        return true;
    }
    // Lengths travel in network byte order: 00 00 00 24 is 36. A failed read gives 0, which
    // drain_uploads() takes as the end of the stream where a file would begin.
    uint32_t recv_u32() {
        uint32_t be = 0;
        return recv_all(&be, 4) ? ntohl(be) : 0;
    }
    // Reads one upload stream to its end; returns the backup paths it carried.
    std::vector<std::string> drain_uploads() {
        // Each file is a device path and a backup path, both with their length in front, and then
        // blocks. A zero in place of the next device path's length ends the stream.
        std::vector<std::string> paths;
        std::string buffer;
        for (;;) {
            uint32_t n = recv_u32();
            if (n == 0) return paths;
            buffer.resize(n);
            recv_all(buffer.data(), n);  // device path
            n = recv_u32();
            buffer.resize(n);
            recv_all(buffer.data(), n);
            paths.push_back(buffer);
            for (;;) {
                // The length counts the code byte as well: 5 means the code and 4 bytes of data, 1
                // means the code alone.
                uint32_t length = recv_u32();
                char code = 0;
                recv_all(&code, 1);
                buffer.resize(length - 1);
                if (length > 1) recv_all(buffer.data(), length - 1);
                // Code 0x0c announces file data, with another block to follow. Any other code
                // closes this file.
                if (code != 0x0c) break;
            }
        }
    }
    // Takes over payload and frees it, so the caller must not use it afterwards. Without one, an
    // empty dictionary is sent.
    void status(int code, const char* text, plist_t payload = nullptr) {
        plist_t empty = payload ? payload : plist_new_dict();
        mobilebackup2_send_status_response(client, code, text, empty);
        plist_free(empty);
    }
};

struct Outcome {
    // Stays 999 when the connection ends before the phone's verdict. No case expects that number,
    // so such a run fails its comparison.
    uint64_t error_code = 999;
    std::string description;
    std::vector<std::string> uploaded;
};

// Runs one backup, answering every phone request with success (no previous
// backup) except `fail`, which gets `code` and `text`.
Outcome run_backup(const std::string& fail = "", int code = 0, const char* text = nullptr) {
    Session s;
    double versions[] = {2.0, 2.1};
    double remote = 0;
    // This agrees on the backup protocol's version, apart from the DeviceLink exchange done while
    // connecting.
    EXPECT_EQ(mobilebackup2_version_exchange(s.client, versions, 2, &remote), MOBILEBACKUP2_E_SUCCESS);
    EXPECT_EQ(mobilebackup2_send_request(s.client, "Backup", kUdid, kUdid, nullptr), MOBILEBACKUP2_E_SUCCESS);
    Outcome out;
    // The bound keeps a phone that never finishes from holding the test forever.
    for (int steps = 0; steps < 100; ++steps) {
        plist_t msg = nullptr;
        char* name = nullptr;
        if (mobilebackup2_receive_message(s.client, &msg, &name) != MOBILEBACKUP2_E_SUCCESS) break;
        std::string kind = name ? name : "";
        free(name);
        bool failing = kind == fail;
        // The phone's last word: the second element of the message holds the error code, where 0
        // is success, and perhaps a description.
        if (kind == "DLMessageProcessMessage") {
            plist_t body = plist_array_get_item(msg, 1);
            plist_get_uint_val(plist_dict_get_item(body, "ErrorCode"), &out.error_code);
            if (plist_t d = plist_dict_get_item(body, "ErrorDescription")) {
                char* t = nullptr;
                plist_get_string_val(d, &t);
                out.description = t ? t : "";
                free(t);
            }
            // The break skips the common plist_free at the end of the loop.
            plist_free(msg);
            break;
        }
        if (kind == "DLMessageDownloadFiles") {
            uint32_t zero = 0, sent = 0;
            // A zero length closes the download stream without a file. Zero reads the same in
            // either byte order, so it needs no conversion.
            mobilebackup2_send_raw(s.client, reinterpret_cast<char*>(&zero), 4, &sent);  // nothing here yet
            s.status(0, nullptr);
        } else if (kind == "DLMessageGetFreeDiskSpace") {
            // 1 << 40 bytes is 1 TiB, ample for this backup. status() frees the number.
            s.status(0, nullptr, plist_new_uint(1ULL << 40));
        } else if (kind == "DLMessageUploadFiles") {
            // Read even when this step is to fail: the file data is already on its way and would
            // otherwise be taken for the next message.
            auto paths = s.drain_uploads();
            out.uploaded.insert(out.uploaded.end(), paths.begin(), paths.end());
            failing ? s.status(code, text) : s.status(0, nullptr);
        } else {
            failing ? s.status(code, text) : s.status(0, nullptr);
        }
        plist_free(msg);
    }
    return out;
}

class BackupHost : public ::testing::Test {
protected:
    BackupHost() {
        fs::create_directories(dir_ / "dcim");
        write_file(dir_ / "files/HomeDomain/Library/SMS/sms.db", "messages");
        auto device = PhoneSim::device(kUdid, dir_ / "dcim");
        // The folder's first level is the backup domain and the rest the path within it, here
        // HomeDomain and Library/SMS/sms.db.
        device["backup_files"] = (dir_ / "files").string();
        sim_ = std::make_unique<PhoneSim>(nlohmann::json{{"devices", {device}}});
    }
    TempDir dir_;
    std::unique_ptr<PhoneSim> sim_;
};

TEST_F(BackupHost, AHostThatFailsAStepEndsTheBackupWithThePhonesError) {
    // The first row fails nothing and is the control. The others show that the phone maps the
    // host's codes: -15 becomes 105, while -1 and -11 both become 1 and differ only in the text.
    struct Case {
        const char* fail;
        int code;
        const char* text;
        uint64_t phone_code;
        const char* phone_says;
    } cases[] = {
        {"", 0, nullptr, 0, ""},
        {"DLMessageUploadFiles", -15, "No space left on device", 105, "Not enough free disk space on the computer"},
        {"DLMessageCreateDirectory", -1, "Permission denied", 1, "could not create the folder"},
        {"DLMessageUploadFiles", -11, "Input/output error", 1, "Input/output error (-11)"},
    };
    for (const auto& c : cases) {
        // All cases use one simulator, so the phone must also be able to start a new backup after
        // a failed one.
        Outcome out = run_backup(c.fail, c.code, c.text);
        EXPECT_EQ(out.error_code, c.phone_code) << c.fail << " " << c.code;
        // The control's empty text is found in any description.
        EXPECT_NE(out.description.find(c.phone_says), std::string::npos) << c.fail << ": " << out.description;
        // A failed backup never reaches Status.plist; a good one ends with it.
        bool status_sent = !out.uploaded.empty() && out.uploaded.back() == std::string(kUdid) + "/Status.plist";
        EXPECT_EQ(status_sent, c.phone_code == 0) << c.fail;
    }
}

TEST_F(BackupHost, ThePhoneAgreesOnTheHighestCommonProtocolVersion) {
    struct Case {
        std::vector<double> offered;
        mobilebackup2_error_t result;
        double agreed;
    } cases[] = {
        {{2.0, 2.1}, MOBILEBACKUP2_E_SUCCESS, 2.1},
        {{2.0}, MOBILEBACKUP2_E_SUCCESS, 2.0},
        {{3.0}, MOBILEBACKUP2_E_NO_COMMON_VERSION, 0},
    };
    for (const auto& c : cases) {
        // A new connection for each offer, as the versions are agreed once at its start.
        Session s;
        std::vector<double> offered = c.offered;
        double remote = 0;
        EXPECT_EQ(mobilebackup2_version_exchange(s.client, offered.data(), static_cast<char>(offered.size()), &remote),
                  c.result);
        // Without a common version remote keeps the 0 it started with.
        EXPECT_EQ(remote, c.agreed);
    }
}

}  // namespace
}  // namespace velmora::testing
