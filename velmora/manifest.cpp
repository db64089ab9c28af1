#include "velmora/manifest.h"

#include <clocale>
#include <cstdio>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/fs.h"
#include "velmora/common.h"
#include "velmora/format.h"
#include "velmora/json_text.h"

namespace fs = std::filesystem;

namespace velmora::manifest {

namespace {

struct Device {
    EntryMap entries;
    // The file held something this process could not take over (not JSON, not an
    // object, odd entries): it is moved aside before the first save replaces it.
    bool damaged = false;
    // dest -> device paths recorded with it, newest last; built on first owner_of.
    bool owners_built = false;
    std::unordered_map<std::string, std::vector<std::string>> owners;
};

std::recursive_mutex& _lock() {
    static std::recursive_mutex m;
    return m;
}

std::unordered_map<std::string, std::unique_ptr<Device>>& cache() {
    static std::unordered_map<std::string, std::unique_ptr<Device>> c;
    return c;
}

// Letters and digits of every script, as the C.UTF-8 locale classifies them.
bool is_letter_or_digit(char32_t cp) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (!utf8) return false;
    return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

std::string file_name_part(const std::string& udid) {
    std::string source = udid.empty() ? std::string("unknown") : udid;
    std::string out;
    std::size_t i = 0;
    while (i < source.size()) {
        auto b0 = static_cast<unsigned char>(source[i]);
        std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
        if (i + len > source.size()) len = 1;
        char32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
        bool valid = len > 1 || b0 < 0x80;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(source[i + k]);
            if ((b & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!valid) {
            ++i;
            continue;
        }
        if (cp == '-' || cp == '_' || is_letter_or_digit(cp)) out.append(source, i, len);
        i += len;
    }
    return out;
}

// Streams the file into the entries map without building a DOM: a manifest of
// 100,000 items loads in a fraction of the time a full parse and conversion take.
class Loader : public nlohmann::json_sax<Json> {
public:
    explicit Loader(Device& device) : device_(device) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v), v, true); }
    bool number_unsigned(number_unsigned_t v) override {
        return number(static_cast<double>(v), static_cast<std::int64_t>(v), v <= INT64_MAX);
    }
    bool number_float(number_float_t v, const string_t&) override {
        bool integral = v == static_cast<double>(static_cast<std::int64_t>(v)) && v > -9.2e18 && v < 9.2e18;
        return number(v, integral ? static_cast<std::int64_t>(v) : 0, integral);
    }
    bool string(string_t& v) override {
        if (depth_ == 3 && in_entry_) {
            if (field_ == Field::dest) entry_.dest = std::move(v);
            else if (field_ == Field::volume) entry_.volume = std::move(v);
            else if (field_ == Field::when) entry_.when = std::move(v);
            else if (field_ == Field::size) entry_ok_ = false;
            return true;
        }
        return scalar();
    }
    bool binary(binary_t&) override { return scalar(); }

    bool start_object(std::size_t) override {
        ++depth_;
        if (depth_ == 2 && top_key_ == "items") {
            items_seen_ = true;
            items_object_ = true;
            device_.entries.clear();
        } else if (depth_ == 3 && in_items()) {
            in_entry_ = true;
            entry_ = ManifestEntry{};
            entry_ok_ = true;
            has_size_ = false;
        } else if (depth_ == 4 && in_entry_) {
            nested_field();
        }
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1) top_key_ = k;
        else if (depth_ == 2 && in_items()) dev_path_ = std::move(k);
        else if (depth_ == 3 && in_entry_) {
            field_ = k == "size" ? Field::size : k == "dest" ? Field::dest : k == "volume" ? Field::volume
                   : k == "when" ? Field::when : Field::other;
            if (field_ == Field::other) device_.damaged = true;  // a member the save would drop
        }
        return true;
    }
    bool end_object() override {
        if (depth_ == 3 && in_entry_) {
            in_entry_ = false;
            if (entry_ok_ && has_size_) device_.entries.insert_or_assign(dev_path_, std::move(entry_));
            else device_.damaged = true;
        }
        if (depth_ == 1) top_object_ = true;
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        if (depth_ == 2 && top_key_ == "items") items_seen_ = true, items_object_ = false;
        else if (depth_ == 3 && in_items()) device_.damaged = true;  // an entry that is not a record
        else if (depth_ == 4 && in_entry_) nested_field();
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed_ = true;
        return false;
    }

    // The entries the file holds, or false when the file cannot be taken over.
    bool usable() const { return !failed_ && top_object_ && (!items_seen_ || items_object_); }

private:
    enum class Field { size, dest, volume, when, other };

    bool in_items() const { return top_key_ == "items" && items_object_; }

    void nested_field() {
        if (field_ != Field::other) entry_ok_ = false;
    }

    bool scalar() {
        if (depth_ == 0) return true;  // a top level that is not an object
        if (depth_ == 1 && top_key_ == "items") items_seen_ = true, items_object_ = false;
        else if (depth_ == 2 && in_items()) device_.damaged = true;
        else if (depth_ == 3 && in_entry_ && field_ != Field::other) entry_ok_ = false;
        return true;
    }

    bool number(double, std::int64_t integer, bool integral) {
        if (depth_ == 3 && in_entry_) {
            if (field_ == Field::size) {
                if (integral) entry_.size = integer, has_size_ = true;
                else entry_ok_ = false;
            } else if (field_ != Field::other) {
                entry_ok_ = false;
            }
            return true;
        }
        return scalar();
    }

    Device& device_;
    int depth_ = 0;
    std::string top_key_;
    std::string dev_path_;
    bool top_object_ = false;
    bool items_seen_ = false;
    bool items_object_ = false;
    bool in_entry_ = false;
    bool entry_ok_ = true;
    bool has_size_ = false;
    bool failed_ = false;
    Field field_ = Field::other;
    ManifestEntry entry_;
};

