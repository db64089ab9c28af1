/*
 * Turns a JSON scenario into the checked DeviceSetup list a simulation starts from, and holds the
 * device-path and UDID helpers that go with it. load_scenario parses the text, refuses unknown
 * keys, then walks the devices in order; a DeviceReader over each JSON object fetches one key at a
 * time and checks its type, while the defaults in DeviceSetup stand in for absent optional keys.
 * The first problem ends the load with an exception, so no partly filled Scenario is returned.
 * Device paths go through split_device_path and join_device_path, which give the fault lists one
 * spelling per path.
 */
#include "tools/phone-sim/scenario.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

namespace velmora::phonesim {
namespace {

using nlohmann::json;

// A key has to be listed here as well as read in load_scenario; one that is only read there would
// be refused as unknown before its value is looked at.
const std::set<std::string> kDeviceKeys = {
    "udid", "name", "ios", "model", "connection", "dcim", "trust", "will_encrypt",
    "locked_for_first_n_afc_calls", "disappear_after_bytes", "fail_stat", "fail_read", "no_mtime",
    "throughput_mbps", "latency_ms", "afc_free_bytes", "afc_max_connections", "backup_files", "backup_password", "backup_password_rounds",
    "backup_refusal", "backup_script"};

// Borrows the JSON object, so it must not outlive the parsed document. An absent optional key
// comes back as nullopt or null and leaves the caller's default alone; a key with a bad value
// throws.
struct DeviceReader {
    const json& object;
    std::string who;  // "device 2 (UDID)" for messages

    // Being noreturn, it lets callers use a value straight after the check. A message reads:
    // device 2 (ABC): "name" is missing.
    [[noreturn]] void fail(const std::string& key, const std::string& what) const {
        throw ScenarioError(who + ": \"" + key + "\" " + what);
    }
    // A key set to JSON null is found, not absent: the caller gets a pointer to the null value and
    // its type check then refuses it.
    const json* find(const std::string& key) const {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    // With `required` set it returns a value or throws, which is why callers may dereference the
    // result directly. An empty string is refused for optional keys too.
    std::optional<std::string> text(const std::string& key, bool required) const {
        const json* v = find(key);
        if (!v) {
            if (required) fail(key, "is missing");
            return std::nullopt;
        }
        if (!v->is_string()) fail(key, "must be a string");
        if (v->get<std::string>().empty()) fail(key, "must not be empty");
        return v->get<std::string>();
    }
    // The comparison is case-sensitive, and the set lists its values in sorted order: "usb" as
    // connection gives: must be one of "Network", "USB", not "usb".
    std::optional<std::string> choice(const std::string& key, const std::set<std::string>& allowed) const {
        auto value = text(key, false);
        if (value && !allowed.count(*value)) {
            std::string list;
            for (const auto& a : allowed) list += (list.empty() ? "\"" : ", \"") + a + "\"";
            fail(key, "must be one of " + list + ", not \"" + *value + "\"");
        }
        return value;
    }
    std::optional<std::uint64_t> count(const std::string& key) const {
        const json* v = find(key);
        if (!v) return std::nullopt;
        // The value must be stored as an integer, so 5 passes while 5.0 and -1 are refused. The
        // signed branch admits non-negative numbers that the library holds as signed.
        if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
            fail(key, "must be a whole number of 0 or more");
        return v->get<std::uint64_t>();
    }
    std::optional<double> rate(const std::string& key) const {
        const json* v = find(key);
        if (!v) return std::nullopt;
        // Zero is refused because a throughput of 0 means "no cap" in DeviceSetup; leaving the key
        // out is how a scenario asks for that.
        if (!v->is_number() || v->get<double>() <= 0) fail(key, "must be a number above 0");
        return v->get<double>();
    }
    std::set<std::string> paths(const std::string& key, const json& list) const {
        if (!list.is_array()) fail(key, "must be a list of device paths");
        std::set<std::string> out;
        for (const auto& item : list) {
            if (!item.is_string()) fail(key, "must be a list of device paths");
            auto parts = split_device_path(item.get<std::string>());
            if (!parts) fail(key, "holds a path with \"..\": " + item.get<std::string>());
            // Storing the rejoined form makes "DCIM//a" and "/DCIM/a" the same entry, "/DCIM/a",
            // so lookups can compare plain strings.
            out.insert(join_device_path(*parts));
        }
        return out;
    }
};

// Expects a non-empty string, which text() has already ensured. The dash that canonical_udid may
// add turns 24 characters into 25, so the limit of 40 still holds afterwards.
bool plausible_udid(const std::string& udid) {
    for (char c : udid)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    return udid.size() <= 40;  // libusbmuxd keeps at most 43 characters
}

}  // namespace

std::optional<std::vector<std::string>> split_device_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&]() -> bool {
        // Any ".." component is refused, even in "/a/../b", which would stay inside the folder; a
        // name such as "..a" is an ordinary component.
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
        return true;
    };
    for (char c : path) {
        // C file calls end a path at the first NUL, so they would open a shorter path than the one
        // checked here.
        if (c == '\0') return std::nullopt;
        if (c == '/') {
            if (!flush()) return std::nullopt;
        } else {
            part += c;
        }
    }
    // The last component has no slash after it, so it is flushed here. Both "" and "/" give an
    // empty list, which means the root and is not the same as nullopt.
    if (!flush()) return std::nullopt;
    return parts;
}

