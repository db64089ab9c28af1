/*
 * Turns plain C++ calls into the JSON steps of a backup script and into the messages those steps
 * carry. A message builder such as remove_items makes a JSON list, dl_message turns it into a
 * libplist tree, and plist_b64 encodes that tree as base64 of a binary property list, which the
 * caller hands to send_plist. Bytes for send_raw, drip and upload_stream take a shorter path:
 * those functions do the base64 themselves, so their input must not be encoded beforehand. No
 * state is kept between calls; the order of play is the order in which the caller lists the steps.
 */
#include "tests/support/backup_script.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace velmora::testing::script {
namespace {

using nlohmann::json;

// plist_t is a void pointer, hence the unique_ptr to void. plist_free releases a node with its
// children, so holding the root is enough.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Recurses through lists and objects and returns a node the caller must free. JSON null has no
// property-list form here and ends in the throw, as does binary data.
plist_t to_plist(const json& value) {
    switch (value.type()) {
    case json::value_t::string: return plist_new_string(value.get<std::string>().c_str());
    case json::value_t::boolean: return plist_new_bool(value.get<bool>() ? 1 : 0);
    // A std::uint64_t arrives here, while a C++ int such as 5 arrives as number_integer even
    // though it is positive; both give the same unsigned node.
    case json::value_t::number_unsigned: return plist_new_uint(value.get<std::uint64_t>());
    case json::value_t::number_integer: {
        // libplist keeps integers as 64-bit patterns: negative numbers as their two's complement.
        return plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>()));
    }
    case json::value_t::number_float: return plist_new_real(value.get<double>());
    case json::value_t::array: {
        plist_t array = plist_new_array();
        // The array takes ownership of the appended node, so the child must not be freed
        // separately. The same holds for the dictionary below.
        for (const auto& item : value) plist_array_append_item(array, to_plist(item));
        return array;
    }
    case json::value_t::object: {
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : value.items()) plist_dict_set_item(dict, key.c_str(), to_plist(item));
        return dict;
    }
    default: throw std::invalid_argument("dl_message: no property-list form for " + value.dump());
    }
}

// Most significant byte first, whatever the host's byte order: 258 gives 00 00 01 02.
std::string be32(std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    // The explicit length keeps zero bytes, at which a C string would end.
    return std::string(bytes, 4);
}

json strings(const std::vector<std::string>& list) {
    // Starting from an array keeps an empty list a list; a default json value would be null, which
    // to_plist refuses.
    json out = json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

}  // namespace

Step stage(const std::string& name) { return {{"op", "stage"}, {"name", name}}; }

Step send_plist(const std::string& plist_b64) {
    // Only the alphabet is checked, not length or padding. That is enough to catch XML passed by
    // mistake, since its "<" is no base64 character.
    if (plist_b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
        std::string::npos)
        throw std::invalid_argument("send_plist takes base64 text (see plist_b64)");
    return {{"op", "send_plist"}, {"b64", plist_b64}};
}

Step send_raw(const std::string& bytes) { return {{"op", "send_raw"}, {"b64", base64(bytes)}}; }

Step recv_status() { return {{"op", "recv_status"}}; }

Step recv_download() { return {{"op", "recv_download"}}; }

Step upload_stream(const std::vector<File>& files, bool terminate, bool message) {
    json list = json::array();
    for (const auto& f : files) {
        json entry = {{"path", f.path}, {"data_b64", base64(f.data)}, {"repeat", f.repeat}, {"end", f.end}};
        // Optional keys are left out when empty, so the simulator falls back on its own values
        // instead of reading an empty name or text.
        if (!f.device.empty()) entry["device"] = f.device;
        if (!f.error_text.empty()) entry["error_text"] = f.error_text;
        list.push_back(std::move(entry));
    }
    return {{"op", "upload_stream"}, {"files", list}, {"terminate", terminate}, {"message", message}};
}

Step endless_data(std::uint64_t block, std::uint64_t limit_bytes, const std::string& path, bool message) {
    Step step = {{"op", "endless_data"}, {"block", block}, {"limit_bytes", limit_bytes}, {"message", message}};
    if (!path.empty()) step["path"] = path;
    return step;
}

