/*
 * Keeps the state of the simulated phones and carries out what changes it: pairing, connection and
 * AFC limits, paced transfers, and plugging in and out. The Simulator constructor builds the
 * phones with their keys and earlier pairings; afterwards connection threads register through
 * guard objects, while plug and unplug change the state and tell the usbmux listeners. A phone's
 * mutex guards its changing state and listeners_mutex_ guards the listeners. Where both are
 * needed, listeners_mutex_ is taken first; keep that order or two threads can deadlock.
 */
#include "tools/phone-sim/phone.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {

// Books a time slot for the bytes and sleeps until it starts, so the cost falls on the next
// caller. At 1048576 bytes per second, 524288 bytes cost half a second: the first call returns at
// once, and a second one right after it waits that half second.
void Pacer::wait_for(std::size_t bytes) {
    if (!active()) return;
    auto cost = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
    std::chrono::steady_clock::time_point start;
    {
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        // An idle link does not save up credit: no burst after a pause.
        if (next_ < now) next_ = now;
        // The slot is booked under the lock but slept out after it, so other threads can queue
        // behind it meanwhile.
        start = next_;
        next_ += cost;
    }
    std::this_thread::sleep_until(start);
}

namespace {

std::string serial_from_udid(const std::string& udid) {
    // A stable 12-character serial in Apple's style, derived from the UDID.
    std::uint64_t h = 1469598103934665603ULL;
    // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
    // change the serial between platforms.
    for (char c : udid) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    static const char alphabet[] = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    std::string s = "F";
    for (int i = 0; i < 11; ++i) {
        s += alphabet[h % 34];
        h /= 34;
        // A small hash can run out before the eleventh character, and the rest would then all be
        // 0.
        if (h == 0) h = 0x9E3779B97F4A7C15ULL;
    }
    return s;
}

}  // namespace

// udid and throughput are read from setup, not from the moved-from s, so setup must be declared
// before those members. A throughput of 2 gives the pacer 2097152 bytes per second. trust and
// locked_calls_left are copied because they change while the setup stays as loaded.
Phone::Phone(DeviceSetup s, std::uint32_t id)
    : setup(std::move(s)), device_id(id), serial_number(serial_from_udid(setup.udid)),
      pacer(setup.throughput_mbps * 1048576.0) {
    trust = setup.trust;
    locked_calls_left = setup.locked_for_first_n_afc_calls;
}

namespace {

// The state after a host paired with the phone earlier: the host's record (as
// libimobiledevice saves it through usbmux) and the phone's side of the pairing.
void pair_in_advance(Phone& phone, const std::string& system_buid, EVP_PKEY* root_key, EVP_PKEY* host_key) {
    HostCertificates c = make_host_certificates(root_key, host_key, phone.device_key.get());
    // The same ID goes into the host's record and becomes the key in pairings; lockdown finds the
    // certificates by it when the host starts a session.
    const std::string host_id = random_uuid();
    Plist record = new_dict();
    set_data(record.get(), "DeviceCertificate", c.device_certificate);
    set_data(record.get(), "HostCertificate", c.host_certificate);
    set_data(record.get(), "HostPrivateKey", c.host_private_key);
    set_data(record.get(), "RootCertificate", c.root_certificate);
    set_data(record.get(), "RootPrivateKey", c.root_private_key);
    set_string(record.get(), "HostID", host_id);
    set_string(record.get(), "SystemBUID", system_buid);
    std::string bag(32, '\0');
    std::random_device rd;
    for (auto& ch : bag) ch = static_cast<char>(rd());
    set_data(record.get(), "EscrowBag", bag);
    set_string(record.get(), "WiFiMACAddress", "02:00:00:00:00:01");
    phone.pair_record = to_xml(record.get());
    phone.pairings[host_id] = HostPairing{c.device_certificate, c.host_certificate, c.root_certificate};
}

}  // namespace

// Checking attached and adding the descriptor under one lock leaves no gap for unplug: either it
// finds the descriptor and shuts it down, or ok_ stays false and the caller must not serve.
PhoneConnection::PhoneConnection(Phone& phone, int fd) : phone_(phone), fd_(fd) {
    std::lock_guard lock(phone_.mutex);
    if (!phone_.attached) return;
    phone_.connections.insert(fd_);
    ok_ = true;
}

