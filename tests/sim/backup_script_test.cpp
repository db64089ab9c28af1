// Backup scripts: a simulated phone that plays given steps in place of its own
// backup, as Debian's stock idevicebackup2 and Velmora's own backup client see it.
#include <gtest/gtest.h>
#include <libimobiledevice/mobilebackup2.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "velmora/device/device_services.h"
#include "tests/sim/sim_support.h"
#include "tests/support/backup_builder.h"
#include "tests/support/backup_script.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace script;
using nlohmann::json;

// Runs backups against a simulated phone that follows a list of steps, and checks the client's
// verdict, the files left on the host and the simulator's log. The fixture holds the phone's
// files, the host's backup folder and one simulator at a time; start() replaces the simulator
// while both folders stay, so a scripted run can follow a normal one made by seed().
// stock_backup() and our_backup() give the same Outcome, which lets one table serve both clients.
// The last test feeds faulty scripts to the simulator program itself and reads its error messages.
constexpr const char* kUdid = "00008110-001A2B3C4D5E6F72";
const std::string kUdidFolder = kUdid;
const fs::path kSampleFiles = fs::path(VELMORA_SOURCE_DIR) / "tools/phone-sim/sample/backup_files";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where a backup keeps a file: in a folder named after the first two characters of its id, so an
// id beginning ab12 is stored under ab/.
std::string stored(const std::string& domain, const std::string& relative_path) {
    std::string id = BackupBuilder::file_id(domain, relative_path);
    return id.substr(0, 2) + "/" + id;
}

enum class Client { Stock, Ours };

// How a backup ended, for either client.
struct Outcome {
    bool succeeded = false;
    int exit_code = 0;    // the stock tool's; 0 for ours
    std::string says;     // the stock tool's output, or our client's failure "Kind: message"
};

Outcome stock_backup(const fs::path& backups, const std::string& options = "--full") {
    // Success is judged by the line the tool prints. The exit code is kept apart, so that a test
    // can check that the two agree.
    ToolRun run = run_tool("idevicebackup2 -u " + std::string(kUdid) + " backup " + options + " " + backups.string());
    return {has(run.output, "Backup Successful."), run.exit_code, run.output};
}

// `client`: "libimobiledevice" or "own".
Outcome our_backup(const fs::path& backups, const std::string& client, bool full = true) {
    try {
        // Any name but "own" selects the libimobiledevice client.
        auto services = client == "own" ? device::open_own_device_services() : device::open_imobiledevice_services();
        auto lockdown = services->connect(kUdid);
        auto service = lockdown->start_backup_service();
        service->backup(full, backups, nullptr);
        return {true, 0, ""};
    } catch (const Failure& f) {
        // Gives texts such as "usbmux: The connection to the iPhone was lost". Only Failure is
        // turned into an Outcome; another exception fails the test.
        return {false, 0, std::string(failure_source_name(f.source())) + ": " + f.what()};
    }
}

// A phone with a copy of the sample phone's files, the host's backup folder, and
// the simulator, started with or without a script.
class BackupScriptTest : public ::testing::Test {
protected:
    BackupScriptTest() {
        fs::create_directories(dir_ / "dcim");
        fs::create_directories(backups_);
        // A copy, so that the phone is served from the test's own folder and not from the source
        // tree.
        fs::copy(kSampleFiles, files_, fs::copy_options::recursive);
    }

    // Starts the phone anew. Without steps it runs its own backup, with steps it plays those
    // instead. The files and the host's backups are left as they are.
    void start(const std::optional<json>& steps) {
        sim_.reset();  // one simulator at a time: USBMUXD_SOCKET_ADDRESS is the process's
        auto device = PhoneSim::device(kUdid, dir_ / "dcim");
        device["backup_files"] = files_.string();
        if (steps) device["backup_script"] = *steps;
        sim_ = std::make_unique<PhoneSim>(json{{"devices", {device}}});
    }

    // A normal full backup, so that the host holds a finished one.
    void seed() {
        // Always made with the stock tool and no script, whichever client is tested next. The
        // simulator it leaves running is replaced by the caller's next start().
        start(std::nullopt);
        Outcome seeded = stock_backup(backups_);
        // The assertion leaves only seed() itself: the calling test goes on, already marked as
        // failed.
        ASSERT_TRUE(seeded.succeeded) << seeded.says << sim_->log();
    }

    Outcome backup(Client client, const std::string& ours = "libimobiledevice") {
        // The name in ours has no effect for the stock client.
        return client == Client::Stock ? stock_backup(backups_) : our_backup(backups_, ours);
    }