Step drip(const std::string& bytes, double every_ms, std::uint64_t count) {
    return {{"op", "drip"}, {"every_ms", every_ms}, {"count", count}, {"b64", base64(bytes)}};
}

Step sleep_ms(double ms) { return {{"op", "sleep"}, {"ms", ms}}; }

Step finish(std::uint64_t code, const std::string& text) {
    Step step = {{"op", "finish"}, {"code", code}};
    if (!text.empty()) step["text"] = text;
    return step;
}

Step close_connection() { return {{"op", "close"}}; }

Step unplug() { return {{"op", "unplug"}}; }

// Each three bytes become 24 bits, read out as four 6-bit indexes, with "=" for missing input
// bytes. A lone "M" (0x4D) gives n = 0x4D0000, indexes 19 and 16, so "TQ==". Empty input gives an
// empty string.
std::string base64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite
        // the bits of its neighbours.
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// The node stays the caller's; only the buffer libplist allocated for the binary form is freed
// here.
std::string plist_b64(plist_t node) {
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    if (!bin) throw std::invalid_argument("plist_b64: not a property list");
    std::string bytes(bin, length);
    std::free(bin);
    return base64(bytes);
}

// The parsed tree serves as a check and is dropped. The original bytes are encoded, so their
// formatting reaches the phone unchanged.
std::string plist_b64(const std::string& plist_text) {
    plist_t node = nullptr;
    plist_from_memory(plist_text.data(), static_cast<std::uint32_t>(plist_text.size()), &node);
    if (!node) throw std::invalid_argument("plist_b64: not a property list: " + plist_text.substr(0, 80));
    plist_free(node);
    return base64(plist_text);
}

std::string dl_message(const json& array) {
    if (!array.is_array() || array.empty() || !array[0].is_string())
        throw std::invalid_argument("dl_message: a DeviceLink message is a list that starts with its name");
    PlistPtr node(to_plist(array));
    return plist_b64(static_cast<plist_t>(node.get()));
}

std::string remove_items(const std::vector<std::string>& paths, double progress) {
    // progress is a double, so even 0 goes out as a real and not as an integer.
    return dl_message({"DLMessageRemoveItems", strings(paths), json::object(), progress});
}

std::string create_directory(const std::string& path) { return dl_message({"DLMessageCreateDirectory", path}); }

std::string contents_of_directory(const std::string& path) { return dl_message({"DLContentsOfDirectory", path}); }

std::string download_files(const std::vector<std::string>& paths, double progress) {
    return dl_message({"DLMessageDownloadFiles", strings(paths), json::object(), progress});
}

std::string move_items(const std::map<std::string, std::string>& from_to, double progress) {
    json moves = json::object();
    for (const auto& [from, to] : from_to) moves[from] = to;
    return dl_message({"DLMessageMoveItems", moves, json::object(), progress});
}

std::string copy_item(const std::string& from, const std::string& to) {
    return dl_message({"DLMessageCopyItem", from, to});
}

std::string upload_files(std::uint64_t bytes, double progress) {
    // Here progress comes before the byte count, and the empty dictionary stands second, unlike in
    // the messages above.
    return dl_message({"DLMessageUploadFiles", json::object(), progress, bytes});
}

// json::array states outright that a list of one element is meant, which dl_message requires.
std::string get_free_disk_space() { return dl_message(json::array({"DLMessageGetFreeDiskSpace"})); }

std::string disconnect() { return dl_message({"DLMessageDisconnect", "___EmptyParameterString___"}); }

std::string file_names(const std::string& device, const std::string& path) {
    // Lengths count bytes, with no terminator: "a" and "bc" give 00 00 00 01 61 00 00 00 02 62 63.
    return be32(static_cast<std::uint32_t>(device.size())) + device + be32(static_cast<std::uint32_t>(path.size())) +
           path;
}

std::string data_block(const std::string& data) {
    // The length includes the 0x0C byte: "abc" gives 00 00 00 04 0C 61 62 63.
    return be32(static_cast<std::uint32_t>(data.size() + 1)) + '\x0c' + data;
}

// The zero must be a char: appending the string literal "\0" would add nothing.
std::string end_block() { return be32(1) + '\0'; }

std::string stream_end() { return be32(0); }

}  // namespace velmora::testing::script
