#pragma once
// The simulated phones' live state and the hub that the usbmux server, the
// services and the stdin control share.
//
// Locking: each Phone has one mutex for its state; the Simulator has one mutex
// for its listener list. A thread holding a Phone's mutex never takes the
// Simulator's, so unplug (Simulator then Phone) cannot deadlock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/phone-sim/scenario.h"
#include "tools/phone-sim/tls.h"

namespace velmora::phonesim {

// Spreads a byte stream evenly over time at a fixed rate; shared by all
// connections of one phone, as they share one cable. Thread-safe.
class Pacer {
public:
    explicit Pacer(double bytes_per_second) : rate_(bytes_per_second) {}
    bool active() const { return rate_ > 0; }
    // Blocks until `bytes` more may go out.
    void wait_for(std::size_t bytes);

private:
    double rate_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point next_{};
};

// What the phone keeps of a host it paired with (lockdown Pair): the certificates
// of that pairing, PEM. It serves that host's sessions over TLS as
// `device_certificate` with its own key, and takes `host_certificate` or
// `root_certificate` as the host's.
struct HostPairing {
    std::string device_certificate;
    std::string host_certificate;
    std::string root_certificate;
};

struct Phone {
    explicit Phone(DeviceSetup s, std::uint32_t id);

    const DeviceSetup setup;
    const std::uint32_t device_id;
    const std::string serial_number;
    Pacer pacer;
    // The phone's own key pair; DevicePublicKey is its public half (PKCS#1 PEM).
    // Set by the Simulator before any serving thread starts.
    Key device_key;
    std::string device_public_key;

    std::mutex mutex;  // guards everything below
    bool attached = true;
    std::string trust;
    bool locked = false;
    std::uint64_t locked_calls_left = 0;
    std::uint64_t bytes_read = 0;
    bool disappeared = false;  // disappear_after_bytes fires once
    std::optional<std::string> pair_record;  // as the host saved it (never logged: holds private keys)
    std::map<std::string, HostPairing> pairings;  // the hosts the phone trusts, by HostID
    std::set<int> connections;               // service sockets to break on unplug
    std::uint64_t afc_connections = 0;       // file-service connections being served
    std::condition_variable plugged;         // notified when `attached` turns true
    const void* sync_lock_holder = nullptr;  // the AFC connection holding the sync lock file
    // Class keys of backup keybags this phone made or unlocked, by keybag bytes:
    // spares a second slow key derivation for the same bag.
    std::map<std::string, std::map<std::uint32_t, std::string>> unlocked_keybags;

    // Network phones only: the loopback address (host byte order) that clients
    // reach directly, and the sockets listening there (lockdown, then each
    // service). Set once before any serving thread starts; unplug shuts the
    // sockets down, so new connections are refused, and plug listens again.
    std::uint32_t network_address = 0;
    std::vector<int> direct_listeners;
};

// A connection that belongs to a phone for its lifetime: registered on
// construction (refused when the phone is not attached), unregistered before the
// socket is closed, so an unplug never shuts down a reused descriptor.
class PhoneConnection {
public:
    PhoneConnection(Phone& phone, int fd);
    ~PhoneConnection();
    PhoneConnection(const PhoneConnection&) = delete;
    PhoneConnection& operator=(const PhoneConnection&) = delete;
    bool ok() const { return ok_; }

private:
    Phone& phone_;
    int fd_;
    bool ok_ = false;
};

// One of the phone's file-service connections for the lifetime of the object;
// refused (ok() false) when afc_max_connections are already being served. Taken
// before the client is told its connection stands, so a client that goes on to
// start another service at once finds it counted.
class AfcSlot {
public:
    explicit AfcSlot(Phone& phone);
    ~AfcSlot();
    AfcSlot(const AfcSlot&) = delete;
    AfcSlot& operator=(const AfcSlot&) = delete;
    bool ok() const { return ok_; }

private:
    Phone& phone_;
    bool ok_ = false;
};

// True when the phone serves as many file-service connections as it takes.
bool afc_connections_full(Phone& phone);

// File data leaving the phone (AFC reads, backup uploads) counts towards
// disappear_after_bytes. Returns how many of `n` bytes may still go out; sets
// `vanish` when the phone disappears once those are out (fires once per run).
std::uint64_t take_file_data(Phone& phone, std::uint64_t n, bool& vanish);

class Simulator {
public:
    explicit Simulator(Scenario scenario);

    Phone* by_udid(const std::string& udid);
    Phone* by_id(std::uint32_t id);
    const std::vector<std::unique_ptr<Phone>>& phones() const { return phones_; }
    const std::string& buid() const { return buid_; }

    // usbmux "Properties" of a phone for listings and Attached events.
    std::string attached_message(const Phone& phone) const;

    // Listen clients: events go to every registered socket. Thread-safe.
    void add_listener(int fd);
    void remove_listener(int fd);

    // Detach: Detached event, phone no longer listed, its connections broken,
    // a Network phone's direct address refuses connections until plug.
    // Returns false when it was already detached.
    bool unplug(Phone& phone);
    bool plug(Phone& phone);

private:
    void broadcast(const std::string& xml);

    std::vector<std::unique_ptr<Phone>> phones_;
    std::string buid_;
    std::mutex listeners_mutex_;
    std::set<int> listeners_;
};

// One usbmux packet: 16-byte header (length, version 1, type 8 = plist, tag) and an XML plist.
std::string usbmux_packet(const std::string& xml, std::uint32_t tag);

std::string random_uuid();

}  // namespace velmora::phonesim
