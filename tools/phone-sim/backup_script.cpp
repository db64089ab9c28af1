/*
 * Reads a JSON list of steps and turns it into the checked list that the backup service plays
 * later. load_backup_script() parses the file and hands each entry to read_step(), which looks up
 * the op, refuses keys the op does not take, and fills the matching fields through a StepReader.
 * Upload steps pass their file entries on to read_file_entry() in the same way. The one state
 * carried from step to step is whether a "prepare" stage has been seen. Each broken rule throws
 * ScenarioError, so the first one ends the load and no partly read script is returned.
 */
#include "tools/phone-sim/backup_script.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/phone-sim/scenario.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {

// Each name here needs a branch in BackupRun::play_stage(), which has no fallback: a name without
// one would load without complaint and then do nothing when played.
const std::vector<std::string> kScriptStages = {"prepare", "make_folders", "upload_files", "upload_manifest",
                                                "remove_gone", "upload_status", "all"};

namespace {

using nlohmann::json;

constexpr double kMaxSleepMs = 600000;  // ten minutes: longer than any test should wait
constexpr double kMaxEveryMs = 60000;
// An endless_data step builds one block of this size in memory as a whole, so the limit bounds
// that allocation.
constexpr std::uint64_t kMaxBlock = 16ULL << 20;
constexpr std::uint32_t kMaxName = 4096;  // what hosts accept for a file name in a stream

// The fields each op takes, beside "op".
const std::map<std::string, std::pair<ScriptStep::Op, std::set<std::string>>> kOps = {
    {"stage", {ScriptStep::Op::Stage, {"name"}}},
    {"send_plist", {ScriptStep::Op::SendPlist, {"b64"}}},
    {"send_raw", {ScriptStep::Op::SendRaw, {"b64"}}},
    {"recv_status", {ScriptStep::Op::RecvStatus, {}}},
    {"recv_download", {ScriptStep::Op::RecvDownload, {}}},
    {"upload_stream", {ScriptStep::Op::UploadStream, {"files", "terminate", "message"}}},
    {"endless_data", {ScriptStep::Op::EndlessData, {"block", "limit_bytes", "device", "path", "message"}}},
    {"drip", {ScriptStep::Op::Drip, {"every_ms", "count", "b64"}}},
    {"sleep", {ScriptStep::Op::Sleep, {"ms"}}},
    {"finish", {ScriptStep::Op::Finish, {"code", "text"}}},
    {"close", {ScriptStep::Op::Close, {}}},
    {"unplug", {ScriptStep::Op::Unplug, {}}},
};

const std::set<std::string> kFileKeys = {"device", "path", "data_b64", "repeat", "end", "error_text"};

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "\"" : ", \"") + n + "\"";
    return out;
}

