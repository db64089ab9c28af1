/*
 * Talks to the usbmux service in plist messages, each behind a 16-byte header. Each public call
 * opens its own connection, builds a request dictionary, and passes both to exchange(), which
 * sends one packet and returns the parsed answer. The calls then pick their values out of that
 * dictionary or turn the answer into a Failure. Connections close when the call ends, except in
 * usbmux_connect, where the same connection becomes the pipe to the phone and is returned.
 */
#include "velmora/device/usbmux_client.h"

#include <algorithm>

#include "platform/environment.h"
#include "platform/failure.h"
#include "velmora/device/device_plist.h"

namespace velmora::device::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Four 32-bit little-endian fields: total length, version, message type and tag.
constexpr std::uint32_t kHeaderSize = 16;
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kPlistMessage = 8;
// Larger than any listing or pair record; a longer answer is refused unread.
constexpr std::uint32_t kMaxReply = 4u << 20;
constexpr auto kConnectLimit = 5s;
constexpr auto kAnswerLimit = 10s;

// A variable that is set but empty counts as unset.
std::string service_address() {
    auto set = platform::environment("USBMUXD_SOCKET_ADDRESS");
    return set && !set->empty() ? *set : platform::default_device_service_address();
}

// The limit covers connecting only; exchange() takes its own for the traffic that follows.
DeviceConnection open_service(std::chrono::milliseconds limit) {
    std::string error;
    std::string address = service_address();
    auto socket = platform::connect_socket(address, limit, error);
    if (!socket)
        throw Failure(FailureSource::usbmux, FailureKind::link_lost,
                      "Could not reach the Apple device service (usbmuxd): " + error);
    return DeviceConnection(*socket);
}

// Writes the lowest byte first whatever the host's byte order: 316 becomes 3C 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Each byte is widened to unsigned before shifting, because a byte of 0x80 or more shifted by 24
// would overflow int.
std::uint32_t get_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The fields common to all requests; callers add their own to the result. Items set in the
// dictionary belong to it and are freed with it.
PlistPtr request_dict(const char* type) {
    PlistPtr msg(plist_new_dict());
    plist_dict_set_item(msg.get(), "MessageType", plist_new_string(type));
    plist_dict_set_item(msg.get(), "ClientVersionString", plist_new_string("velmora"));
    plist_dict_set_item(msg.get(), "ProgName", plist_new_string("velmora"));
    plist_dict_set_item(msg.get(), "kLibUSBMuxVersion", plist_new_uint(3));
    return msg;
}

// Sends `msg` as one packet and reads the answer to it within `limit`.
PlistPtr exchange(DeviceConnection& link, plist_t msg, std::chrono::milliseconds limit, bool listing) {
    std::string body = plist_xml(msg);
    std::string packet;
    // The length counts the header too: a 300-byte body is announced as 316.
    put_u32(packet, kHeaderSize + static_cast<std::uint32_t>(body.size()));
    put_u32(packet, kVersion);
    put_u32(packet, kPlistMessage);
    // A constant is enough because a connection carries one request; the tag in the answer is not
    // compared.
    put_u32(packet, 1);  // tag
    packet += body;
    try {
        link.send(packet.data(), packet.size(), limit);
        unsigned char header[kHeaderSize];
        link.receive_exact(reinterpret_cast<char*>(header), sizeof header, limit);
        // The lower bound is tested first, because a length of 10 minus 16 would wrap to
        // 4294967290. The upper bound must hold before the reply buffer is allocated.
        std::uint32_t length = get_u32(header);
        if (length < kHeaderSize || length - kHeaderSize > kMaxReply || get_u32(header + 8) != kPlistMessage)
            throw Failure(FailureSource::usbmux, FailureKind::protocol,
                          "The Apple device service sent an unreadable answer (" + std::to_string(length) + " bytes)");
        std::string reply(length - kHeaderSize, '\0');
        // A length of exactly 16 leaves an empty body, which parse_plist rejects, so it ends in
        // the failure below.
        link.receive_exact(reply.data(), reply.size(), limit);
        PlistPtr parsed = parse_plist(reply);
        if (!parsed || plist_get_node_type(parsed.get()) != PLIST_DICT)
            throw Failure(FailureSource::usbmux, FailureKind::protocol,
                          "The Apple device service sent an answer that is not a property list");
        return parsed;
    } catch (const LinkError& e) {
        // Only a listing reports a timeout as its own kind; for the other requests it becomes
        // link_lost like any broken connection.
        if (e.kind == LinkError::Kind::timeout && listing)
            throw Failure(FailureSource::usbmux, FailureKind::timeout,
                          "The Apple device service did not list the devices within " + std::to_string(limit.count()) +
                              " ms");
        throw Failure(FailureSource::usbmux, FailureKind::link_lost,
                      std::string("The Apple device service did not answer (") + e.what() + ")");
    }
}

// The Number of a Result answer; nullopt for any other answer.
std::optional<std::uint64_t> result_number(plist_t reply) {
    // A Result without a Number also gives nullopt, so callers that expect a number treat both as
    // an unexpected answer.
    if (plist_dict_string(reply, "MessageType").value_or("") != "Result") return std::nullopt;
    return plist_dict_uint(reply, "Number");
}

// Called for non-zero numbers only, as 0 means success to the callers.
const char* result_text(std::uint64_t number) {
    switch (number) {
    case 1: return "bad command";
    case 2: return "device not found";
    case 3: return "connection refused";
    case 6: return "bad protocol version";
    default: return "error";
    }
}

}  // namespace

