#include "velmora/webapp/state.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/environment.h"
#include "velmora/common.h"
#include "velmora/webapp/progress_sink.h"
#include "platform/utf8_path.h"

namespace velmora::webapp {

namespace {

const char* const PHOTO_LAYOUTS[] = {"one", "iphone", "date"};
const char* const MEDIA_LAYOUTS[] = {"bundled", "by_contact", "by_type"};
const char* const BOOLEAN_OPTIONS[] = {"delete_after", "device_backup_in_dest", "icloud_engine"};

template <std::size_t N>
bool one_of(const Json& value, const char* const (&allowed)[N]) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (const char* a : allowed)
        if (text == a) return true;
    return false;
}

bool is_boolean_option(const std::string& key) {
    for (const char* k : BOOLEAN_OPTIONS)
        if (key == k) return true;
    return false;
}

}  // namespace

bool option_on(const Json& options, const char* key) {
    if (!options.is_object()) return false;
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

namespace {

// Python-style truth: false, null, zero, "" and empty containers are false.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

std::optional<std::string> stored_dest(const Json& dest) {
    if (!dest.is_string()) return std::nullopt;
    const auto& text = dest.get_ref<const std::string&>();
    if (text.empty() || text.find('\0') != std::string::npos || !platform::utf8_path(text).is_absolute())
        return std::nullopt;
    return text;
}

// A stored option of the wrong type is no choice: it takes its default. Only a real
// JSON true turns a boolean option on (a stored "false" must never mean delete).
Json stored_option(const std::string& key, const Json& value) {
    if (is_boolean_option(key)) return value.is_boolean() ? value : default_options().at(key);
    return value;
}

bool& demo_flag() {
    static bool flag = false;
    return flag;
}

std::mutex& provider_mutex() {
    static std::mutex m;
    return m;
}

std::function<Json()>& icloud_provider() {
    static std::function<Json()> p;
    return p;
}

Json initial_state() {
    demo_flag() = platform::environment("DUNMARROW_DEMO") == "1";

    Json settings = common::load_settings();
    auto setting = [&](const char* key) -> Json {
        auto it = settings.find(key);
        return it == settings.end() ? Json() : *it;
    };
    Json dest = setting("dest");
    Json last_backup = setting("last_backup");
    Json email = setting("icloud_email");

    Json s = Json::object();
    s["app"] = {{"name", common::APP_NAME}, {"version", common::APP_VERSION}, {"demo", demo_flag()}};
    s["checks"] = Json::array();
    s["checks_running"] = true;
    s["ready"] = false;
    s["device"] = nullptr;
    // Only an absolute folder path is a choice: anything else would land the backup
    // under whatever folder the process happens to run in.
    s["dest"] = stored_dest(dest).value_or(common::default_dest().string());
    s["options"] = migrate_options(setting("options"));
    s["dest_free_gb"] = nullptr;
    s["running"] = false;
    s["mode"] = nullptr;
    s["pct"] = 0.0;
    s["status"] = "Running system check...";
    s["stats"] = fresh_run_stats();
    s["log_seq"] = 0;
    s["log"] = Json::array();
    s["toasts"] = Json::array();
    s["last_backup"] = last_backup;
    s["messages_index"] = nullptr;
    s["need_password"] = false;
    s["icloud_email"] = email.is_null() ? Json("") : email;
    s["disk_full"] = nullptr;
    s["archive"] = nullptr;
    // How the last run of this process ended ({kind, text}), until the next one starts.
    s["outcome"] = nullptr;
    // The newest N items of a trial run while it is under way; none for a full run.
    s["trial"] = nullptr;
    // Free bytes at the destination beside dest_free_gb, for sizes in a unit that fits.
    s["dest_free_bytes"] = nullptr;
    // Every phone attached ({udid, name, chosen}), for choosing one when there are several.
    s["devices"] = Json::array();
    s["update"] = {{"state", "idle"}, {"version", nullptr}, {"notes", ""},      {"pct", 0.0},
                   {"size_mb", 0.0},  {"mandatory", false}, {"error", nullptr}, {"dismissed", false}};
    return s;
}

}  // namespace

std::recursive_mutex& state_lock() {
    static std::recursive_mutex m;
    return m;
}

Json& app_state() {
    static Json state = initial_state();
    return state;
}

void init_state() {
    Json fresh = initial_state();
    std::lock_guard lock(state_lock());
    app_state() = std::move(fresh);
    run_stop().clear();
}

bool demo() {
    app_state();  // the flag is read when the state is built
    return demo_flag();
}

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool Event::wait_for(double seconds) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return flag_.load(); });
    return flag_.load();
}