// Standard base64 (RFC 4648), padding optional; absent for anything else.
std::optional<std::string> decode_base64(const std::string& text) {
    // Gives the 6-bit value of a character, or -1 for one outside the alphabet. Spaces and line
    // breaks give -1 too, so wrapped base64 is refused.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // At most two "=" are stripped; a third stays in the text and fails in value(). Text with
    // padding must have a length that is a multiple of 4, while text without it may have another
    // length: "QUI=" and "QUI" both decode to "AB".
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
    if (end != text.size() && text.size() % 4 != 0) return std::nullopt;
    // One character left over after groups of four holds only 6 bits, too few for a byte.
    if (end % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(end * 3 / 4);
    // acc collects 6 bits per character and gives up a byte as soon as 8 are waiting. For "QUI"
    // the waiting bits go 6, 12 (a byte out, 4 left), 10 (a byte out, 2 left); the last 2 are
    // dropped. Old bits shifted out at the top of acc have already been written.
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        int v = value(text[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Reads one step's fields; every complaint names the step.
struct StepReader {
    // Only a reference: the parsed JSON must outlive the reader.
    const json& object;
    std::string who;  // step 3 ("drip")

    [[noreturn]] void fail(const std::string& key, const std::string& what) const {
        throw ScenarioError(who + ": \"" + key + "\" " + what);
    }
    const json* find(const std::string& key) const {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    // An absent fallback makes the field required. A field that is present with the wrong type is
    // an error even when there is a fallback.
    std::string text(const std::string& key, std::optional<std::string> fallback) const {
        const json* v = find(key);
        if (!v) {
            if (!fallback) fail(key, "is missing");
            return *fallback;
        }
        if (!v->is_string()) fail(key, "must be a string");
        return v->get<std::string>();
    }
    // The fallback is returned as raw bytes and is not decoded. With no field and no fallback,
    // text() throws the "is missing" error.
    std::string bytes(const std::string& key, std::optional<std::string> fallback) const {
        if (!find(key) && fallback) return *fallback;
        auto decoded = decode_base64(text(key, std::nullopt));
        if (!decoded) fail(key, "must be base64 text (A-Z, a-z, 0-9, +, /, = padding)");
        return *decoded;
    }
    // Takes integers only: the JSON library reads 2.0 as a floating-point number, so it is refused
    // even though it is whole. The fallback is not compared with least, so callers must pass one
    // that fits.
    std::uint64_t count(const std::string& key, std::optional<std::uint64_t> fallback, std::uint64_t least = 0) const {
        const json* v = find(key);
        if (!v) {
            if (!fallback) fail(key, "is missing");
            return *fallback;
        }
        if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
            fail(key, "must be a whole number of " + std::to_string(least) + " or more");
        std::uint64_t n = v->get<std::uint64_t>();
        if (n < least) fail(key, "must be a whole number of " + std::to_string(least) + " or more");
        return n;
    }
    // Always required, with both ends of the range allowed. Fractions are fine here, so 0.5 is
    // half a millisecond.
    double millis(const std::string& key, double most) const {
        const json* v = find(key);
        if (!v) fail(key, "is missing");
        if (!v->is_number() || v->get<double>() < 0 || v->get<double>() > most)
            fail(key, "must be a number of milliseconds from 0 to " + std::to_string(static_cast<long>(most)));
        return v->get<double>();
    }
    bool flag(const std::string& key, bool fallback) const {
        const json* v = find(key);
        if (!v) return fallback;
        if (!v->is_boolean()) fail(key, "must be true or false");
        return v->get<bool>();
    }
    // The size is counted in bytes, not characters, and a fallback goes through the same checks as
    // a written value.
    std::string name(const std::string& key, std::optional<std::string> fallback) const {
        std::string value = text(key, std::move(fallback));
        if (value.empty() || value.size() > kMaxName || value.find('\0') != std::string::npos)
            fail(key, "must be a name of 1 to " + std::to_string(kMaxName) + " bytes");
        return value;
    }
};

ScriptFile read_file_entry(const StepReader& step, const json& item, std::size_t index) {
    // Built before the type check because the error message needs its "step 3 (...), file 2"
    // prefix; no field is read until the entry is known to be an object.
    StepReader r{item, step.who + ", file " + std::to_string(index)};
    if (!item.is_object()) throw ScenarioError(r.who + ": must be an object");
    for (const auto& [key, value] : item.items())
        if (!kFileKeys.count(key)) throw ScenarioError(r.who + ": unknown key \"" + key + "\"");
    ScriptFile f;
    f.backup_path = r.name("path", std::nullopt);
    // Without "device" the backup path serves as both names, so "path" has to be read first.
    f.device_path = r.name("device", f.backup_path);
    f.data = r.bytes("data_b64", std::string());
    // 0 is allowed and gives a file with no data, just as empty data_b64 does.
    f.repeat = r.count("repeat", 1);
    const std::string end = r.text("end", "ok");
    if (end == "ok") f.end = ScriptFile::End::Ok;
    else if (end == "remote_error") f.end = ScriptFile::End::RemoteError;
    else if (end == "zero") f.end = ScriptFile::End::Zero;
    else r.fail("end", "must be one of \"ok\", \"remote_error\", \"zero\", not \"" + end + "\"");
    // Checked before the default text is filled in, since only a key that was really written
    // should be refused.
    if (r.find("error_text") && f.end != ScriptFile::End::RemoteError)
        r.fail("error_text", "goes only with \"end\": \"remote_error\"");
    f.error_text = r.text("error_text", "The file could not be read");
    return f;
}

// prepared is shared by all steps of one script: a "prepare" stage sets it, and later stages read
// it. Steps must therefore be read in the order in which they will be played.
ScriptStep read_step(const json& item, std::size_t index, bool& prepared) {
    const std::string at = "step " + std::to_string(index);
    if (!item.is_object()) throw ScenarioError(at + ": must be an object with \"op\"");
    auto op = item.find("op");
    if (op == item.end() || !op->is_string()) throw ScenarioError(at + ": \"op\" is missing or not a string");
    ScriptStep s;
    s.op_name = op->get<std::string>();
    auto known = kOps.find(s.op_name);
    if (known == kOps.end()) {
        std::vector<std::string> names;
        for (const auto& [name, entry] : kOps) names.push_back(name);
        throw ScenarioError(at + ": unknown op \"" + s.op_name + "\" (known: " + quoted_list(names) + ")");
    }
    s.op = known->second.first;
    StepReader r{item, at + " (\"" + s.op_name + "\")"};
    // An op accepts only its own fields, so a misspelt optional field is reported and does not
    // silently fall back to its default.
    for (const auto& [key, value] : item.items())
        if (key != "op" && !known->second.second.count(key))
            throw ScenarioError(r.who + ": unknown key \"" + key + "\"");

    switch (s.op) {
    case ScriptStep::Op::Stage: {
        s.stage = r.text("name", std::nullopt);
        bool listed = false;
        for (const auto& name : kScriptStages) listed = listed || name == s.stage;
        if (!listed) r.fail("name", "must be one of " + quoted_list(kScriptStages) + ", not \"" + s.stage + "\"");
        // The other stages work on what prepare() leaves behind, such as the target folder and the
        // upload plan. "all" needs nothing before it because it runs prepare() itself, but it does
        // not count as a "prepare" for stages after it.
        if (s.stage == "prepare") prepared = true;
        else if (s.stage != "all" && !prepared)
            r.fail("name", "\"" + s.stage + "\" needs a \"prepare\" stage before it");
        break;
    }
    case ScriptStep::Op::SendPlist:
        s.bytes = r.bytes("b64", std::nullopt);
        // Parsed only as a check; the bytes are kept and sent exactly as the script gave them. A
        // step that is meant to send something else uses send_raw.
        if (!parse_plist(s.bytes.data(), s.bytes.size()))
            r.fail("b64", "does not hold a property list (binary or XML)");
        break;
    case ScriptStep::Op::SendRaw:
        s.bytes = r.bytes("b64", std::nullopt);
        break;
    case ScriptStep::Op::UploadStream: {
        const json* files = r.find("files");
        if (!files || !files->is_array()) r.fail("files", "must be a list of files");
        std::size_t n = 0;
        for (const auto& f : *files) s.files.push_back(read_file_entry(r, f, ++n));
        s.terminate = r.flag("terminate", true);
        s.message = r.flag("message", true);
        break;
    }
    case ScriptStep::Op::EndlessData:
        s.block = r.count("block", std::nullopt, 1);
        if (s.block > kMaxBlock) r.fail("block", "must be at most " + std::to_string(kMaxBlock));
        s.limit_bytes = r.count("limit_bytes", std::nullopt, 1);
        s.device_path = r.name("device", "HomeDomain/Library/endless");
        // Left empty when not given, because the default contains the host's TargetIdentifier,
        // which is known only when the step is played.
        if (r.find("path")) s.backup_path = r.name("path", std::nullopt);
        s.message = r.flag("message", true);
        break;
    case ScriptStep::Op::Drip:
        s.every_ms = r.millis("every_ms", kMaxEveryMs);
        s.count = r.count("count", std::nullopt);
        s.bytes = r.bytes("b64", std::nullopt);
        break;
    case ScriptStep::Op::Sleep:
        s.ms = r.millis("ms", kMaxSleepMs);
        break;
    case ScriptStep::Op::Finish:
        s.code = r.count("code", std::nullopt);
        s.text = r.text("text", std::string());
        break;
    case ScriptStep::Op::RecvStatus:
    case ScriptStep::Op::RecvDownload:
    case ScriptStep::Op::Close:
    case ScriptStep::Op::Unplug:
        break;
    }
    return s;
}

}  // namespace

BackupScript load_backup_script(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    // On Linux a directory can be opened as a stream and fails only on reading, so it is tested
    // for separately; otherwise it would be reported as bad JSON.
    if (!in || std::filesystem::is_directory(file, ec)) throw ScenarioError("names no readable file: " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    json root;
    try {
        root = json::parse(text.str());
    } catch (const json::parse_error& e) {
        throw ScenarioError("file " + file.string() + " is not valid JSON: " + e.what());
    }
    if (!root.is_array()) throw ScenarioError("file " + file.string() + " must hold a list of steps");
    BackupScript script;
    bool prepared = false;
    std::size_t index = 0;
    // Steps are numbered from 1 in messages. An empty list is valid and gives a script that does
    // nothing.
    for (const auto& item : root) script.push_back(read_step(item, ++index, prepared));
    return script;
}

}  // namespace velmora::phonesim
