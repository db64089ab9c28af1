#pragma once
// A backup script: the steps a phone's backup service plays in place of its own
// backup when the host asks for one, so that tests can meet a phone that sends
// only some of a backup, odd messages, broken file streams or nothing at all. The
// steps are read and checked with the scenario, so a typo in a script stops the
// simulator at start like any other scenario error. See tools/phone-sim/README.md.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::phonesim {

// One file of an upload_stream step.
struct ScriptFile {
    enum class End { Ok, RemoteError, Zero };

    std::string device_path;
    std::string backup_path;
    std::string data;  // sent `repeat` times over, as it is (never encrypted)
    std::uint64_t repeat = 1;
    End end = End::Ok;
    std::string error_text;  // End::RemoteError
};

struct ScriptStep {
    enum class Op {
        Stage, SendPlist, SendRaw, RecvStatus, RecvDownload, UploadStream, EndlessData, Drip, Sleep, Finish,
        Close, Unplug
    };

    Op op = Op::Stage;
    std::string op_name;  // as written, for the log

    std::string stage;                 // Stage: "prepare", ..., "all"
    std::string bytes;                 // SendPlist (a whole property list), SendRaw, Drip
    std::vector<ScriptFile> files;     // UploadStream
    bool message = true;               // UploadStream, EndlessData: DLMessageUploadFiles first
    bool terminate = true;             // UploadStream: the closing zero length last
    std::string device_path;           // EndlessData
    std::string backup_path;           // EndlessData; empty: TargetIdentifier + "/ff/endless"
    std::uint64_t block = 0;           // EndlessData: bytes per data block
    std::uint64_t limit_bytes = 0;     // EndlessData
    double every_ms = 0;               // Drip
    std::uint64_t count = 0;           // Drip
    double ms = 0;                     // Sleep
    std::uint64_t code = 0;            // Finish
    std::string text;                  // Finish
};

using BackupScript = std::vector<ScriptStep>;

// The stage names in the order of the normal backup, then "all".
extern const std::vector<std::string> kScriptStages;

// Reads and checks a script file (a JSON list of steps). Throws ScenarioError
// whose message names the step and the field ("step 3 (\"drip\"): \"count\" ...").
BackupScript load_backup_script(const std::filesystem::path& file);

}  // namespace velmora::phonesim
