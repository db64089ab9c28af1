// The checking half of the updater: where updates come from, the signature check,
// the installer address check, the manifest fetch, the version comparison, the
// stamp file and the background check.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/environment.h"
#include "velmora/common.h"
#include "velmora/updater/crypto.h"
#include "velmora/updater/http.h"
#include "velmora/updater/updater.h"
#include "velmora/threads.h"

namespace fs = std::filesystem;

namespace velmora::updater {
namespace {

// A key that is no point of the curve, so a build that was not given the vendor's
// key verifies nothing.
constexpr const char* PLACEHOLDER_KEY = "0202020202020202020202020202020202020202020202020202020202020202";

// One text for a missing, malformed or wrong signature, since verify_manifest answers all of them
// with a plain false.
const char* const NOT_SIGNED = "The update was not signed by Velmora and has been ignored. Nothing was downloaded.";

// An unset variable and an empty one look the same to the callers, which test only for empty.
std::string env(const char* name) {
    return platform::environment(name).value_or(std::string());
}

// Guards the making and replacing of records. Once a record is published, config() reads it
// through the atomic pointer without this lock.
std::mutex& config_mutex() {
    static std::mutex m;
    return m;
}

// Records are kept for the process so that a reference handed out stays valid.
std::vector<std::unique_ptr<UpdateConfig>>& all_configs() {
    static std::vector<std::unique_ptr<UpdateConfig>> v;
    return v;
}

// Points at the record in force, owned by all_configs; null until config() or set_config_for_tests
// has run.
std::atomic<const UpdateConfig*>& current_config() {
    static std::atomic<const UpdateConfig*> c{nullptr};
    return c;
}

UpdateConfig config_from_environment() {
    UpdateConfig c = build_config();
    // Test settings: only a build that cannot verify a real release honours them.
    if (build_key_is_placeholder()) {
        if (auto host = env("VELMORA_UPDATE_TEST_HOST"); !host.empty()) c.host = host;
        if (auto key = env("VELMORA_UPDATE_TEST_PUBLIC_KEY"); !key.empty()) c.public_key_hex = key;
        c.ca_file = env("VELMORA_UPDATE_TEST_CA_FILE");
        c.installer_command = env("VELMORA_UPDATE_TEST_INSTALLER");
    }
    // Read after the test settings because the default address is built from the host they may
    // have changed. This variable counts in every build, and what it leads to still goes through
    // the signature, expiry and address checks of fetch_manifest.
    std::string url = env("VELMORA_UPDATE_URL");
    c.manifest_url = url.empty() ? "https://" + c.host + "/updates/latest.json" : url;
    return c;
}

// An absent or null member, or a manifest that is no object, reads as empty. A member that is not
// a string is given in its JSON form, so a version written as the number 2.1 reads "2.1".
std::string text_member(const Json& manifest, const char* key) {
    if (!manifest.is_object()) return {};
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Null, false, zero and empty strings, arrays or objects are false. verify_manifest also asks for
// a string, so there it comes down to "not empty".
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string:
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

// The wall clock, because the result is compared with a date in the manifest and with a time
// stored by an earlier run; a steady clock has no meaning across restarts.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An RFC 3339 date-time with its zone ("2027-01-31T00:00:00Z", "...+01:00") as
// seconds since the epoch; nullopt when it is not one.
std::optional<double> parse_date_time(const std::string& text) {
    int year, month, day, hour, minute, second, consumed = 0;
    char sep = 0;
    // %n stores the number of characters read, and 19 is the length of "2027-01-31T00:00:00". %2d
    // would also take a single digit, so the length test is what refuses "2027-1-31T00:00:00".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &sep, &hour, &minute, &second,
                    &consumed) != 7 ||
        consumed != 19 || (sep != 'T' && sep != 't' && sep != ' '))
        return std::nullopt;
    // Second 60 is let through for a leap second; in the sum below it equals second 0 of the next
    // minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t i = 19;
    double fraction = 0;
    // Each digit weighs a tenth of the one before: ".25" gives 2 * 0.1 + 5 * 0.01 = 0.25. A point
    // with no digit after it is refused.
    if (i < text.size() && text[i] == '.') {
        double scale = 0.1;
        std::size_t digits = ++i;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10)
            fraction += (text[i] - '0') * scale;
        if (i == digits) return std::nullopt;
    }
    long offset = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        // The zone has to be the last six characters, which also keeps text[i + 3] inside the
        // string. The offset is subtracted at the end: "2027-01-31T00:00:00+01:00" gives 3600 and
        // so means 23:00 UTC on 30 January.
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Refuses anything left after the zone, such as a second "Z".
    if (i != text.size()) return std::nullopt;
    // A day past the month's end counts on into the next month, as timegm has it.
    namespace chrono = std::chrono;
    // Counting from the first of the month keeps the date valid for any day up to 31: 2027-02-30
    // is 1 February plus 29 days, which is 2 March.
    const chrono::sys_days date =
        chrono::sys_days(chrono::year(year) / chrono::month(static_cast<unsigned>(month)) / 1) + chrono::days(day - 1);
    const std::int64_t seconds_utc =
        date.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second;
    return static_cast<double>(seconds_utc - offset) + fraction;
}