// Erasing is harmless when the constructor refused the descriptor, as it is then not in the set.
PhoneConnection::~PhoneConnection() {
    std::lock_guard lock(phone_.mutex);
    phone_.connections.erase(fd_);
}

// Test and count share one lock, so two connections cannot both take the last slot. Without a
// configured limit, a slot is granted to any caller.
AfcSlot::AfcSlot(Phone& phone) : phone_(phone) {
    std::lock_guard lock(phone_.mutex);
    if (phone_.setup.afc_max_connections && phone_.afc_connections >= *phone_.setup.afc_max_connections) return;
    ++phone_.afc_connections;
    ok_ = true;
}

AfcSlot::~AfcSlot() {
    // A refused slot was not counted, so giving it back would let in one connection too many.
    if (!ok_) return;
    std::lock_guard lock(phone_.mutex);
    --phone_.afc_connections;
}

// Just a snapshot for lockdown's early refusal; the count can change before the host connects, so
// AfcSlot tests again.
bool afc_connections_full(Phone& phone) {
    std::lock_guard lock(phone.mutex);
    return phone.setup.afc_max_connections && phone.afc_connections >= *phone.setup.afc_max_connections;
}

// Returns how many of n bytes may still be sent and sets vanish when the phone is to disappear.
// With a limit of 1000 and 900 read, a request for 200 returns 100 and sets vanish; so does a
// request for exactly 100. disappeared makes this happen once, and later reads are not cut.
std::uint64_t take_file_data(Phone& phone, std::uint64_t n, bool& vanish) {
    vanish = false;
    std::lock_guard lock(phone.mutex);
    if (phone.setup.disappear_after_bytes && !phone.disappeared) {
        const std::uint64_t limit = *phone.setup.disappear_after_bytes;
        std::uint64_t allowed = limit - std::min(phone.bytes_read, limit);
        if (n >= allowed) {
            n = allowed;
            vanish = true;
            phone.disappeared = true;
        }
    }
    phone.bytes_read += n;
    return n;
}

Simulator::Simulator(Scenario scenario) : buid_(random_uuid()) {
    std::uint32_t id = 0;
    // Device IDs start at 1. Phones are held by pointer, so references to them stay valid as the
    // vector grows.
    for (auto& d : scenario.devices) phones_.push_back(std::make_unique<Phone>(std::move(d), ++id));
    // Each phone has a key pair of its own. Phones that start out paired were all
    // paired by one host, whose keys are fixed.
    std::vector<Key> keys = generate_rsa_keys(phones_.size());
    Key root_key, host_key;
    for (std::size_t i = 0; i < phones_.size(); ++i) {
        Phone& phone = *phones_[i];
        phone.device_key = keys[i];
        phone.device_public_key = rsa_public_key_pem(phone.device_key.get());
        if (phone.trust != "paired") continue;
        // Read for the first paired phone and reused for the others.
        if (!root_key) {
            root_key = read_private_key(kEarlierHostRootKey);
            host_key = read_private_key(kEarlierHostKey);
        }
        pair_in_advance(phone, buid_, root_key.get(), host_key.get());
    }
}

// Only the argument is normalised, so the stored udid must already be in canonical form to be
// found. Returns null for an unknown one.
Phone* Simulator::by_udid(const std::string& udid) {
    const std::string wanted = canonical_udid(udid);
    for (auto& p : phones_)
        if (p->setup.udid == wanted) return p.get();
    return nullptr;
}

Phone* Simulator::by_id(std::uint32_t id) {
    for (auto& p : phones_)
        if (p->device_id == id) return p.get();
    return nullptr;
}

