// The simulated iPhone's backup service against Debian's stock idevicebackup2
// (a client nobody here wrote), and the messages export reading what it wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "tests/sim/sim_support.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUdid = "00008110-001A2B3C4D5E6F70";
const fs::path kSampleFiles = fs::path(VELMORA_SOURCE_DIR) / "tools/phone-sim/sample/backup_files";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The phone's messages database in a scenario folder, changed as the user would by texting.
void add_message(const fs::path& files, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((files / "HomeDomain/Library/SMS/sms.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "INSERT INTO message (guid, text, handle_id, service, date, is_from_me) VALUES ('NEW-1', '" + text +
        "', 1, 'iMessage', 736600000000000000, 0);"
        "INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date FROM message "
        "WHERE guid = 'NEW-1';";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class Backup : public ::testing::Test {
protected:
    // A phone holding a copy of the sample phone's backup files, with `extra` scenario keys.
    void start(const nlohmann::json& extra = nlohmann::json::object()) {
        fs::create_directories(dir_ / "dcim");
        fs::copy(kSampleFiles, files_, fs::copy_options::recursive);
        auto device = PhoneSim::device(kUdid, dir_ / "dcim");
        device["backup_files"] = files_.string();
        for (const auto& [key, value] : extra.items()) device[key] = value;
        sim_ = std::make_unique<PhoneSim>(nlohmann::json{{"devices", {device}}});
        fs::create_directories(backups_);
    }

    ToolRun backup(const std::string& options = "") {
        return run_tool("idevicebackup2 -u " + std::string(kUdid) + " backup " + options + " " + backups_.string());
    }

    // velmora-messages on the phone's backup folder; the password (if any) from a file.
    ToolRun export_messages(const std::string& password = "") {
        std::string command = std::string(VELMORA_BIN_DIR) + "/velmora-messages " + (backups_ / kUdid).string() +
                              " " + (dir_ / ("export" + std::to_string(++exports_))).string();
        if (!password.empty()) {
            write_file(dir_ / "password.txt", password + "\n");
            command += " --password-file " + (dir_ / "password.txt").string();
        }
        return run_tool(command + " </dev/null");
    }

    TempDir dir_;
    fs::path files_ = dir_ / "files";
    fs::path backups_ = dir_ / "backups";
    std::unique_ptr<PhoneSim> sim_;
    int exports_ = 0;
};

TEST_F(Backup, StockToolFullThenIncrementalAndTheExportFollowsThePhone) {
    start();
    auto full = backup("--full");
    ASSERT_TRUE(has(full.output, "Backup Successful.")) << full.output << sim_->log();
    EXPECT_TRUE(has(full.output, "Full backup mode.")) << full.output;
    for (const char* name : {"Info.plist", "Status.plist", "Manifest.plist", "Manifest.db"})
        EXPECT_TRUE(fs::is_regular_file(backups_ / kUdid / name)) << name;
    auto first = export_messages();
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_TRUE(has(first.output, "Exported 10 messages in 3 conversations, 3 attachment files.")) << first.output;

    // Nothing changed: only the manifest and the status travel again.
    auto same = backup();
    ASSERT_TRUE(has(same.output, "Backup Successful.")) << same.output << sim_->log();
    EXPECT_TRUE(has(same.output, "Incremental backup mode.")) << same.output;
    EXPECT_TRUE(has(same.output, "Received 3 files from device.")) << same.output;

    // A new message and a deleted attachment show in the next backup and export.
    add_message(files_, "Back home safe");
    fs::remove(files_ / "MediaDomain/Library/SMS/Attachments/9e/14/A1B2C3D4-0003/view.mp4");
    auto changed = backup();
    ASSERT_TRUE(has(changed.output, "Backup Successful.")) << changed.output << sim_->log();
    EXPECT_TRUE(has(changed.output, "Removing 1 file")) << changed.output;
    auto second = export_messages();
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_TRUE(has(second.output, "Exported 11 messages in 3 conversations, 2 attachment files.")) << second.output;
    EXPECT_TRUE(has(read_file(dir_ / "export2/conversations/Alice Smith.html"), "Back home safe"));
}

// File times have whole seconds in a backup's records: a file rewritten (same
// size) right after the backup that sent it must still be sent again.
TEST_F(Backup, AFileRewrittenWithinTheSecondOfItsBackupIsSentAgain) {
    start();
    const fs::path photo = files_ / "MediaDomain/Library/SMS/Attachments/4a/10/A1B2C3D4-0001/IMG_0001.jpg";
    const std::string rewritten(fs::file_size(photo), 'x');
    write_file(photo, std::string(rewritten.size(), 'o'));  // likely in the second of the scan
    ASSERT_TRUE(has(backup("--full").output, "Backup Successful."));
    write_file(photo, rewritten);
    auto again = backup();
    ASSERT_TRUE(has(again.output, "Backup Successful.")) << again.output;
    ASSERT_EQ(export_messages().exit_code, 0);
    EXPECT_EQ(read_file(dir_ / "export1/Message Media/Alice Smith/IMG_0001.jpg"), rewritten);
}

TEST_F(Backup, EncryptedPhoneGivesABackupOnlyItsPasswordOpens) {
    start({{"backup_password", "orchard 42"}, {"backup_password_rounds", 10}});
    auto info = run_tool("ideviceinfo -u " + std::string(kUdid) + " -q com.apple.mobile.backup -k WillEncrypt");
    EXPECT_EQ(info.output, "true\n");
    auto full = backup("--full");
    ASSERT_TRUE(has(full.output, "Backup Successful.")) << full.output << sim_->log();
    EXPECT_TRUE(has(full.output, "Backup will be encrypted.")) << full.output;
    // Nothing readable in the clear: neither the index nor the messages database.
    EXPECT_FALSE(has(read_file(backups_ / kUdid / "Manifest.db"), "SQLite format 3"));

    struct Case {
        const char* password;
        int code;
        const char* says;
    } cases[] = {
        {"orchard 42", 0, "Exported 10 messages in 3 conversations, 3 attachment files."},
        {"orchard 43", 1, "wrong password"},
    };
    for (const auto& c : cases) {
        auto run = export_messages(c.password);
        EXPECT_EQ(run.exit_code, c.code) << c.password << ": " << run.output;
        EXPECT_TRUE(has(run.output, c.says)) << c.password << ": " << run.output;
    }

    // The incremental backup keeps the keybag and re-encrypts only what changed.
    add_message(files_, "Encrypted hello");
    auto changed = backup();
    ASSERT_TRUE(has(changed.output, "Backup Successful.")) << changed.output << sim_->log();
    EXPECT_TRUE(has(changed.output, "Incremental backup mode.")) << changed.output;
    EXPECT_TRUE(has(changed.output, "Received 4 files from device.")) << changed.output;
    auto after = export_messages("orchard 42");
    EXPECT_TRUE(has(after.output, "Exported 11 messages")) << after.output;
}

TEST_F(Backup, RefusalUnplugAndSlowLinksAsTheStockToolSeesThem) {
    struct Case {
        const char* label;
        nlohmann::json keys;
        bool succeeds;
        const char* says;
    } cases[] = {
        {"refused", {{"backup_refusal", {{"code", 208}, {"text", "Backup is not allowed by a profile"}}}}, false,
         "ErrorCode 208: Backup is not allowed by a profile"},
        {"slow link", {{"throughput_mbps", 50}, {"latency_ms", 2}}, true, "Received 8 files from device."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::copy(kSampleFiles, dir / "files", fs::copy_options::recursive);
        fs::create_directories(dir / "dcim");
        fs::create_directories(dir / "backups");
        auto device = PhoneSim::device(kUdid, dir / "dcim");
        device["backup_files"] = (dir / "files").string();
        for (const auto& [key, value] : c.keys.items()) device[key] = value;
        PhoneSim sim(nlohmann::json{{"devices", {device}}});
        auto run = run_tool("idevicebackup2 -u " + std::string(kUdid) + " backup --full " + (dir / "backups").string());
        EXPECT_EQ(has(run.output, "Backup Successful."), c.succeeds) << c.label << ": " << run.output;
        EXPECT_TRUE(has(run.output, c.says)) << c.label << ": " << run.output;
    }
}

TEST_F(Backup, UnpluggedMidBackupTheEarlierBackupStaysReadable) {
    start();
    ASSERT_TRUE(has(backup("--full").output, "Backup Successful."));
    // A big new attachment: the phone vanishes after part of it has gone out.
    write_file(files_ / "MediaDomain/Library/SMS/Attachments/aa/01/BIG/movie.mov", std::string(3 << 20, 'm'));
    sim_.reset();
    auto device = PhoneSim::device(kUdid, dir_ / "dcim");
    device["backup_files"] = files_.string();
    device["disappear_after_bytes"] = 1 << 20;
    sim_ = std::make_unique<PhoneSim>(nlohmann::json{{"devices", {device}}});

    auto cut = backup();
    EXPECT_FALSE(has(cut.output, "Backup Successful.")) << cut.output;
    EXPECT_EQ(run_tool("idevice_id -l").output, "");
    // The host still has the previous finished backup: status, manifest and files.
    auto old = export_messages();
    EXPECT_TRUE(has(old.output, "Exported 10 messages in 3 conversations, 3 attachment files.")) << old.output;

    sim_->command(std::string("plug ") + kUdid);
    auto again = backup();
    EXPECT_TRUE(has(again.output, "Backup Successful.")) << again.output << sim_->log();
    EXPECT_TRUE(has(again.output, "Incremental backup mode.")) << again.output;
}

// What a new user gets from "Back up messages" without a phone.
TEST(SamplePhone, BacksUpConversationsWithAttachmentsAndContacts) {
    TempDir dir;
    PhoneSim sim(fs::path(VELMORA_SOURCE_DIR) / "tools/phone-sim/sample/scenario.json");
    const std::string udid = "00008110-000A1B2C3D4E5F60";
    fs::create_directories(dir / "backups");
    auto run = run_tool("idevicebackup2 -u " + udid + " backup --full " + (dir / "backups").string());
    ASSERT_TRUE(has(run.output, "Backup Successful.")) << run.output;
    auto exported = run_tool(std::string(VELMORA_BIN_DIR) + "/velmora-messages " + (dir / "backups" / udid).string() +
                             " " + (dir / "export").string() + " </dev/null");
    EXPECT_TRUE(has(exported.output, "Exported 10 messages in 3 conversations, 3 attachment files.")) << exported.output;
    // Contacts give the conversations their names.
    for (const char* page : {"Alice Smith.html", "Weekend trip.html", "+15550009999.html"})
        EXPECT_TRUE(fs::is_regular_file(dir / "export/conversations" / page)) << page;
}

TEST(SyncLock, OneClientAtATimeHoldsTheSyncLockFile) {
    TempDir dir;
    fs::create_directories(dir / "dcim");
    PhoneSim sim(nlohmann::json{{"devices", {PhoneSim::device(kUdid, dir / "dcim")}}});
    Afc first(kUdid), second(kUdid);
    uint64_t a = 0, b = 0;
    ASSERT_EQ(afc_file_open(first.afc, "/com.apple.itunes.lock_sync", AFC_FOPEN_RW, &a), AFC_E_SUCCESS);
    ASSERT_EQ(afc_file_open(second.afc, "/com.apple.itunes.lock_sync", AFC_FOPEN_RW, &b), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_lock(first.afc, a, AFC_LOCK_EX), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_lock(second.afc, b, AFC_LOCK_EX), AFC_E_OP_WOULD_BLOCK);
    EXPECT_EQ(afc_file_lock(first.afc, a, AFC_LOCK_UN), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_lock(second.afc, b, AFC_LOCK_EX), AFC_E_SUCCESS);
    // Closing the holder's handle frees the lock too, as with a client that goes away.
    EXPECT_EQ(afc_file_close(second.afc, b), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_lock(first.afc, a, AFC_LOCK_EX), AFC_E_SUCCESS);
    // The file is not listed with the phone's folders.
    std::vector<std::string> names;
    ASSERT_EQ(first.list("/", names), AFC_E_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "DCIM"}));
}

}  // namespace
}  // namespace velmora::testing
