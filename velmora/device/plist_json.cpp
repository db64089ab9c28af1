/*
 * Converts between plist bytes, libplist trees and JSON, and reads single typed values out of
 * plist dictionaries. parse_plist checks size and nesting before libplist sees the bytes, and the
 * tree it returns can go to plist_to_json or to the dictionary getters. Nodes passed in are
 * borrowed and never freed here, while buffers that libplist allocates are copied into strings and
 * freed at once. A missing key or a value of the wrong type is an empty result, not an exception.
 */
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "velmora/device/device_plist.h"
#include "velmora/device_backup/plist_guard.h"

namespace velmora::device::detail {
namespace {

std::string base64(const unsigned char* data, std::uint64_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::uint64_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < length; i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left over. The single byte 0x4D gives "TQ==", and the two bytes 0x4D
    // 0x61 give "TWE=".
    if (i < length) {
        std::uint32_t v = data[i] << 16;
        if (i + 1 < length) v |= data[i + 1] << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < length ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Seconds between the Unix epoch and the plist epoch (2001-01-01).
constexpr double kPlistEpoch = 978307200.0;

}  // namespace

// Recurses once per nesting level, so the depth of the tree decides the stack used. A null node
// and a node type not handled below both become JSON null.
nlohmann::json plist_to_json(plist_t node) {
    if (!node) return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return v != 0;
    }
    case PLIST_UINT: {
        std::uint64_t v = 0;
        // Read back as signed, so a stored value of 2^64 - 1 comes out as -1. plist_dict_uint
        // returns the same bits unsigned.
        plist_get_uint_val(node, &v);
        // libplist keeps negative integers as their two's complement.
        return static_cast<std::int64_t>(v);
    }
    case PLIST_UID: {
        std::uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return v;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return v;
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Unix time in seconds as a floating-point number: a stored date of 0 s and 500000 us
        // gives 978307200.5.
        return kPlistEpoch + sec + usec / 1e6;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char* v = nullptr;
        if (plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &v);
        else
            plist_get_key_val(node, &v);
        std::string s = v ? v : "";
        std::free(v);
        return s;
    }
    case PLIST_DATA: {
        char* v = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &v, &length);
        // JSON has no byte type, so data becomes base64 text; a null buffer counts as empty.
        std::string s = base64(reinterpret_cast<const unsigned char*>(v), v ? length : 0);
        std::free(v);
        return s;
    }
    case PLIST_ARRAY: {
        auto out = nlohmann::json::array();
        std::uint32_t n = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(plist_to_json(plist_array_get_item(node, i)));
        return out;
    }
    case PLIST_DICT: {
        auto out = nlohmann::json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // libplist signals the end of the dictionary with a null key. Each key is a copy to be
        // freed, while the value still belongs to the dictionary.
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            out[key] = plist_to_json(value);
            std::free(key);
        }
        std::free(it);
        return out;
    }
    default:
        return nullptr;
    }
}

// Accepts a single path component only: "a..b" passes, while "..", "a/b" and the empty name do
// not.
bool is_plain_name(std::string_view name) {
    // The wire format ends each name with NUL, so an embedded NUL shows up as an
    // empty name; a "/" would let a name climb out of its folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// An empty string stored under the key is returned as such, so callers can tell it from nullopt.
std::optional<std::string> plist_dict_string(plist_t dict, const char* key) {
    plist_t node = dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    std::string text = raw ? raw : "";
    std::free(raw);
    return text;
}

std::optional<std::uint64_t> plist_dict_uint(plist_t dict, const char* key) {
    plist_t node = dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    std::uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v;
}

std::optional<bool> plist_dict_bool(plist_t dict, const char* key) {
    plist_t node = dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    std::uint8_t v = 0;
    plist_get_bool_val(node, &v);
    return v != 0;
}

// Built with the explicit length, since the bytes may contain NULs.
std::optional<std::string> plist_dict_data(plist_t dict, const char* key) {
    plist_t node = dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    char* raw = nullptr;
    std::uint64_t length = 0;
    plist_get_data_val(node, &raw, &length);
    std::string bytes(raw ? raw : "", raw ? length : 0);
    std::free(raw);
    return bytes;
}

// libplist takes a 32-bit length, so larger input is refused before the cast could cut it. The
// depth test must also come before the parse, which recurses. Bytes that cannot be parsed leave
// raw null and give an empty owner.
PlistPtr parse_plist(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX || !device_backup::plist_depth_ok(bytes)) return nullptr;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    return PlistPtr(raw);
}

std::string plist_xml(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string text(xml ? xml : "", xml ? length : 0);
    std::free(xml);
    return text;
}

std::string plist_binary(plist_t node) {
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::string bytes(bin ? bin : "", bin ? length : 0);
    std::free(bin);
    return bytes;
}

}  // namespace velmora::device::detail