// A signed "expires" in the past (or one that cannot be read) ends the offer.
void check_not_expired(const Json& manifest) {
    // Without the member the offer has no end. A member that is there but is null or a number
    // counts as unreadable and is refused, not ignored.
    auto it = manifest.find("expires");
    if (it == manifest.end()) return;
    std::optional<double> until = it->is_string() ? parse_date_time(it->get<std::string>()) : std::nullopt;
    if (!until)
        throw UpdateError("The update information carries an unreadable expiry date and has been ignored. "
                          "Nothing was downloaded.");
    if (now_seconds() > *until)
        throw UpdateError("The update information expired on " + it->get<std::string>() +
                          " and has been ignored. Nothing was downloaded.");
}

// The character goes in as unsigned because std::tolower is undefined for negative values, which
// bytes above 127 can be in a plain char.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

UpdateConfig build_config() {
    UpdateConfig c;
    c.host = VELMORA_UPDATE_HOST;
    c.public_key_hex = VELMORA_UPDATE_PUBLIC_KEY;
    return c;
}

// Compared in lower case, so hex digits written in capitals make no difference.
// config_from_environment relies on this answer to decide whether the test settings count.
bool build_key_is_placeholder() { return lower(VELMORA_UPDATE_PUBLIC_KEY) == PLACEHOLDER_KEY; }

// Creates the record on first use. The pointer is tested again under the lock, because another
// thread may have published a record between the first test and the lock; without that, two
// records could be made and callers could hold different ones.
const UpdateConfig& config() {
    const UpdateConfig* c = current_config().load();
    if (c) return *c;
    std::lock_guard lock(config_mutex());
    if (!current_config().load()) {
        all_configs().push_back(std::make_unique<UpdateConfig>(config_from_environment()));
        current_config() = all_configs().back().get();
    }
    return *current_config().load();
}

// Adds a record instead of changing the current one, so a reference taken earlier keeps reading
// its old values while later calls see the new ones.
void set_config_for_tests(const UpdateConfig& replacement) {
    std::lock_guard lock(config_mutex());
    all_configs().push_back(std::make_unique<UpdateConfig>(replacement));
    current_config() = all_configs().back().get();
}

std::string manifest_url() { return config().manifest_url; }

std::vector<std::string> allowed_hosts() {
    std::string host = lower(config().host);
    return {host, "www." + host};
}

std::string user_agent() { return std::string(common::APP_NAME) + "/" + common::APP_VERSION; }

fs::path stamp_file() { return common::appdata_dir() / "update-check.json"; }

fs::path download_dir() { return common::appdata_dir() / "updates"; }

// Each failed step ends as false, exceptions derived from std::exception included, so a caller
// cannot tell a damaged signature from a wrong one. Both hex texts must decode before the
// signature itself is tested.
bool verify_manifest(const Json& manifest, const std::string& public_key_hex) {
    try {
        if (!manifest.is_object()) return false;
        auto it = manifest.find("signature");
        if (it == manifest.end() || !truthy(*it) || !it->is_string()) return false;
        auto signature = crypto::from_hex(it->get_ref<const std::string&>());
        auto key = crypto::from_hex(public_key_hex);
        if (!signature || !key) return false;
        return crypto::ed25519_verify(*key, *signature, canonical_bytes(manifest));
    } catch (const std::exception&) {
        return false;
    }
}

bool verify_manifest(const Json& manifest) { return verify_manifest(manifest, config().public_key_hex); }

void check_url(const std::string& url) {
    // libcurl's own parser, so the host checked here is the host libcurl connects to.
    bool acceptable = false;
    if (CURLU* parsed = curl_url()) {
        // The flag lets the parser take schemes this libcurl does not support, which leaves the
        // decision to the comparison with "https" below.
        if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            char* scheme = nullptr;
            char* host = nullptr;
            if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
                auto hosts = allowed_hosts();
                acceptable = lower(scheme) == "https" &&
                             std::find(hosts.begin(), hosts.end(), lower(host)) != hosts.end();
            }
            // Either pointer may still be null when a part could not be read; curl_free accepts
            // that.
            curl_free(scheme);
            curl_free(host);
        }
        curl_url_cleanup(parsed);
    }
    if (!acceptable)
        throw UpdateError("Refusing an update hosted at '" + url + "' - downloads must come from " +
                          allowed_hosts().front() + " over HTTPS.");
}

