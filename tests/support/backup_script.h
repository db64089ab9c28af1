#pragma once
// Backup scripts for the simulated iPhone: the steps its backup service plays in
// place of its own backup (tools/phone-sim/README.md, "Backup scripts"). Each
// function gives one step as JSON; a phone gets its script through PhoneSim:
//
//   using namespace velmora::testing::script;
//   auto device = PhoneSim::device(udid, dcim);
//   device["backup_files"] = files.string();
//   device["backup_script"] = {stage("prepare"), send_plist(remove_items({udid + "/Status.plist"})),
//                              recv_status(), finish(0)};
//   PhoneSim sim(nlohmann::json{{"devices", {device}}});
//
// (PhoneSim writes a list given as "backup_script" to a file beside the scenario.)
// Builders of DeviceLink messages give the base64 of a binary property list, ready
// for send_plist; byte arguments (send_raw, drip, file data) are plain bytes.
// Builders throw std::invalid_argument for input the simulator would refuse.
// Threading: plain functions, safe from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

namespace velmora::testing::script {

using Step = nlohmann::json;

// One file of an upload stream. `end`: "ok", "remote_error" (an error block with
// `error_text` instead of the end block) or "zero" (a bare zero length).
struct File {
    std::string device;  // the phone's name for it ("HomeDomain/Library/SMS/sms.db"); empty: `path`
    std::string path;    // where the host stores it, relative to the backup folder ("UDID/ab/ab12...")
    std::string data;    // sent `repeat` times over
    std::uint64_t repeat = 1;
    std::string end = "ok";
    std::string error_text;  // "remote_error" only; empty: the simulator's own text
};

// --- steps --------------------------------------------------------------------
// `name`: "prepare", "make_folders", "upload_files", "upload_manifest",
// "remove_gone", "upload_status" or "all" (the whole normal backup with its end).
Step stage(const std::string& name);
Step send_plist(const std::string& plist_b64);  // the base64 of a property list, e.g. from remove_items()
Step send_raw(const std::string& bytes);
Step recv_status();
Step recv_download();
// DLMessageUploadFiles (unless `message` is false), the files, then the closing
// zero length (unless `terminate` is false).
Step upload_stream(const std::vector<File>& files, bool terminate = true, bool message = true);
// DLMessageUploadFiles (unless `message` is false) and one file at `path` (empty:
// UDID/ff/endless) whose data goes on in `block`-byte blocks until `limit_bytes`.
Step endless_data(std::uint64_t block, std::uint64_t limit_bytes, const std::string& path = "", bool message = true);
// `bytes` sent `count` times, `every_ms` apart.
Step drip(const std::string& bytes, double every_ms, std::uint64_t count);
Step sleep_ms(double ms);
// The final DLMessageProcessMessage (ErrorCode `code`, ErrorDescription `text`
// when not empty) and the disconnect.
Step finish(std::uint64_t code, const std::string& text = "");
Step close_connection();
Step unplug();

// --- DeviceLink messages, as base64 for send_plist ----------------------------
std::string base64(const std::string& bytes);
// A property list as binary.
std::string plist_b64(plist_t node);
// Property-list text (XML, or binary bytes) as it is; checked to parse.
std::string plist_b64(const std::string& plist_text);
// A message from JSON: strings, whole numbers (unsigned integers), other numbers
// (reals), booleans, lists (arrays) and objects (dictionaries); e.g.
// dl_message({"DLMessageRemoveItems", {"UDID/ab/ab12..."}, nlohmann::json::object(), 0.0}).
std::string dl_message(const nlohmann::json& array);

std::string remove_items(const std::vector<std::string>& paths, double progress = 0);
std::string create_directory(const std::string& path);
std::string contents_of_directory(const std::string& path);
std::string download_files(const std::vector<std::string>& paths, double progress = 0);
std::string move_items(const std::map<std::string, std::string>& from_to, double progress = 0);
std::string copy_item(const std::string& from, const std::string& to);
std::string upload_files(std::uint64_t bytes, double progress = 0);
std::string get_free_disk_space();
std::string disconnect();

// --- pieces of an upload stream, as bytes for send_raw and drip ----------------
std::string file_names(const std::string& device, const std::string& path);  // both u32-length names
std::string data_block(const std::string& data);                             // u32 n+1, 0x0C, data
std::string end_block();                                                     // u32 1, 0x00
std::string stream_end();                                                    // u32 0

}  // namespace velmora::testing::script