    // Must stay ahead of files_ and backups_, whose initial values are built from it. sim_ comes
    // last and so is destroyed first.
    TempDir dir_;
    fs::path files_ = dir_ / "files";
    fs::path backups_ = dir_ / "backups";
    std::unique_ptr<PhoneSim> sim_;
};

// Our backup over each of Velmora's phone clients.
class BackupScriptClients : public BackupScriptTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BackupScriptClients, EachStepAsTheHostSeesIt) {
    // Scripts name files from the backup root, with the UDID folder in front. The file column of
    // the table below leaves that folder out.
    const std::string sms = kUdidFolder + "/" + stored("HomeDomain", "Library/SMS/sms.db");
    const std::string xml_refusal =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>"
        "<string>DLMessageProcessMessage</string><dict><key>ErrorCode</key><integer>33</integer>"
        "<key>ErrorDescription</key><string>Said in XML</string></dict></array></plist>";
    // "hello " three times gives 18 bytes, trailing space included, which is the content the table
    // expects.
    File note;
    note.path = kUdidFolder + "/note.txt";
    note.data = "hello ";
    note.repeat = 3;
    // The phone announces this file but ends it with an error text in place of its data. The stock
    // tool reports the text and the backup still succeeds.
    File unreadable;
    unreadable.device = "MediaDomain/Library/SMS/Attachments/x.heic";
    unreadable.path = kUdidFolder + "/x.heic";
    unreadable.end = "remote_error";
    unreadable.error_text = "The photo is only in iCloud";
    // With a finished backup already on the host, finish(0) and no new status is a success for the
    // stock tool, but "no finished status" for our client. The dripped file is put together by
    // hand: an upload stream left open, the file's names, five blocks of one "x" each, and then
    // the end of both file and stream, which gives "xxxxx".
    struct Case {
        const char* label;
        Client client;
        bool seeded;  // the host holds a finished backup first
        json steps;
        bool succeeds;
        std::string says;       // in the client's output or failure
        std::string log_says;   // in the simulator's log
        std::string file;       // relative to the host's UDID folder, checked after the run:
        std::optional<std::string> content;  // its content, or absent when none
        bool listed_after = true;  // the phone is still in the usbmux listing
        bool exports = false;      // the messages export reads the backup whole
    } cases[] = {
        {"the normal backup in parts, with an explicit finish", Client::Stock, false,
         {stage("prepare"), stage("make_folders"), stage("upload_files"), stage("upload_manifest"),
          stage("upload_status"), finish(0)},
         true, "Received 8 files from device.", "", "", std::nullopt, true, true},
        {"the same parts for our client", Client::Ours, false,
         {stage("prepare"), stage("make_folders"), stage("upload_files"), stage("upload_manifest"),
          stage("upload_status"), finish(0)},
         true, "", "", "", std::nullopt, true, true},
        {"a finished backup that is not there fails", Client::Ours, false,
         {stage("prepare"), stage("make_folders"), stage("upload_files"), finish(0)},
         false, "no finished status", "", "", std::nullopt},
        {"finish with a code, stock", Client::Stock, true, {finish(17, "The phone is busy")},
         false, "ErrorCode 17: The phone is busy", "", "", std::nullopt},
        {"finish with a code, ours", Client::Ours, true, {finish(17, "The phone is busy")},
         false, "backup_service: The iPhone refused the backup (error 17: The phone is busy)", "", "", std::nullopt},
        {"a removal reaches the host", Client::Stock, true,
         {send_plist(remove_items({sms})), recv_status(), finish(0)},
         true, "Removing 1 file", "the host answered 0", stored("HomeDomain", "Library/SMS/sms.db"), std::nullopt},
        // Without a status of its own the backup is not finished: the removal is undone.
        {"our client undoes a removal that no finished status follows", Client::Ours, true,
         {send_plist(remove_items({sms})), recv_status(), finish(0)},
         false, "no finished status", "the host answered 0", "", std::nullopt},
        {"an XML message", Client::Stock, true, {send_plist(plist_b64(xml_refusal))},
         false, "ErrorCode 33: Said in XML", "", "", std::nullopt},
        {"a download is answered", Client::Stock, true,
         {send_plist(download_files({kUdidFolder + "/Status.plist", kUdidFolder + "/nothing"})), recv_download(),
          finish(0)},
         true, "Backup Successful.", "the host delivered 1 file(s) whole", "", std::nullopt},
        {"an uploaded file repeats its data", Client::Stock, true,
         {upload_stream({note}), recv_status(), finish(0)},
         true, "Backup Successful.", "the host answered 0", "note.txt", "hello hello hello "},
        {"a file the phone could not read", Client::Stock, true,
         {upload_stream({unreadable}), recv_status(), finish(0)},
         true, "Received an error message from device: The photo is only in iCloud", "", "", std::nullopt},
        {"a file dripped in single bytes", Client::Stock, true,
         {upload_stream({}, false), send_raw(file_names("HomeDomain/drip", kUdidFolder + "/dripped")),
          drip(data_block("x"), 20, 5), send_raw(end_block() + stream_end()), recv_status(), finish(0)},
         true, "Backup Successful.", "", "dripped", "xxxxx"},
        {"data without end, then the phone closes", Client::Ours, true,
         {endless_data(65536, 4 << 20), close_connection()},
         false, "usbmux: ", "stopped at step 2 (close)", "ff/endless", std::nullopt},
        {"garbage instead of a message", Client::Stock, true, {send_raw(std::string("\0\0\0\x05junk!", 9))},
         false, "Could not receive from mobilebackup2", "", "", std::nullopt},
        {"close, stock", Client::Stock, false, {stage("prepare"), close_connection()},
         false, "Could not receive from mobilebackup2", "stopped at step 2 (close)", "", std::nullopt},
        {"close, ours", Client::Ours, false, {close_connection()},
         false, "usbmux: The connection to the iPhone was lost", "", "", std::nullopt},
        {"unplug, stock", Client::Stock, false, {stage("prepare"), unplug()},
         false, "Could not receive from mobilebackup2", "stopped at step 2 (unplug)", "", std::nullopt, false},
        {"unplug, ours", Client::Ours, true, {unplug()},
         false, "usbmux: ", "", "", std::nullopt, false},
        {"sleep, then finish with nothing sent", Client::Ours, true, {sleep_ms(300), finish(0)},
         false, "no finished status", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The stock tool's cases do not depend on our client: run them once.
        if (c.client == Client::Stock && GetParam() != "libimobiledevice") continue;
        SCOPED_TRACE(c.label);
        // No case may find files of the one before it: several expect a file to be absent.
        fs::remove_all(backups_);
        fs::create_directories(backups_);
        // Comes before start(), because seeding runs a phone without a script, which the scripted
        // one then replaces.
        if (c.seeded) seed();
        start(c.steps);
        Outcome out = backup(c.client, GetParam());
        EXPECT_EQ(out.succeeded, c.succeeds) << out.says << sim_->log();
        // An empty expectation is found in any text, so such a row checks nothing here. The same
        // holds for the log below.
        EXPECT_TRUE(has(out.says, c.says)) << out.says;
        // Our client's Outcome has exit code 0 even for a failure, so only the stock tool's is
        // checked.
        if (c.client == Client::Stock && !c.succeeds) {
            EXPECT_NE(out.exit_code, 0) << out.says;
        }
        EXPECT_TRUE(has(sim_->log(), c.log_says)) << sim_->log();
        // Three cases: no name checks nothing, a name with content must match exactly, and a name
        // without content must not exist on the host.
        if (!c.file.empty()) {
            fs::path file = backups_ / kUdid / c.file;
            if (c.content) {
                EXPECT_EQ(read_file(file), *c.content);
            } else {
                EXPECT_FALSE(fs::exists(file)) << file;
            }
        }
        // Asked of usbmux after the run: closing a connection leaves the phone attached,
        // unplugging takes it off the list.
        EXPECT_EQ(has(run_tool("idevice_id -l").output, kUdid), c.listed_after);
        if (c.exports) {
            // Input comes from /dev/null, so the program cannot sit waiting for an answer.
            auto exported = run_tool(std::string(VELMORA_BIN_DIR) + "/velmora-messages " + (backups_ / kUdid).string() +
                                     " " + (dir_ / "export").string() + " </dev/null");
            EXPECT_TRUE(has(exported.output, "Exported 10 messages in 3 conversations, 3 attachment files."))
                << exported.output;
            // The next case that exports starts with no folder from this one.
            fs::remove_all(dir_ / "export");
        }
    }
}

// The rows of a backup's Manifest.db, in order.
std::vector<std::string> manifest_rows(const fs::path& db_file) {
    // Stays empty when the database cannot be opened or queried, so a caller comparing two results
    // must also check that they hold rows.
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed as
        // well.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // hex() turns the binary column into text that can be compared, and the sorting makes the
    // result independent of the order of insertion.
    sqlite3_prepare_v2(db, "SELECT fileID, domain, relativePath, flags, hex(file) FROM Files ORDER BY fileID", -1, &st,
                       nullptr);
    // st is null if the query could not be prepared. The loop is then skipped, and finalizing null
    // does nothing.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < 5; ++i) row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "|";
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Every file of a backup folder (path -> content), without the host's Info.plist
// and the plists that carry the time of the backup.
std::map<std::string, std::string> backup_contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::string rel = fs::relative(entry.path(), folder).string();
        // Manifest.db is left out too, since manifest_rows() compares it by its rows rather than
        // its bytes. The names match only at the top of the folder, because rel is the whole
        // relative path.
        if (rel == "Info.plist" || rel == "Status.plist" || rel == "Manifest.plist" || rel == "Manifest.db") continue;
        out[rel] = read_file(entry.path());
    }
    return out;
}

