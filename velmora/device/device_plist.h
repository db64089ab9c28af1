#pragma once
// Property-list pieces shared by both phone clients (libimobiledevice's and
// Velmora's own): an owner for libplist nodes, the JSON view of a value, typed
// reads, and the check that a name from the phone stays in its folder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

namespace velmora::device::detail {

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Strings, booleans, integers, reals, dates (seconds since the Unix epoch), data
// (base64 text), arrays and dictionaries.
nlohmann::json plist_to_json(plist_t node);

// A name from the phone that is safe to join to its folder: not empty, not "."
// or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

// Typed reads of a dictionary's item; absent when missing or of another type.
std::optional<std::string> plist_dict_string(plist_t dict, const char* key);
std::optional<std::uint64_t> plist_dict_uint(plist_t dict, const char* key);
std::optional<bool> plist_dict_bool(plist_t dict, const char* key);
std::optional<std::string> plist_dict_data(plist_t dict, const char* key);

// Parses XML or binary bytes from the phone, refusing nesting deep enough to
// overflow libplist's recursive parser; null when they are no property list.
PlistPtr parse_plist(std::string_view bytes);
// The node as XML or binary bytes (empty when libplist cannot write it).
std::string plist_xml(plist_t node);
std::string plist_binary(plist_t node);

}  // namespace velmora::device::detail