// One deadline covers connecting and listing. With a timeout of 8 s and 3 s spent connecting, the
// exchange gets the remaining 5 s.
std::vector<UsbmuxDevice> usbmux_list_devices(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    DeviceConnection link = open_service(std::min<std::chrono::milliseconds>(timeout, kConnectLimit));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    PlistPtr msg = request_dict("ListDevices");
    // The remainder can be zero or negative once connecting has used up the time, so at least 1 ms
    // is passed on.
    PlistPtr reply = exchange(link, msg.get(), std::max(left, std::chrono::milliseconds(1)), true);
    plist_t list = plist_dict_get_item(reply.get(), "DeviceList");
    if (!list || plist_get_node_type(list) != PLIST_ARRAY)
        throw Failure(FailureSource::usbmux, FailureKind::protocol, "The Apple device service sent no device list");
    std::vector<UsbmuxDevice> devices;
    for (std::uint32_t i = 0; i < plist_array_get_size(list); ++i) {
        // May be null for a malformed entry. The two getters below then return nullopt and the
        // entry is skipped.
        plist_t props = plist_dict_get_item(plist_array_get_item(list, i), "Properties");
        auto id = plist_dict_uint(props, "DeviceID");
        auto serial = plist_dict_string(props, "SerialNumber");
        // An entry without these cannot be reached; the others still can.
        if (!id || *id == 0 || *id > UINT32_MAX || !serial || serial->empty()) continue;
        // A 24-character serial without a dash gets one after the eighth character and becomes 25
        // long; other lengths stay as they are. Callers that look a phone up by UDID compare with
        // this form.
        std::string udid = *serial;
        // The service reports newer phones' UDIDs without their dash.
        if (udid.size() == 24 && udid.find('-') == std::string::npos) udid.insert(8, "-");
        // Anything other than "Network", including a missing value, is reported as USB.
        std::string connection = plist_dict_string(props, "ConnectionType").value_or("USB");
        devices.push_back({static_cast<std::uint32_t>(*id), udid, connection == "Network" ? "Network" : "USB"});
    }
    return devices;
}

// After a successful answer the bytes on this connection are the phone's own. It is therefore
// important that exchange() reads exactly the announced length and nothing beyond it.
DeviceConnection usbmux_connect(std::uint32_t device_id, std::uint16_t port) {
    DeviceConnection link = open_service(kConnectLimit);
    PlistPtr msg = request_dict("Connect");
    plist_dict_set_item(msg.get(), "DeviceID", plist_new_uint(device_id));
    // The port travels in network byte order, stored as an integer.
    auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    // Port 62078 is 0xF27E, so the number sent is 0x7EF2, or 32498.
    plist_dict_set_item(msg.get(), "PortNumber", plist_new_uint(swapped));
    PlistPtr reply = exchange(link, msg.get(), kAnswerLimit, false);
    auto number = result_number(reply.get());
    if (!number || *number != 0)
        throw Failure(FailureSource::usbmux, FailureKind::link_lost,
                      std::string("Could not connect to the iPhone (") + (number ? result_text(*number) : "unexpected answer") + ")");
    return link;
}

std::optional<std::string> usbmux_read_pair_record(const std::string& udid) {
    DeviceConnection link = open_service(kConnectLimit);
    PlistPtr msg = request_dict("ReadPairRecord");
    plist_dict_set_item(msg.get(), "PairRecordID", plist_new_string(udid.c_str()));
    PlistPtr reply = exchange(link, msg.get(), kAnswerLimit, false);
    // The data is looked for first. Without it, any numbered Result, whatever its number, means
    // that no record exists, and only an answer of another shape is an error.
    if (auto data = plist_dict_data(reply.get(), "PairRecordData")) return data;
    if (result_number(reply.get())) return std::nullopt;  // the service has none
    throw Failure(FailureSource::usbmux, FailureKind::protocol, "The Apple device service sent an unreadable pairing record");
}

void usbmux_save_pair_record(const std::string& udid, std::uint32_t device_id, const std::string& record) {
    DeviceConnection link = open_service(kConnectLimit);
    PlistPtr msg = request_dict("SavePairRecord");
    plist_dict_set_item(msg.get(), "PairRecordID", plist_new_string(udid.c_str()));
    // Stored as plist data with its explicit size, so the record may contain any bytes.
    plist_dict_set_item(msg.get(), "PairRecordData", plist_new_data(record.data(), record.size()));
    plist_dict_set_item(msg.get(), "DeviceID", plist_new_uint(device_id));
    PlistPtr reply = exchange(link, msg.get(), kAnswerLimit, false);
    auto number = result_number(reply.get());
    if (!number || *number != 0)
        throw Failure(FailureSource::usbmux, FailureKind::protocol,
                      std::string("Could not save the pairing record with the Apple device service (") +
                          (number ? result_text(*number) : "unexpected answer") + ")");
}

std::string usbmux_read_buid() {
    DeviceConnection link = open_service(kConnectLimit);
    PlistPtr msg = request_dict("ReadBUID");
    PlistPtr reply = exchange(link, msg.get(), kAnswerLimit, false);
    auto buid = plist_dict_string(reply.get(), "BUID");
    // An empty identifier, or one over 256 bytes, is refused like a missing one.
    if (!buid || buid->empty() || buid->size() > 256)
        throw Failure(FailureSource::usbmux, FailureKind::protocol, "The Apple device service did not give its identifier");
    return *buid;
}

}  // namespace velmora::device::detail