Json fetch_manifest(const std::string& url, double timeout_seconds) {
    std::string body;
    http::Get request;
    request.url = url;
    request.headers = {"User-Agent: " + user_agent(), "Cache-Control: no-cache"};
    request.timeout_seconds = timeout_seconds;
    // A server sending a byte now and then would otherwise keep the check going.
    request.deadline_seconds = config().manifest_deadline_seconds;
    request.ca_file = config().ca_file;
    // Once a piece fills the remaining room, the transfer is told to stop. With 100 bytes of room,
    // a piece of 150 adds its first 100 and ends the read, and so does a piece of exactly 100.
    request.on_data = [&body](std::string_view piece) {
        // Nothing past the cap is read; a manifest cut there fails as unreadable.
        std::size_t room = MANIFEST_MAX_BYTES - body.size();
        body.append(piece.substr(0, room));
        return piece.size() >= room ? http::Take::enough : http::Take::more;
    };
    try {
        http::get(request);
    } catch (const http::Failure& e) {
        throw UpdateError(std::string("Could not reach the update server: ") + e.what());
    }
    Json manifest = read_manifest_text(body);
    // Not an UpdateError, so check_in_background puts "Update check failed: " in front of the
    // text.
    if (!manifest.is_object()) throw std::runtime_error("the update information is not a JSON object");
    // The signature comes before the expiry date and the address, so neither is acted on from a
    // manifest that did not verify.
    if (!verify_manifest(manifest)) throw UpdateError(NOT_SIGNED);
    check_not_expired(manifest);
    check_url(text_member(manifest, "url"));
    return manifest;
}

Json fetch_manifest() { return fetch_manifest(manifest_url()); }

// Two tests against different versions: the offer must be newer than the running one and not older
// than the newest one on record. With 1.0 running and 1.3 on record, an offer of 1.2 passes the
// first and is refused by the second. An offer that is not newer is no error and gives nullopt.
std::optional<Json> check(const std::string& url, const std::string& current) {
    Json manifest = fetch_manifest(url);
    std::string version = text_member(manifest, "version");
    if (!is_newer(version, current)) return std::nullopt;
    Json stamp = stamp_read();
    if (auto latest = stamp.find("latest"); latest != stamp.end() && latest->is_string() &&
                                            is_newer(latest->get<std::string>(), version))
        throw UpdateError("The update server offered version " + version + ", older than version " +
                          latest->get<std::string>() + " offered before, so the offer has been ignored.");
    return manifest;
}

std::optional<Json> check() { return check(manifest_url(), common::APP_VERSION); }

// A missing, unreadable or damaged file reads as an empty object. With exceptions off, a failed
// parse gives a discarded value, which is no object either, so callers can look members up without
// a test.
Json stamp_read() {
    std::ifstream in(stamp_file(), std::ios::binary);
    if (!in) return Json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json record = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return record.is_object() ? record : Json::object();
}

// Merges the given members into the stored record, so those not named survive. The old record has
// to be read before the output stream opens, as opening it empties the file.
void stamp_write(const Json& keys) {
    try {
        Json record = stamp_read();
        for (auto it = keys.begin(); it != keys.end(); ++it) record[it.key()] = *it;
        std::error_code ec;
        fs::create_directories(common::appdata_dir(), ec);
        std::ofstream out(stamp_file(), std::ios::binary | std::ios::trunc);
        out << json_text(record, -1);
    } catch (const std::exception&) {
        // A stamp that cannot be written only makes the next check due sooner.
    }
}

// Without a usable "last_check" the last time is 0, the epoch, so the check is due.
bool due_for_check() {
    Json stamp = stamp_read();
    double last = 0;
    if (auto it = stamp.find("last_check"); it != stamp.end() && it->is_number()) last = it->get<double>();
    return now_seconds() - last > CHECK_EVERY;
}

// The callback runs on the background thread. It gets the manifest for a newer version, an error
// text after a failure, and neither when no check was due or nothing newer was offered. `force`
// skips only the due test, not the checks on the offer.
void check_in_background(CheckCallback callback, const std::string& url, bool force) {
    start_daemon([callback = std::move(callback), url, force] {
        std::optional<Json> manifest;
        std::optional<std::string> error;
        try {
            if (!force && !due_for_check()) {
                callback(std::nullopt, std::nullopt);
                return;
            }
            manifest = check(url, common::APP_VERSION);
            std::string latest = manifest ? text_member(*manifest, "version") : std::string(common::APP_VERSION);
            // "latest" only moves forward: it is the floor below which no offer counts.
            Json stamp = stamp_read();
            // With 1.0 running, 1.3 on record and no offer, `latest` starts at 1.0 and is raised
            // back to 1.3 here, so the write below does not lower the floor.
            if (auto it = stamp.find("latest"); it != stamp.end() && it->is_string() &&
                                                is_newer(it->get<std::string>(), latest))
                latest = it->get<std::string>();
            // Reached only when check returned normally. After a failure "last_check" keeps its
            // old value, so a check that was due stays due.
            stamp_write(Json{{"last_check", now_seconds()}, {"latest", latest}});
        } catch (const UpdateError& e) {
            // Cleared because a failure after check returned would otherwise hand over a manifest
            // and an error together. An UpdateError's text is passed on as it stands.
            manifest.reset();
            error = e.what();
        } catch (const std::exception& e) {
            manifest.reset();
            error = std::string("Update check failed: ") + e.what();
        }
        callback(std::move(manifest), std::move(error));
    });
}

// The address is looked up on the calling thread, before the background thread starts.
void check_in_background(CheckCallback callback, bool force) {
    check_in_background(std::move(callback), manifest_url(), force);
}

}  // namespace velmora::updater