Event& run_stop() {
    static Event e;
    return e;
}

Event& update_stop() {
    static Event e;
    return e;
}

const Json& default_options() {
    static const Json defaults = {{"photo_layout", "one"},
                                  {"msg_media_layout", "by_contact"},
                                  {"delete_after", false},
                                  {"device_backup_in_dest", false},
                                  {"icloud_engine", false}};
    return defaults;
}

Json migrate_options(const Json& stored_any) {
    const Json stored = stored_any.is_object() ? stored_any : Json::object();
    Json options = default_options();
    for (auto it = stored.begin(); it != stored.end(); ++it) options[it.key()] = stored_option(it.key(), *it);

    if (stored.contains("split_msg_photos")) {
        if (!stored.contains("msg_media_layout"))
            options["msg_media_layout"] = truthy(stored["split_msg_photos"]) ? "by_contact" : "bundled";
        options.erase("split_msg_photos");
    }
    if (!one_of(options["msg_media_layout"], MEDIA_LAYOUTS)) options["msg_media_layout"] = "by_contact";

    if (stored.contains("flatten_photos")) {
        if (!stored.contains("photo_layout"))
            options["photo_layout"] = truthy(stored["flatten_photos"]) ? "one" : "iphone";
        options.erase("flatten_photos");
    }
    if (!one_of(options["photo_layout"], PHOTO_LAYOUTS)) options["photo_layout"] = "one";
    return options;
}

bool set_option(const std::string& key, const Json& value) {
    Json stored;
    if (key == "photo_layout") {
        if (!one_of(value, PHOTO_LAYOUTS)) return false;
        stored = value;
    } else if (key == "msg_media_layout") {
        if (!one_of(value, MEDIA_LAYOUTS)) return false;
        stored = value;
    } else if (is_boolean_option(key)) {
        stored = truthy(value);
    } else {
        return false;
    }
    store_options([&](Json& current) { current[key] = std::move(stored); });
    return true;
}

void store_options(const std::function<void(Json&)>& change) {
    // Held from the copy to the end of the save: two quick changes reach the file in
    // the order they reached STATE. Taken before the state lock, never inside it.
    static std::mutex options_save;
    std::lock_guard order(options_save);
    Json options;
    {
        std::lock_guard lock(state_lock());
        Json& current = app_state()["options"];
        change(current);
        options = current;
    }
    common::save_settings({{"options", options}});
}

Json poll(std::int64_t since_seq) {
    Json snapshot = Json::object();
    {
        std::lock_guard lock(state_lock());
        Json& s = app_state();
        for (auto it = s.begin(); it != s.end(); ++it) {
            const std::string& key = it.key();
            if (key == "log" || key == "toasts" || (!key.empty() && key.front() == '_')) continue;
            snapshot[key] = *it;
        }
        Json log_new = Json::array();
        const Json& log = s["log"];
        // Entries are in seq order: skip the old ones from the back.
        std::size_t first = log.size();
        while (first > 0 && log[first - 1].value("seq", std::int64_t{0}) > since_seq) --first;
        for (std::size_t i = first; i < log.size(); ++i) log_new.push_back(log[i]);
        snapshot["log_new"] = std::move(log_new);
        Json& toasts = s["toasts"];
        snapshot["toasts_new"] = std::move(toasts);
        toasts = Json::array();
    }
    std::function<Json()> provider;
    {
        std::lock_guard lock(provider_mutex());
        provider = icloud_provider();
    }
    if (provider) snapshot["icloud"] = provider();
    return snapshot;
}

void set_icloud_status_provider(std::function<Json()> provider) {
    std::lock_guard lock(provider_mutex());
    icloud_provider() = std::move(provider);
}

}  // namespace velmora::webapp