// Runs the table once for each client. The name becomes the end of the test's name, where
// GoogleTest wants letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Clients, BackupScriptClients, ::testing::Values("libimobiledevice", "own"),
                         [](const auto& info) { return info.param; });

// Makes a full and then an incremental backup, first without a script and then with the single
// stage "all", and expects the same result from both.
TEST_F(BackupScriptTest, TheStageAllIsTheNormalBackup) {
    struct Case {
        const char* label;
        std::optional<json> steps;
    } cases[] = {{"no script", std::nullopt}, {"all", json{stage("all")}}};
    std::vector<Outcome> outcomes;
    std::vector<std::map<std::string, std::string>> contents;
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(backups_);
        fs::create_directories(backups_);
        start(c.steps);
        Outcome full = stock_backup(backups_);
        ASSERT_TRUE(full.succeeded) << full.says << sim_->log();
        // and the incremental one after it
        Outcome again = stock_backup(backups_, "");
        ASSERT_TRUE(again.succeeded) << again.says << sim_->log();
        // Only the second run's output is kept, while the contents and rows show the folder after
        // both. Index 0 is the run without a script, 1 the one with "all".
        outcomes.push_back(again);
        contents.push_back(backup_contents(backups_ / kUdid));
        rows.push_back(manifest_rows(backups_ / kUdid / "Manifest.db"));
    }
    // Three files, where the full backup in the table above received eight: the second run was
    // indeed incremental.
    EXPECT_TRUE(has(outcomes[0].says, "Received 3 files from device.")) << outcomes[0].says;
    EXPECT_TRUE(has(outcomes[1].says, "Received 3 files from device.")) << outcomes[1].says;
    EXPECT_EQ(contents[0], contents[1]);
    // Two unreadable databases would both give no rows and compare as equal, so this has to hold
    // for the next check to mean anything.
    EXPECT_FALSE(rows[0].empty());
    EXPECT_EQ(rows[0], rows[1]);
}