void read_file(const fs::path& file, Device& device) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        std::error_code ec;
        // Present but unreadable (no permission, a folder in its place): keep it.
        if (fs::exists(file, ec) || ec) device.damaged = true;
        return;
    }
    std::string text;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool error = std::ferror(f) != 0;
    std::fclose(f);
    if (error) {
        device.damaged = true;
        return;
    }
    Loader loader(device);
    nlohmann::json::sax_parse(text, &loader, nlohmann::json::input_format_t::json, true);
    if (!loader.usable()) {
        device.entries.clear();
        device.damaged = true;
    }
}

Device& device_of(const std::string& udid) {
    std::lock_guard lock(_lock());
    auto& slot = cache()[udid];
    if (!slot) {
        auto device = std::make_unique<Device>();
        read_file(manifest_path(udid), *device);
        slot = std::move(device);
    }
    return *slot;
}

void drop_owner(Device& device, const std::string& dest, const std::string& dev_path) {
    auto it = device.owners.find(dest);
    if (it == device.owners.end()) return;
    auto& list = it->second;
    std::erase(list, dev_path);
    if (list.empty()) device.owners.erase(it);
}

}  // namespace

fs::path manifest_dir() { return common::APPDATA_DIR() / "manifests"; }

fs::path manifest_path(const std::string& udid) { return manifest_dir() / (file_name_part(udid) + ".json"); }

EntryMap& load(const std::string& udid) { return device_of(udid).entries; }

void save(const std::string& udid) {
    std::lock_guard lock(_lock());
    auto found = cache().find(udid);
    if (found == cache().end() || !found->second) return;
    Device& device = *found->second;
    fs::create_directories(manifest_dir());  // a failure here reaches the caller

    JsonTextWriter writer(1, 64 + device.entries.size() * 256);
    writer.begin_object();
    writer.key("udid");
    writer.string(udid);
    writer.key("updated");
    writer.string(format::iso_local_now());
    writer.key("items");
    writer.begin_object();
    device.entries.for_each([&](const std::string& dev_path, const ManifestEntry& e) {
        writer.key(dev_path);
        writer.begin_object();
        writer.key("size");
        writer.integer(e.size);
        writer.key("dest");
        writer.string(e.dest);
        writer.key("volume");
        writer.string(e.volume);
        writer.key("when");
        writer.string(e.when);
        writer.end_object();
    });
    writer.end_object();
    writer.end_object();

    fs::path target = manifest_path(udid);
    fs::path tmp = target;
    tmp.replace_extension(".tmp");
    try {
        // Keep what could not be read rather than overwrite it; if it cannot be
        // moved, the entries stay in memory and the next save tries again.
        if (device.damaged) {
            std::error_code ec;
            if (fs::exists(target, ec) && !common::move_aside_unreadable(target)) return;
            device.damaged = false;
        }
        platform::write_file_atomic(target, tmp, writer.text());
    } catch (const std::exception&) {
        // Ignored: the run goes on with the entries in memory.
    }
}

void record(const std::string& udid, const std::string& dev_path, std::int64_t size, const std::string& dest) {
    std::lock_guard lock(_lock());
    Device& device = device_of(udid);
    ManifestEntry entry;
    entry.size = size;
    entry.dest = dest;
    entry.volume = platform::volume_of(fs::path(dest));
    entry.when = format::iso_local_now();
    if (device.owners_built) {
        if (const ManifestEntry* old = device.entries.find(dev_path)) drop_owner(device, old->dest, dev_path);
        device.owners[dest].push_back(dev_path);
    }
    device.entries.insert_or_assign(dev_path, std::move(entry));
}

void forget(const std::string& udid, const std::string& dev_path) {
    std::lock_guard lock(_lock());
    Device& device = device_of(udid);
    if (device.owners_built)
        if (const ManifestEntry* old = device.entries.find(dev_path)) drop_owner(device, old->dest, dev_path);
    device.entries.erase(dev_path);
}

Status status(const std::string& udid, const std::string& dev_path, std::int64_t size) {
    const EntryMap& entries = load(udid);
    const ManifestEntry* entry = entries.find(dev_path);
    if (!entry || entry->size != size) return Status::absent;
    std::error_code ec;
    auto on_disk = fs::file_size(fs::path(entry->dest), ec);  // one stat; fails for folders too
    if (!ec && on_disk == static_cast<std::uintmax_t>(size)) return Status::verified;
    if (!entry->volume.empty() && !platform::volume_attached(entry->volume)) return Status::offline;
    return Status::absent;
}

Summary summary(const std::string& udid) {
    const EntryMap& entries = load(udid);
    Summary out;
    std::unordered_map<std::string, std::size_t> slot;
    entries.for_each([&](const std::string&, const ManifestEntry& e) {
        ++out.items;
        out.bytes += e.size;
        const std::string& volume = e.volume.empty() ? std::string("?") : e.volume;
        auto [it, added] = slot.try_emplace(volume, out.volumes.size());
        if (added) out.volumes.emplace_back(volume, 0);
        ++out.volumes[it->second].second;
    });
    return out;
}

std::optional<std::string> owner_of(const std::string& udid, const std::string& dest) {
    std::lock_guard lock(_lock());
    Device& device = device_of(udid);
    if (!device.owners_built) {
        device.owners.clear();
        device.entries.for_each([&](const std::string& dev_path, const ManifestEntry& e) {
            device.owners[e.dest].push_back(dev_path);
        });
        device.owners_built = true;
    }
    auto it = device.owners.find(dest);
    if (it == device.owners.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

void clear_cache_for_tests() {
    std::lock_guard lock(_lock());
    cache().clear();
}

}  // namespace velmora::manifest