std::string canonical_udid(const std::string& udid) {
    // Applying it twice changes nothing: 24 characters become 8 + 1 + 16 = 25, and a 25-character
    // string is returned as it is.
    return udid.size() == 24 ? udid.substr(0, 8) + "-" + udid.substr(8) : udid;
}

std::string join_device_path(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out;
}

Scenario load_scenario(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ScenarioError("cannot read scenario file " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    json root;
    try {
        root = json::parse(text.str());
    } catch (const json::parse_error& e) {
        throw ScenarioError("scenario file " + file.string() + " is not valid JSON: " + e.what());
    }
    if (!root.is_object()) throw ScenarioError("scenario file " + file.string() + ": the top level must be an object");
    for (const auto& [key, value] : root.items())
        if (key != "devices") throw ScenarioError("scenario file " + file.string() + ": unknown key \"" + key + "\"");
    // An empty list is accepted and gives a Scenario without devices.
    if (!root.contains("devices") || !root["devices"].is_array())
        throw ScenarioError("scenario file " + file.string() + ": \"devices\" must be a list");

    // Made absolute first, because a bare "phones.json" has an empty parent path; this way its
    // base is the current directory.
    const std::filesystem::path base = std::filesystem::absolute(file).parent_path();
    Scenario scenario;
    std::set<std::string> seen;
    int index = 0;
    for (const auto& item : root["devices"]) {
        ++index;
        std::string who = "device " + std::to_string(index);
        if (!item.is_object()) throw ScenarioError(who + ": must be an object");
        if (item.contains("udid") && item["udid"].is_string()) who += " (" + item["udid"].get<std::string>() + ")";
        DeviceReader r{item, who};
        // Checked before any value is read, so a misspelt optional key stops the load instead of
        // quietly leaving its default in force.
        for (const auto& [key, value] : item.items())
            if (!kDeviceKeys.count(key)) throw ScenarioError(who + ": unknown key \"" + key + "\"");

        DeviceSetup d;
        d.udid = *r.text("udid", true);
        if (!plausible_udid(d.udid)) r.fail("udid", "may hold only letters, digits and \"-\" (at most 40)");
        d.udid = canonical_udid(d.udid);
        // Compared after canonical_udid, so the same serial written once with its dash and once
        // without counts as a duplicate.
        if (!seen.insert(d.udid).second) r.fail("udid", "is used by an earlier device too");
        d.name = *r.text("name", true);
        if (auto v = r.text("ios", false)) {
            int major = 0, minor = 0;
            // Both numbers must be found: "17" yields one and is refused, while "17.5.1" yields
            // two and is kept whole as written.
            if (std::sscanf(v->c_str(), "%d.%d", &major, &minor) != 2 || major < 1)
                r.fail("ios", "must be a version such as \"17.5\"");
            d.ios = *v;
        }
        if (auto v = r.text("model", false)) d.model = *v;
        if (auto v = r.choice("connection", {"USB", "Network"})) d.connection = *v;
        if (auto v = r.choice("trust", {"paired", "prompt", "passcode", "denied"})) d.trust = *v;
        if (const json* v = r.find("will_encrypt")) {
            if (!v->is_boolean()) r.fail("will_encrypt", "must be true or false");
            d.will_encrypt = v->get<bool>();
        }
        std::filesystem::path dcim = *r.text("dcim", true);
        // With the scenario in /sim/a.json, "photos" becomes /sim/photos.
        d.dcim = dcim.is_absolute() ? dcim : base / dcim;
        std::error_code ec;
        if (!std::filesystem::is_directory(d.dcim, ec))
            r.fail("dcim", "names no folder: " + d.dcim.string());
        // Resolves symbolic links and "..", so the stored folder is a real absolute path. On
        // success it also clears `ec`, so the test below sees this call's outcome alone.
        d.dcim = std::filesystem::canonical(d.dcim, ec);
        if (ec) r.fail("dcim", "cannot be opened: " + ec.message());

        if (auto v = r.count("locked_for_first_n_afc_calls")) d.locked_for_first_n_afc_calls = *v;
        // Kept as an optional because 0 differs from an absent key, unlike the call count above,
        // where both mean no fault.
        d.disappear_after_bytes = r.count("disappear_after_bytes");
        if (const json* v = r.find("fail_stat")) d.fail_stat = r.paths("fail_stat", *v);
        if (const json* v = r.find("fail_read")) d.fail_read = r.paths("fail_read", *v);
        // Two shapes are allowed: a boolean covers all files, a list names single paths.
        if (const json* v = r.find("no_mtime")) {
            if (v->is_boolean()) d.no_mtime_all = v->get<bool>();
            else if (v->is_array()) d.no_mtime = r.paths("no_mtime", *v);
            else r.fail("no_mtime", "must be true, false or a list of device paths");
        }
        if (auto v = r.rate("throughput_mbps")) d.throughput_mbps = *v;
        if (const json* v = r.find("latency_ms")) {
            if (!v->is_number() || v->get<double>() < 0 || v->get<double>() > 60000)
                r.fail("latency_ms", "must be a number of milliseconds from 0 to 60000");
            d.latency_ms = v->get<double>();
        }
        d.afc_free_bytes = r.count("afc_free_bytes");
        d.afc_max_connections = r.count("afc_max_connections");
        if (d.afc_max_connections && *d.afc_max_connections < 1) r.fail("afc_max_connections", "must be 1 or more");

        if (auto v = r.text("backup_files", false)) {
            std::filesystem::path files = *v;
            d.backup_files = files.is_absolute() ? files : base / files;
            if (!std::filesystem::is_directory(d.backup_files, ec))
                r.fail("backup_files", "names no folder: " + d.backup_files.string());
            d.backup_files = std::filesystem::canonical(d.backup_files, ec);
            if (ec) r.fail("backup_files", "cannot be opened: " + ec.message());
        }
        // Must stay after "will_encrypt" is read, or a false there would overwrite the true set
        // here.
        if (auto v = r.text("backup_password", false)) {
            d.backup_password = *v;
            d.will_encrypt = true;  // whatever "will_encrypt" says: a password means encrypted backups
        }
        if (auto v = r.count("backup_password_rounds")) {
            // The upper bound also keeps the cast below lossless, as 100000000 fits in 32 bits.
            if (*v < 1 || *v > 100000000) r.fail("backup_password_rounds", "must be from 1 to 100000000");
            d.backup_password_rounds = static_cast<std::uint32_t>(*v);
        }
        if (const json* v = r.find("backup_refusal")) {
            const char* shape = "must be {\"code\": a whole number above 0, \"text\": a string}";
            // Exactly two members with both names present leaves no room for an unknown third key.
            if (!v->is_object() || v->size() != 2 || !v->contains("code") || !v->contains("text"))
                r.fail("backup_refusal", shape);
            const json& code = (*v)["code"];
            const json& text = (*v)["text"];
            if (!code.is_number_integer() || code.get<std::int64_t>() <= 0 || !text.is_string())
                r.fail("backup_refusal", shape);
            d.backup_refusal = DeviceSetup::Refusal{code.get<std::uint64_t>(), text.get<std::string>()};
        }
        if (auto v = r.text("backup_script", false)) {
            std::filesystem::path script = *v;
            try {
                d.backup_script = load_backup_script(script.is_absolute() ? script : base / script);
            } catch (const ScenarioError& e) {
                // Rethrown through fail so that an error from inside the script file also names
                // the device and the key.
                r.fail("backup_script", e.what());
            }
        }
        scenario.devices.push_back(std::move(d));
    }
    return scenario;
}

}  // namespace velmora::phonesim