std::string Simulator::attached_message(const Phone& phone) const {
    Plist props = new_dict();
    set_uint(props.get(), "DeviceID", phone.device_id);
    set_string(props.get(), "ConnectionType", phone.setup.connection);
    set_string(props.get(), "SerialNumber", phone.setup.udid);
    if (phone.setup.connection == "USB") {
        set_uint(props.get(), "ConnectionSpeed", 480000000);
        set_uint(props.get(), "LocationID", 0x14100000 + phone.device_id);
        set_uint(props.get(), "ProductID", 0x12a8);
    } else {
        // BSD-style sockaddr_in as usbmuxd forwards it: length byte, family byte,
        // port (libimobiledevice puts in its own), then the address.
        std::uint32_t ip = htonl(phone.network_address);
        unsigned char addr[16] = {16, AF_INET};
        std::memcpy(addr + 4, &ip, 4);
        set_data(props.get(), "NetworkAddress",
                 std::string_view(reinterpret_cast<const char*>(addr), sizeof addr));
        set_string(props.get(), "EscapedFullServiceName", phone.setup.udid + "._apple-mobdev2._tcp.local.");
    }
    Plist msg = new_dict();
    set_uint(msg.get(), "DeviceID", phone.device_id);
    set_string(msg.get(), "MessageType", "Attached");
    // The dictionary takes ownership of the node it is given, and props frees its own, hence the
    // copy.
    plist_dict_set_item(msg.get(), "Properties", plist_copy(props.get()));
    return to_xml(msg.get());
}

// The lock is held until the listener has heard of all attached phones, so a plug or unplug cannot
// fall between registering and this list and be missed or told twice.
void Simulator::add_listener(int fd) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.insert(fd);
    // A new listener first hears of every phone already attached, as from usbmuxd.
    for (auto& p : phones_) {
        bool attached;
        {
            std::lock_guard plock(p->mutex);
            attached = p->attached;
        }
        if (!attached) continue;
        std::string packet = usbmux_packet(attached_message(*p), 0);
        try {
            send_all(fd, packet.data(), packet.size());
        } catch (const ConnectionClosed&) {
        }
    }
}

void Simulator::remove_listener(int fd) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(fd);
}

// The caller must hold listeners_mutex_, as plug and unplug do; it is not taken here.
void Simulator::broadcast(const std::string& xml) {
    std::string packet = usbmux_packet(xml, 0);
    for (int fd : listeners_) {
        try {
            send_all(fd, packet.data(), packet.size());
        } catch (const ConnectionClosed&) {
            ::shutdown(fd, SHUT_RDWR);  // its thread notices and unregisters
        }
    }
}

// Returns false, and tells the listeners nothing, when the phone is already detached. The message
// goes out after the phone's mutex is released but still under listeners_mutex_, so listeners hear
// changes in the order they happened.
bool Simulator::unplug(Phone& phone) {
    std::lock_guard lock(listeners_mutex_);
    {
        std::lock_guard plock(phone.mutex);
        if (!phone.attached) return false;
        phone.attached = false;
        // As with a pulled cable: every open service connection dies at once.
        for (int fd : phone.connections) ::shutdown(fd, SHUT_RDWR);
        // The socket stays bound, so the address stays this phone's, but it no
        // longer listens: connections are refused; blocked accepts return EINVAL.
        for (int fd : phone.direct_listeners) ::shutdown(fd, SHUT_RDWR);
    }
    Plist msg = new_dict();
    set_uint(msg.get(), "DeviceID", phone.device_id);
    set_string(msg.get(), "MessageType", "Detached");
    broadcast(to_xml(msg.get()));
    return true;
}

bool Simulator::plug(Phone& phone) {
    std::lock_guard lock(listeners_mutex_);
    {
        std::lock_guard plock(phone.mutex);
        if (phone.attached) return false;
        phone.attached = true;
        for (int fd : phone.direct_listeners)
            if (::listen(fd, 128) < 0)
                std::cerr << "velmora-phone-sim: " << phone.setup.udid << ": cannot listen again: " << std::strerror(errno)
                          << std::endl;
    }
    // Wakes the accept loops waiting since unplug; the listen calls above have already run.
    phone.plugged.notify_all();
    broadcast(attached_message(phone));
    return true;
}

std::string usbmux_packet(const std::string& xml, std::uint32_t tag) {
    // The length counts the 16 header bytes too: 100 bytes of XML give 116.
    std::uint32_t header[4] = {static_cast<std::uint32_t>(16 + xml.size()), 1, 8, tag};
    std::string packet(reinterpret_cast<const char*>(header), sizeof header);
    packet += xml;
    return packet;
}

// Makes a random version 4 UUID: the third group starts with 4 and the fourth with 8, 9, A or B.
// The mutex is needed because connection threads share the generator.
std::string random_uuid() {
    static std::mutex mutex;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uint64_t a = rng(), b = rng();
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return buf;
}

}  // namespace velmora::phonesim