// A host that goes away while the phone waits: the script stops at once rather
// than sleeping on (the ten minutes asked for here are far beyond the bound).
TEST_F(BackupScriptTest, AScriptStopsWhenTheHostGoesAway) {
    // Two ways to wait ten minutes: one sleep of 600,000 ms, or ten pieces sent 60,000 ms apart.
    for (const json& steps : {json{sleep_ms(600000)}, json{drip("x", 60000, 10)}}) {
        SCOPED_TRACE(steps.dump());
        start(steps);
        {
            // Lives in the inner block, so that the device and lockdown connections are closed as
            // well before the log is watched.
            Afc afc(kUdid);
            lockdownd_service_descriptor_t service = nullptr;
            mobilebackup2_client_t client = nullptr;
            ASSERT_EQ(lockdownd_start_service(afc.lockdown, MOBILEBACKUP2_SERVICE_NAME, &service), LOCKDOWN_E_SUCCESS);
            ASSERT_EQ(mobilebackup2_client_new(afc.device, service, &client), MOBILEBACKUP2_E_SUCCESS);
            double versions[] = {2.0, 2.1};
            double remote = 0;
            EXPECT_EQ(mobilebackup2_version_exchange(client, versions, 2, &remote), MOBILEBACKUP2_E_SUCCESS);
            // The host reads nothing after this request, so it leaves while the phone is still on
            // its first step.
            EXPECT_EQ(mobilebackup2_send_request(client, "Backup", kUdid, kUdid, nullptr), MOBILEBACKUP2_E_SUCCESS);
            // Closing this connection is the event under test: the simulator has to notice it in
            // the middle of its wait.
            mobilebackup2_client_free(client);
            lockdownd_service_descriptor_free(service);
        }
        // A bound against a hang only, far beyond what stopping takes.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Watches the log rather than pausing for a fixed time, so the test ends soon after the
        // script stops. The bound of two minutes is well below the ten of the script, so a script
        // that slept on would fail.
        while (!has(sim_->log(), "stopped at step 1") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Checked once more, because the loop also ends when the time is up.
        EXPECT_TRUE(has(sim_->log(), "stopped at step 1")) << sim_->log();
    }
}

// Needs no fixture and no connection: the simulator program is run directly and has to refuse each
// script and exit.
TEST(BackupScriptFile, BadScriptsAreClearErrors) {
    TempDir dir;
    fs::create_directories(dir / "dcim");
    const std::string sim = std::string(VELMORA_BIN_DIR) + "/velmora-phone-sim";
    // Each row has one mistake, and the message must name it. Steps and files are counted from 1,
    // so an unknown op in the second place is reported as step 2. The sleep of 700,000 ms is too
    // long, while the 600,000 ms used in the test above is accepted.
    struct Case {
        const char* label;
        std::string script;  // no file when empty
        std::string message;
    } cases[] = {
        {"no file", "", "\"backup_script\" names no readable file"},
        {"bad json", "[{", "is not valid JSON"},
        {"not a list", R"({"op": "close"})", "must hold a list of steps"},
        {"no op", R"([{"name": "prepare"}])", "step 1: \"op\" is missing"},
        {"unknown op", R"([{"op": "close"}, {"op": "explode"}])", "step 2: unknown op \"explode\""},
        {"unknown key", R"([{"op": "sleep", "ms": 5, "seconds": 1}])", "step 1 (\"sleep\"): unknown key \"seconds\""},
        {"bad stage", R"([{"op": "stage", "name": "everything"}])", "\"name\" must be one of"},
        {"stage before prepare", R"([{"op": "stage", "name": "upload_files"}])",
         "\"upload_files\" needs a \"prepare\" stage before it"},
        {"bad base64", R"([{"op": "send_raw", "b64": "no spaces!"}])", "\"b64\" must be base64 text"},
        {"no plist", R"([{"op": "send_plist", "b64": "aGVsbG8gd29ybGQ="}])", "does not hold a property list"},
        {"sleep too long", R"([{"op": "sleep", "ms": 700000}])", "\"ms\" must be a number of milliseconds"},
        {"finish without code", R"([{"op": "finish", "text": "x"}])", "\"code\" is missing"},
        {"negative code", R"([{"op": "finish", "code": -1}])", "\"code\" must be a whole number"},
        {"bad end", R"([{"op": "upload_stream", "files": [{"path": "U/a", "end": "maybe"}]}])",
         "step 1 (\"upload_stream\"), file 1: \"end\" must be one of"},
        {"file without path", R"([{"op": "upload_stream", "files": [{"data_b64": ""}]}])",
         "file 1: \"path\" is missing"},
        {"stray error text", R"([{"op": "upload_stream", "files": [{"path": "U/a", "error_text": "x"}]}])",
         "\"error_text\" goes only with"},
        {"no block", R"([{"op": "endless_data", "block": 0, "limit_bytes": 10}])",
         "\"block\" must be a whole number of 1"},
        {"no limit", R"([{"op": "endless_data", "block": 10}])", "\"limit_bytes\" is missing"},
        {"drip without count", R"([{"op": "drip", "every_ms": 5, "b64": "eA=="}])", "\"count\" is missing"},
        {"terminate not a flag", R"([{"op": "upload_stream", "files": [], "terminate": 0}])",
         "\"terminate\" must be true or false"},
    };
    // Numbers the file names, so that each case has a script and a scenario of its own in the
    // shared folder.
    int i = 0;
    for (const auto& c : cases) {
        ++i;
        const std::string script_name = "script" + std::to_string(i) + ".json";
        // The first row writes nothing, and its scenario names a script that does not exist.
        if (!c.script.empty()) write_file(dir / script_name, c.script);
        // The script and the dcim folder are given by bare name and lie in the same folder as the
        // scenario.
        json device = {{"udid", "SCRIPT-1"}, {"name", "N"}, {"dcim", "dcim"}, {"backup_script", script_name}};
        const fs::path scenario = dir / ("scenario" + std::to_string(i) + ".json");
        write_file(scenario, json{{"devices", {device}}}.dump());
        auto run = run_tool(sim + " --scenario " + scenario.string() + " --port 0 </dev/null");
        // The program must exit by itself with 1. If it accepted a script, it would not give this
        // error.
        EXPECT_EQ(run.exit_code, 1) << c.label << ": " << run.output;
        // All messages open with the device's place in the list, its UDID and the setting at
        // fault, so that a scenario with several phones stays readable.
        EXPECT_TRUE(has(run.output, "device 1 (SCRIPT-1): \"backup_script\" ")) << c.label << ": " << run.output;
        EXPECT_TRUE(has(run.output, c.message)) << c.label << ": " << run.output;
    }
}

}  // namespace
}  // namespace velmora::testing
